#ifndef CAFFE_TEST_TEST_ONEDNN_AGREEMENT_HPP_
#define CAFFE_TEST_TEST_ONEDNN_AGREEMENT_HPP_

// A oneDNN layer against Caffe's own layer of the same parameters: the same
// bottoms, parameters, top diffs and parameter diffs in, the same tops, bottom
// diffs, parameter data (statistics that the forward pass keeps) and parameter
// diffs out.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "caffe/blob.hpp"
#include "caffe/common.hpp"
#include "caffe/filler.hpp"
#include "caffe/layer.hpp"
#include "caffe/util/math_functions.hpp"

namespace caffe {

// The largest difference between two buffers, relative to the largest magnitude
// in the reference: the elements near zero, where only the order of summation
// differs, do not blow it up.
template <typename Dtype>
double RelativeDifference(int count, const Dtype* got, const Dtype* want) {
  double scale = 0, diff = 0;
  for (int i = 0; i < count; ++i) {
    scale = std::max(scale, std::fabs(static_cast<double>(want[i])));
    diff = std::max(diff, std::fabs(static_cast<double>(got[i]) - want[i]));
  }
  return scale > 0 ? diff / scale : diff;
}

template <typename Dtype>
void ExpectSameBlobs(const std::string& what, const Blob<Dtype>& got,
    const Blob<Dtype>& want, bool diff, double tolerance) {
  ASSERT_EQ(want.shape(), got.shape()) << what;
  EXPECT_LE(
      RelativeDifference(want.count(), diff ? got.cpu_diff() : got.cpu_data(),
          diff ? want.cpu_diff() : want.cpu_data()),
      tolerance)
      << what;
}

// A layer of the ONEDNN engine whose tests see whether it computes its shapes
// on Caffe's code (the base class's), and say whether it should.
template <class OneDNNClass>
class Observed : public OneDNNClass {
 public:
  explicit Observed(const LayerParameter& param, bool on_caffe_code = false)
      : OneDNNClass(param), expect_caffe_code_(on_caffe_code) {}
  bool on_caffe_code() const { return OneDNNClass::on_caffe_code(); }
  bool expect_caffe_code() const { return expect_caffe_code_; }

 private:
  bool expect_caffe_code_;
};

// `passes` forward and backward passes of both layers, each pass on new random
// bottoms and top diffs (Gaussian, std 1; shifted by `offset` where a layer
// wants positive inputs), the parameter diffs set alike before the first pass
// (so that a layer that adds its gradients to them and one that overwrites them
// differ). With `in_place` the layers have one bottom, which is also their top.
// The layers are set up here; the oneDNN one gets the parameters of Caffe's.
template <typename Dtype, class OneDNNClass>
void ExpectAgreement(Observed<OneDNNClass>* onednn, Layer<Dtype>* caffe,
    const std::vector<std::vector<int> >& shapes, bool in_place = false,
    int passes = 2, double tolerance = 1e-4, Dtype offset = 0) {
  Caffe::set_random_seed(1701);  // the same bottoms in every run
  FillerParameter filler_param;
  filler_param.set_std(1);
  GaussianFiller<Dtype> filler(filler_param);
  std::vector<Blob<Dtype>*> owned;
  std::vector<Blob<Dtype>*> bottom[2], top[2];
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < shapes.size(); ++i) {
      owned.push_back(new Blob<Dtype>(shapes[i]));
      bottom[k].push_back(owned.back());
    }
    if (in_place) {
      top[k].push_back(bottom[k][0]);
    } else {
      owned.push_back(new Blob<Dtype>());
      top[k].push_back(owned.back());
    }
  }
  caffe->SetUp(bottom[0], top[0]);
  onednn->SetUp(bottom[1], top[1]);
  ASSERT_EQ(caffe->blobs().size(), onednn->blobs().size());
  for (int j = 0; j < caffe->blobs().size(); ++j) {
    filler.Fill(caffe->blobs()[j].get());
    Blob<Dtype>* p = caffe->blobs()[j].get();
    caffe_copy(p->count(), p->cpu_data(), p->mutable_cpu_diff());
    caffe_abs(p->count(), p->cpu_data(), p->mutable_cpu_data());
    onednn->blobs()[j]->CopyFrom(*p, false, true);
    onednn->blobs()[j]->CopyFrom(*p, true);
  }
  for (int pass = 0; pass < passes; ++pass) {
    for (int i = 0; i < shapes.size(); ++i) {
      filler.Fill(bottom[0][i]);
      caffe_add_scalar(
          bottom[0][i]->count(), offset, bottom[0][i]->mutable_cpu_data());
      bottom[1][i]->CopyFrom(*bottom[0][i]);
    }
    caffe->Forward(bottom[0], top[0]);
    onednn->Forward(bottom[1], top[1]);
    // What is compared is oneDNN's arithmetic, not Caffe's code twice.
    EXPECT_EQ(onednn->expect_caffe_code(), onednn->on_caffe_code());
    for (int t = 0; t < top[0].size(); ++t) {
      ExpectSameBlobs("top data", *top[1][t], *top[0][t], false, tolerance);
    }
    for (int j = 0; j < caffe->blobs().size(); ++j) {
      ExpectSameBlobs("parameter data", *onednn->blobs()[j], *caffe->blobs()[j],
          false, tolerance);
    }
    for (int t = 0; t < top[0].size(); ++t) {
      Blob<Dtype> diff(top[0][t]->shape());
      filler.Fill(&diff);
      caffe_copy(diff.count(), diff.cpu_data(), top[0][t]->mutable_cpu_diff());
      caffe_copy(diff.count(), diff.cpu_data(), top[1][t]->mutable_cpu_diff());
    }
    const std::vector<bool> down(shapes.size(), true);
    caffe->Backward(top[0], down, bottom[0]);
    onednn->Backward(top[1], down, bottom[1]);
    for (int i = 0; i < shapes.size(); ++i) {
      ExpectSameBlobs(
          "bottom diff", *bottom[1][i], *bottom[0][i], true, tolerance);
    }
    for (int j = 0; j < caffe->blobs().size(); ++j) {
      ExpectSameBlobs("parameter diff", *onednn->blobs()[j], *caffe->blobs()[j],
          true, tolerance);
    }
  }
  for (int i = 0; i < owned.size(); ++i) delete owned[i];
}

// A case of the Scale and Bias layers: their axes, and the shapes of bottom[0]
// and, with two bottoms, of the factor.
struct BroadcastCase {
  int axis, num_axes;
  bool bias_term, in_place;
  int bottom[4], factor[3];
};

inline std::vector<std::vector<int> > BroadcastShapes(const BroadcastCase& c) {
  std::vector<std::vector<int> > shapes(1);
  for (int j = 0; j < 4 && c.bottom[j]; ++j) shapes[0].push_back(c.bottom[j]);
  if (c.factor[0]) {
    shapes.push_back(std::vector<int>());
    for (int j = 0; j < 3 && c.factor[j]; ++j) shapes[1].push_back(c.factor[j]);
  }
  return shapes;
}

}  // namespace caffe

#endif  // CAFFE_TEST_TEST_ONEDNN_AGREEMENT_HPP_
