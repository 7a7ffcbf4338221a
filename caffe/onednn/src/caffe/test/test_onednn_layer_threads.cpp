// The thread count that the work estimate of each oneDNN layer gives its
// primitives: a blob that gives every thread of the pool more than half a
// megabyte of values to move (0.4 ms or more of one core, at the least two
// passes over it) runs on the pool, one of a thousand values on one thread.
// The layers of the table: the normalisations, the sums, Sigmoid, TanH and
// the elementwise layers of oneDNN's eltwise primitives, each with parameters
// that oneDNN computes (a layer left to Caffe's code has no count).

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "caffe/blob.hpp"
#include "caffe/layers/onednn_batch_norm_layer.hpp"
#include "caffe/layers/onednn_bias_layer.hpp"
#include "caffe/layers/onednn_eltwise_layer.hpp"
#include "caffe/layers/onednn_lrn_layer.hpp"
#include "caffe/layers/onednn_neuron_layers.hpp"
#include "caffe/layers/onednn_scale_layer.hpp"
#include "caffe/layers/onednn_sigmoid_layer.hpp"
#include "caffe/layers/onednn_tanh_layer.hpp"
#include "caffe/util/threads.hpp"

#include "caffe/test/test_caffe_main.hpp"

namespace caffe {

namespace {

// A layer's thread count after its SetUp on `bottoms` bottoms of `shape`.
typedef std::function<int(
    const vector<Blob<float>*>&, const vector<Blob<float>*>&)>
    SetUpCount;

template <typename Layer>
SetUpCount Count(const LayerParameter& param) {
  return [param](const vector<Blob<float>*>& bottom,
             const vector<Blob<float>*>& top) {
    Layer layer(param);
    layer.SetUp(bottom, top);
    return layer.threads();
  };
}

struct Case {
  std::string name;
  SetUpCount count;
  int bottoms;
};

vector<Case> Cases() {
  vector<Case> cases;
  LayerParameter lrn;
  lrn.mutable_lrn_param()->set_local_size(5);
  cases.push_back({"LRN", Count<OneDNNLRNLayer<float> >(lrn), 1});
  LayerParameter batch_norm;
  batch_norm.set_phase(TRAIN);
  cases.push_back(
      {"BatchNorm", Count<OneDNNBatchNormLayer<float> >(batch_norm), 1});
  LayerParameter scale;
  scale.mutable_scale_param()->set_bias_term(true);
  cases.push_back({"Scale", Count<OneDNNScaleLayer<float> >(scale), 1});
  cases.push_back(
      {"Bias", Count<OneDNNBiasLayer<float> >(LayerParameter()), 1});
  LayerParameter eltwise;
  eltwise.mutable_eltwise_param()->set_operation(
      EltwiseParameter_EltwiseOp_PROD);
  cases.push_back({"Eltwise", Count<OneDNNEltwiseLayer<float> >(eltwise), 2});
  LayerParameter clip;
  clip.mutable_clip_param()->set_min(0);
  clip.mutable_clip_param()->set_max(6);
  // A square (oneDNN's pow) and a line (its linear).
  LayerParameter square, line;
  square.mutable_power_param()->set_power(2);
  square.mutable_power_param()->set_scale(0.5);
  line.mutable_power_param()->set_scale(3);
  line.mutable_power_param()->set_shift(1);
  const LayerParameter none;
  // The squashing functions and the elementwise layers: one bottom each.
  const vector<std::pair<std::string, SetUpCount> > elementwise = {
      {"Sigmoid", Count<OneDNNSigmoidLayer<float> >(none)},
      {"TanH", Count<OneDNNTanHLayer<float> >(none)},
      {"Clip", Count<OneDNNClipLayer<float> >(clip)},
      {"ELU", Count<OneDNNELULayer<float> >(none)},
      {"AbsVal", Count<OneDNNAbsValLayer<float> >(none)},
      {"BNLL", Count<OneDNNBNLLLayer<float> >(none)},
      {"Swish", Count<OneDNNSwishLayer<float> >(none)},
      {"Power square", Count<OneDNNPowerLayer<float> >(square)},
      {"Power line", Count<OneDNNPowerLayer<float> >(line)},
      {"Exp", Count<OneDNNExpLayer<float> >(none)},
  };
  for (const auto& layer : elementwise) {
    cases.push_back({layer.first, layer.second, 1});
  }
  return cases;
}

int CountFor(const Case& c, const vector<int>& shape) {
  vector<std::unique_ptr<Blob<float> > > blobs;
  vector<Blob<float>*> bottom, top;
  for (int i = 0; i < c.bottoms; ++i) {
    blobs.emplace_back(new Blob<float>(shape));
    bottom.push_back(blobs.back().get());
  }
  blobs.emplace_back(new Blob<float>());
  top.push_back(blobs.back().get());
  return c.count(bottom, top);
}

}  // namespace

TEST(OneDNNLayerThreadsTest, WideLayersGetThePoolNarrowOnesOneThread) {
  const threads::Policy& policy = threads::Get();
  // 16 channels of 32 x 1024 values (512K) per thread of the pool; 2 x 8 x 8 x
  // 8 values in all.
  const vector<int> wide = {1, 16, 32 * policy.pool, 1024};
  const vector<int> narrow = {2, 8, 8, 8};
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    if (!policy.chosen) {
      // OMP_NUM_THREADS decides: the layers keep its count.
      EXPECT_EQ(0, CountFor(c, narrow));
      continue;
    }
    EXPECT_EQ(policy.pool, CountFor(c, wide));
    EXPECT_EQ(1, CountFor(c, narrow));
  }
}

}  // namespace caffe
