// The thread count that the work estimate of each oneDNN layer gives its
// primitives: a blob that gives every thread of the pool more than half a
// megabyte of values to move (0.4 ms or more of one core, at the least two
// passes over it) runs on the pool, one of a thousand values on one thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "caffe/blob.hpp"
#include "caffe/layers/onednn_batch_norm_layer.hpp"
#include "caffe/layers/onednn_bias_layer.hpp"
#include "caffe/layers/onednn_eltwise_layer.hpp"
#include "caffe/layers/onednn_lrn_layer.hpp"
#include "caffe/layers/onednn_scale_layer.hpp"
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
