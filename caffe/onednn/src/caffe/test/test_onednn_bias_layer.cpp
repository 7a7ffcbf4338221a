/*
 * Checks the sums and gradients of a oneDNN layer that adds a bias to its input, repeating the
 * bias over the axes it lacks. The typed tests share a fixture with one 2x3x4x5 input and five
 * candidate biases; a test appends one as the second bottom, or none, and then the layer owns its
 * bias in blobs()[0]. Forward tests recompute the sums, backward tests compare an in-place run
 * with a separate one, and gradient tests use finite differences. A last, untyped test compares
 * the layer with Caffe's BiasLayer.
 */
#include <algorithm>
#include <vector>

#include "gtest/gtest.h"

#include "caffe/blob.hpp"
#include "caffe/common.hpp"
#include "caffe/filler.hpp"
#include "caffe/layers/bias_layer.hpp"
#include "caffe/layers/onednn_bias_layer.hpp"

#include "caffe/test/test_caffe_main.hpp"
#include "caffe/test/test_gradient_check_util.hpp"
#include "caffe/test/test_onednn.hpp"
#include "caffe/test/test_onednn_agreement.hpp"

namespace caffe {

// googletest builds a new fixture for each test, so a test may append to blob_bottom_vec_ or
// replace blob_top_vec_[0] without affecting the others.
template <typename TypeParam>
class OneDNNBiasLayerTest : public MultiDeviceTest<TypeParam> {
  typedef typename TypeParam::Dtype Dtype;

 protected:
  // Leaves the vectors holding just the input and the top, which stays unshaped until a layer's
  // SetUp. The empty shape given to blob_bottom_bias_ means zero axes and one element in Caffe, as
  // its count is an empty product.
  OneDNNBiasLayerTest()
      : blob_bottom_(new Blob<Dtype>(2, 3, 4, 5)),
        blob_bottom_eltwise_(new Blob<Dtype>(2, 3, 4, 5)),
        blob_bottom_broadcast_0_(new Blob<Dtype>()),
        blob_bottom_broadcast_1_(new Blob<Dtype>()),
        blob_bottom_broadcast_2_(new Blob<Dtype>()),
        blob_bottom_bias_(new Blob<Dtype>(vector<int>())),
        blob_top_(new Blob<Dtype>()) {
    // Seeding before the first fill makes the random inputs repeatable from run to run.
    Caffe::set_random_seed(1701);
    // Each bias shape is a pair of neighbouring axes of the 2x3x4x5 input: (2, 3) starts at axis
    // 0, (3, 4) at axis 1 and (4, 5) at axis 2. A test has to set bias_param's axis to the same
    // start, or the shapes no longer line up.
    vector<int> broadcast_shape(2);
    broadcast_shape[0] = 2;
    broadcast_shape[1] = 3;
    this->blob_bottom_broadcast_0_->Reshape(broadcast_shape);
    broadcast_shape[0] = 3;
    broadcast_shape[1] = 4;
    this->blob_bottom_broadcast_1_->Reshape(broadcast_shape);
    broadcast_shape[0] = 4;
    broadcast_shape[1] = 5;
    this->blob_bottom_broadcast_2_->Reshape(broadcast_shape);
    FillerParameter filler_param;
    // With values from 1 to 10, a skipped addition would shift a result by at least 1, far beyond
    // the 1e-5 tolerance.
    filler_param.set_min(1);
    filler_param.set_max(10);
    UniformFiller<Dtype> filler(filler_param);
    filler.Fill(this->blob_bottom_);
    filler.Fill(this->blob_bottom_eltwise_);
    filler.Fill(this->blob_bottom_broadcast_0_);
    filler.Fill(this->blob_bottom_broadcast_1_);
    filler.Fill(this->blob_bottom_broadcast_2_);
    filler.Fill(this->blob_bottom_bias_);
    blob_bottom_vec_.push_back(blob_bottom_);
    blob_top_vec_.push_back(blob_top_);
  }
  // Deletes through the members and not through the vectors: an in-place test puts blob_bottom_
  // into both vectors, so walking those would free it twice and miss blob_top_.
  virtual ~OneDNNBiasLayerTest() {
    delete blob_bottom_;
    delete blob_bottom_eltwise_;
    delete blob_bottom_broadcast_0_;
    delete blob_bottom_broadcast_1_;
    delete blob_bottom_broadcast_2_;
    delete blob_bottom_bias_;
    delete blob_top_;
  }
  Blob<Dtype>* const blob_bottom_;
  Blob<Dtype>* const blob_bottom_eltwise_;
  Blob<Dtype>* const blob_bottom_broadcast_0_;
  // One value per (c, h) pair, shared by the 5 positions of w and by both items of n, so each is
  // added to 10 elements.
  Blob<Dtype>* const blob_bottom_broadcast_1_;
  Blob<Dtype>* const blob_bottom_broadcast_2_;
  Blob<Dtype>* const blob_bottom_bias_;
  Blob<Dtype>* const blob_top_;
  // Borrowed pointers for SetUp, Forward and Backward: entry 0 is the input and entry 1, where a
  // test appends it, the bias.
  vector<Blob<Dtype>*> blob_bottom_vec_;
  vector<Blob<Dtype>*> blob_top_vec_;
};

TYPED_TEST_CASE(OneDNNBiasLayerTest, TestOneDNNDevices);

TYPED_TEST(OneDNNBiasLayerTest, TestForwardEltwise) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_bottom_vec_.push_back(this->blob_bottom_eltwise_);
  LayerParameter layer_param;
  // Caffe's default axis is 1, but a bias with four axes fits an input with four axes only from
  // axis 0.
  layer_param.mutable_bias_param()->set_axis(0);
  shared_ptr<BiasLayer<Dtype> > layer(new OneDNNBiasLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  // ASSERT stops the test here, since with a wrong top shape the loop below would compare
  // unrelated elements or read past the end of a blob.
  ASSERT_EQ(this->blob_bottom_->shape(), this->blob_top_->shape());
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  const Dtype* data = this->blob_top_->cpu_data();
  const int count = this->blob_top_->count();
  const Dtype* in_data_a = this->blob_bottom_->cpu_data();
  const Dtype* in_data_b = this->blob_bottom_eltwise_->cpu_data();
  for (int i = 0; i < count; ++i) {
    // Sums reach at most 20, where neighbouring floats are about 2e-6 apart, so 1e-5 leaves room
    // for only a few roundings.
    EXPECT_NEAR(data[i], in_data_a[i] + in_data_b[i], 1e-5);
  }
}

// Makes both vectors name the same blob, so Forward writes the sums over the input. The expected
// values therefore come from a copy taken beforehand.
TYPED_TEST(OneDNNBiasLayerTest, TestForwardEltwiseInPlace) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_top_vec_[0] = this->blob_bottom_;  // in-place computation
  Blob<Dtype> orig_bottom(this->blob_bottom_->shape());
  orig_bottom.CopyFrom(*this->blob_bottom_);
  this->blob_bottom_vec_.push_back(this->blob_bottom_eltwise_);
  LayerParameter layer_param;
  layer_param.mutable_bias_param()->set_axis(0);
  shared_ptr<BiasLayer<Dtype> > layer(new OneDNNBiasLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  const Dtype* data = this->blob_bottom_->cpu_data();
  const int count = this->blob_bottom_->count();
  const Dtype* in_data_a = orig_bottom.cpu_data();
  const Dtype* in_data_b = this->blob_bottom_eltwise_->cpu_data();
  for (int i = 0; i < count; ++i) {
    EXPECT_NEAR(data[i], in_data_a[i] + in_data_b[i], 1e-5);
  }
}

// Sends the same top gradient through the layer twice, first with a separate top and then in
// place, and expects equal gradients for both bottoms.
TYPED_TEST(OneDNNBiasLayerTest, TestBackwardEltwiseInPlace) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> orig_bottom(this->blob_bottom_->shape());
  orig_bottom.CopyFrom(*this->blob_bottom_);
  this->blob_bottom_vec_.push_back(this->blob_bottom_eltwise_);
  LayerParameter layer_param;
  layer_param.mutable_bias_param()->set_axis(0);
  shared_ptr<BiasLayer<Dtype> > layer(new OneDNNBiasLayer<Dtype>(layer_param));
  // The injected gradient lives in a blob of its own, so both runs start from identical values.
  // The filler writes to the data part, hence the later copies from cpu_data() into a diff.
  Blob<Dtype> top_diff(this->blob_bottom_->shape());
  FillerParameter filler_param;
  filler_param.set_type("gaussian");
  filler_param.set_std(1);
  GaussianFiller<Dtype> filler(filler_param);
  filler.Fill(&top_diff);
  vector<bool> propagate_down(2, true);
  // Run forward + backward without in-place computation;
  // save resulting bottom diffs.
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  caffe_copy(top_diff.count(), top_diff.cpu_data(),
      this->blob_top_->mutable_cpu_diff());
  layer->Backward(this->blob_top_vec_, propagate_down, this->blob_bottom_vec_);
  const bool kReshape = true;
  const bool kCopyDiff = true;
  // These copies must be taken before the rerun, which writes its gradients into the same diff
  // buffers. The new blobs have no shape yet, hence the reshape flag.
  Blob<Dtype> orig_bottom_diff;
  orig_bottom_diff.CopyFrom(*this->blob_bottom_, kCopyDiff, kReshape);
  Blob<Dtype> orig_bias_diff;
  orig_bias_diff.CopyFrom(*this->blob_bottom_eltwise_, kCopyDiff, kReshape);
  // Rerun forward + backward with in-place computation;
  // check that resulting bottom diffs are the same.
  this->blob_top_vec_[0] = this->blob_bottom_;  // in-place computation
  // Caffe's Layer::Forward calls Reshape first, so the swapped top takes effect without another
  // SetUp. The input's data is overwritten here, but the gradient of an addition does not depend
  // on it.
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  caffe_copy(top_diff.count(), top_diff.cpu_data(),
      this->blob_bottom_->mutable_cpu_diff());
  layer->Backward(this->blob_top_vec_, propagate_down, this->blob_bottom_vec_);
  for (int i = 0; i < this->blob_bottom_->count(); ++i) {
    EXPECT_NEAR(orig_bottom_diff.cpu_diff()[i],
        this->blob_bottom_->cpu_diff()[i], 1e-5);
  }
  for (int i = 0; i < this->blob_bottom_eltwise_->count(); ++i) {
    EXPECT_NEAR(orig_bias_diff.cpu_diff()[i],
        this->blob_bottom_eltwise_->cpu_diff()[i], 1e-5);
  }
}

// With one bottom the layer creates the bias itself during SetUp, so the expected sums can read it
// from blobs()[0] only after that call.
TYPED_TEST(OneDNNBiasLayerTest, TestForwardEltwiseWithParam) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  BiasParameter* bias_param = layer_param.mutable_bias_param();
  bias_param->set_axis(0);
  // -1 stretches the bias from axis 0 to the last axis, giving it the input's shape and 120
  // values.
  bias_param->set_num_axes(-1);
  // Without a filler type Caffe would fill the bias with zeros, and a layer that merely copied its
  // input would pass.
  bias_param->mutable_filler()->set_type("gaussian");
  shared_ptr<BiasLayer<Dtype> > layer(new OneDNNBiasLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  ASSERT_EQ(this->blob_bottom_->shape(), this->blob_top_->shape());
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  const Dtype* data = this->blob_top_->cpu_data();
  const int count = this->blob_top_->count();
  const Dtype* in_data_a = this->blob_bottom_->cpu_data();
  const Dtype* in_data_b = layer->blobs()[0]->cpu_data();
  for (int i = 0; i < count; ++i) {
    EXPECT_NEAR(data[i], in_data_a[i] + in_data_b[i], 1e-5);
  }
}

TYPED_TEST(OneDNNBiasLayerTest, TestForwardBroadcastBegin) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_bottom_vec_.push_back(this->blob_bottom_broadcast_0_);
  LayerParameter layer_param;
  layer_param.mutable_bias_param()->set_axis(0);
  shared_ptr<BiasLayer<Dtype> > layer(new OneDNNBiasLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  ASSERT_EQ(this->blob_bottom_->shape(), this->blob_top_->shape());
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  for (int n = 0; n < this->blob_bottom_->num(); ++n) {
    for (int c = 0; c < this->blob_bottom_->channels(); ++c) {
      for (int h = 0; h < this->blob_bottom_->height(); ++h) {
        for (int w = 0; w < this->blob_bottom_->width(); ++w) {
          // data_at treats the axes a blob lacks as having length 1, so the 2x3 bias is read by
          // (n, c): n = 1, c = 2 gives offset 1 * 3 + 2 = 5, its last value.
          EXPECT_NEAR(this->blob_top_->data_at(n, c, h, w),
              this->blob_bottom_->data_at(n, c, h, w) +
                  this->blob_bottom_broadcast_0_->data_at(n, c, 0, 0),
              1e-5);
        }
      }
    }
  }
}

// The bias covers axes 1 and 2, so it has to be repeated on both sides: across w on the inside and
// across n on the outside.
TYPED_TEST(OneDNNBiasLayerTest, TestForwardBroadcastMiddle) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_bottom_vec_.push_back(this->blob_bottom_broadcast_1_);
  LayerParameter layer_param;
  layer_param.mutable_bias_param()->set_axis(1);
  shared_ptr<BiasLayer<Dtype> > layer(new OneDNNBiasLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  ASSERT_EQ(this->blob_bottom_->shape(), this->blob_top_->shape());
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  for (int n = 0; n < this->blob_bottom_->num(); ++n) {
    for (int c = 0; c < this->blob_bottom_->channels(); ++c) {
      for (int h = 0; h < this->blob_bottom_->height(); ++h) {
        for (int w = 0; w < this->blob_bottom_->width(); ++w) {
          // The bias's first two axes are the input's c and h, so the indices move one place: c =
          // 2, h = 3 gives offset 2 * 4 + 3 = 11, the last of 12 values.
          EXPECT_NEAR(this->blob_top_->data_at(n, c, h, w),
              this->blob_bottom_->data_at(n, c, h, w) +
                  this->blob_bottom_broadcast_1_->data_at(c, h, 0, 0),
              1e-5);
        }
      }
    }
  }
}

TYPED_TEST(OneDNNBiasLayerTest, TestForwardBroadcastMiddleInPlace) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_top_vec_[0] = this->blob_bottom_;  // in-place computation
  Blob<Dtype> orig_bottom(this->blob_bottom_->shape());
  orig_bottom.CopyFrom(*this->blob_bottom_);
  this->blob_bottom_vec_.push_back(this->blob_bottom_broadcast_1_);
  LayerParameter layer_param;
  layer_param.mutable_bias_param()->set_axis(1);
  shared_ptr<BiasLayer<Dtype> > layer(new OneDNNBiasLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  for (int n = 0; n < this->blob_bottom_->num(); ++n) {
    for (int c = 0; c < this->blob_bottom_->channels(); ++c) {
      for (int h = 0; h < this->blob_bottom_->height(); ++h) {
        for (int w = 0; w < this->blob_bottom_->width(); ++w) {
          EXPECT_NEAR(this->blob_bottom_->data_at(n, c, h, w),
              orig_bottom.data_at(n, c, h, w) +
                  this->blob_bottom_broadcast_1_->data_at(c, h, 0, 0),
              1e-5);
        }
      }
    }
  }
}

// Compares a separate and an in-place run for a repeated bias. Its gradient is a sum here: each of
// the 12 values collects the top gradients of the 2 * 5 = 10 elements it was added to.
TYPED_TEST(OneDNNBiasLayerTest, TestBackwardBroadcastMiddleInPlace) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> orig_bottom(this->blob_bottom_->shape());
  orig_bottom.CopyFrom(*this->blob_bottom_);
  this->blob_bottom_vec_.push_back(this->blob_bottom_broadcast_1_);
  LayerParameter layer_param;
  layer_param.mutable_bias_param()->set_axis(1);
  shared_ptr<BiasLayer<Dtype> > layer(new OneDNNBiasLayer<Dtype>(layer_param));
  Blob<Dtype> top_diff(this->blob_bottom_->shape());
  FillerParameter filler_param;
  filler_param.set_type("gaussian");
  filler_param.set_std(1);
  GaussianFiller<Dtype> filler(filler_param);
  filler.Fill(&top_diff);
  vector<bool> propagate_down(2, true);
  // Run forward + backward without in-place computation;
  // save resulting bottom diffs.
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  caffe_copy(top_diff.count(), top_diff.cpu_data(),
      this->blob_top_->mutable_cpu_diff());
  layer->Backward(this->blob_top_vec_, propagate_down, this->blob_bottom_vec_);
  const bool kReshape = true;
  const bool kCopyDiff = true;
  Blob<Dtype> orig_bottom_diff;
  orig_bottom_diff.CopyFrom(*this->blob_bottom_, kCopyDiff, kReshape);
  Blob<Dtype> orig_bias_diff;
  orig_bias_diff.CopyFrom(*this->blob_bottom_broadcast_1_, kCopyDiff, kReshape);
  // Rerun forward + backward with in-place computation;
  // check that resulting bottom diffs are the same.
  this->blob_top_vec_[0] = this->blob_bottom_;  // in-place computation
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  caffe_copy(top_diff.count(), top_diff.cpu_data(),
      this->blob_bottom_->mutable_cpu_diff());
  layer->Backward(this->blob_top_vec_, propagate_down, this->blob_bottom_vec_);
  for (int i = 0; i < this->blob_bottom_->count(); ++i) {
    EXPECT_NEAR(orig_bottom_diff.cpu_diff()[i],
        this->blob_bottom_->cpu_diff()[i], 1e-5);
  }
  for (int i = 0; i < this->blob_bottom_broadcast_1_->count(); ++i) {
    EXPECT_NEAR(orig_bias_diff.cpu_diff()[i],
        this->blob_bottom_broadcast_1_->cpu_diff()[i], 1e-5);
  }
}

TYPED_TEST(OneDNNBiasLayerTest, TestForwardBroadcastMiddleWithParam) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  BiasParameter* bias_param = layer_param.mutable_bias_param();
  bias_param->set_axis(1);
  // Two axes from axis 1 give the layer's own bias the shape 3x4; Caffe's default of one axis
  // would give 3 values, one per channel.
  bias_param->set_num_axes(2);
  bias_param->mutable_filler()->set_type("gaussian");
  shared_ptr<BiasLayer<Dtype> > layer(new OneDNNBiasLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  ASSERT_EQ(this->blob_bottom_->shape(), this->blob_top_->shape());
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  for (int n = 0; n < this->blob_bottom_->num(); ++n) {
    for (int c = 0; c < this->blob_bottom_->channels(); ++c) {
      for (int h = 0; h < this->blob_bottom_->height(); ++h) {
        for (int w = 0; w < this->blob_bottom_->width(); ++w) {
          EXPECT_NEAR(this->blob_top_->data_at(n, c, h, w),
              this->blob_bottom_->data_at(n, c, h, w) +
                  layer->blobs()[0]->data_at(c, h, 0, 0),
              1e-5);
        }
      }
    }
  }
}

// The bias covers the last two axes, so the same 4x5 plane is added for each of the 2 * 3 = 6
// pairs of n and c.
TYPED_TEST(OneDNNBiasLayerTest, TestForwardBroadcastEnd) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_bottom_vec_.push_back(this->blob_bottom_broadcast_2_);
  LayerParameter layer_param;
  layer_param.mutable_bias_param()->set_axis(2);
  shared_ptr<BiasLayer<Dtype> > layer(new OneDNNBiasLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  ASSERT_EQ(this->blob_bottom_->shape(), this->blob_top_->shape());
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  for (int n = 0; n < this->blob_bottom_->num(); ++n) {
    for (int c = 0; c < this->blob_bottom_->channels(); ++c) {
      for (int h = 0; h < this->blob_bottom_->height(); ++h) {
        for (int w = 0; w < this->blob_bottom_->width(); ++w) {
          EXPECT_NEAR(this->blob_top_->data_at(n, c, h, w),
              this->blob_bottom_->data_at(n, c, h, w) +
                  this->blob_bottom_broadcast_2_->data_at(h, w, 0, 0),
              1e-5);
        }
      }
    }
  }
}

// A bias without axes has nothing to line up with the input, so the default axis serves and its
// one value goes to all elements.
TYPED_TEST(OneDNNBiasLayerTest, TestForwardBias) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_bottom_vec_.push_back(this->blob_bottom_bias_);
  LayerParameter layer_param;
  shared_ptr<BiasLayer<Dtype> > layer(new OneDNNBiasLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  ASSERT_EQ(this->blob_bottom_->shape(), this->blob_top_->shape());
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  const Dtype* data = this->blob_top_->cpu_data();
  const int count = this->blob_top_->count();
  const Dtype* in_data = this->blob_bottom_->cpu_data();
  const Dtype bias = *this->blob_bottom_bias_->cpu_data();
  for (int i = 0; i < count; ++i) {
    EXPECT_NEAR(data[i], in_data[i] + bias, 1e-5);
  }
}

// Repeats TestForwardBias with another axis, which must make no difference to a bias that has no
// axes.
TYPED_TEST(OneDNNBiasLayerTest, TestForwardBiasAxis2) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_bottom_vec_.push_back(this->blob_bottom_bias_);
  LayerParameter layer_param;
  layer_param.mutable_bias_param()->set_axis(2);
  shared_ptr<BiasLayer<Dtype> > layer(new OneDNNBiasLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  ASSERT_EQ(this->blob_bottom_->shape(), this->blob_top_->shape());
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  const Dtype* data = this->blob_top_->cpu_data();
  const int count = this->blob_top_->count();
  const Dtype* in_data = this->blob_bottom_->cpu_data();
  const Dtype bias = *this->blob_bottom_bias_->cpu_data();
  for (int i = 0; i < count; ++i) {
    EXPECT_NEAR(data[i], in_data[i] + bias, 1e-5);
  }
}

// The element-wise check relies on top element i depending on just element i of each bottom, which
// holds because the bias has the input's full shape. The checker calls SetUp itself.
TYPED_TEST(OneDNNBiasLayerTest, TestGradientEltwise) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_bottom_vec_.push_back(this->blob_bottom_eltwise_);
  LayerParameter layer_param;
  layer_param.mutable_bias_param()->set_axis(0);
  OneDNNBiasLayer<Dtype> layer(layer_param);
  // The step is 1e-2 and the threshold 1e-3. Such a coarse step works because the layer is linear,
  // which leaves a difference quotient with rounding error only.
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  checker.CheckGradientEltwise(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

// Uses the exhaustive check, since the element-wise mode of Caffe's checker accepts only layers
// without parameters. The exhaustive one perturbs the bias in blobs()[0] as well as the input.
TYPED_TEST(OneDNNBiasLayerTest, TestGradientEltwiseWithParam) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  BiasParameter* bias_param = layer_param.mutable_bias_param();
  bias_param->set_axis(0);
  bias_param->set_num_axes(-1);
  bias_param->mutable_filler()->set_type("gaussian");
  OneDNNBiasLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  checker.CheckGradientExhaustive(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

// The exhaustive check takes one top element at a time as its objective, so errors in a bias
// gradient cannot cancel out between elements. Each bias value influences 4 * 5 = 20 of them.
TYPED_TEST(OneDNNBiasLayerTest, TestGradientBroadcastBegin) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_bottom_vec_.push_back(this->blob_bottom_broadcast_0_);
  LayerParameter layer_param;
  layer_param.mutable_bias_param()->set_axis(0);
  OneDNNBiasLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  checker.CheckGradientExhaustive(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

// Each bias value feeds ten top elements that do not lie together in memory: a run of five for
// each of the two n.
TYPED_TEST(OneDNNBiasLayerTest, TestGradientBroadcastMiddle) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_bottom_vec_.push_back(this->blob_bottom_broadcast_1_);
  LayerParameter layer_param;
  layer_param.mutable_bias_param()->set_axis(1);
  OneDNNBiasLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  checker.CheckGradientExhaustive(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

TYPED_TEST(OneDNNBiasLayerTest, TestGradientBroadcastMiddleWithParam) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_bottom_vec_.push_back(this->blob_bottom_broadcast_1_);
  LayerParameter layer_param;
  BiasParameter* bias_param = layer_param.mutable_bias_param();
  bias_param->set_axis(1);
  bias_param->set_num_axes(2);
  bias_param->mutable_filler()->set_type("gaussian");
  OneDNNBiasLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  checker.CheckGradientExhaustive(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

// Each bias value feeds six top elements, one per 4x5 plane and thus 20 apart in memory.
TYPED_TEST(OneDNNBiasLayerTest, TestGradientBroadcastEnd) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_bottom_vec_.push_back(this->blob_bottom_broadcast_2_);
  LayerParameter layer_param;
  layer_param.mutable_bias_param()->set_axis(2);
  OneDNNBiasLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  checker.CheckGradientExhaustive(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

// The single bias value feeds all 120 top elements, yet in each check its gradient has to come
// from the one chosen element.
TYPED_TEST(OneDNNBiasLayerTest, TestGradientBias) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_bottom_vec_.push_back(this->blob_bottom_bias_);
  LayerParameter layer_param;
  OneDNNBiasLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  checker.CheckGradientExhaustive(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

TYPED_TEST(OneDNNBiasLayerTest, TestGradientBiasAxis2) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_bottom_vec_.push_back(this->blob_bottom_bias_);
  LayerParameter layer_param;
  layer_param.mutable_bias_param()->set_axis(2);
  OneDNNBiasLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  checker.CheckGradientExhaustive(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

// The oneDNN layer against Caffe's own, forward and backward: a bias per
// channel, in place or not; the bias as a second bottom; a bias of one value,
// of the bottom's whole shape, of a last axis; a batch of one.
TEST(OneDNNBiasAgreementTest, TestAgreesWithCaffe) {
  // Rows start with axis and num_axes: axis 1 with one axis on a 2x8x5x7 input is a bias of 8
  // values, zero axes make a single value, and axis -1 counts from the end, which on 3x4x6 gives 6
  // values.
  const BroadcastCase cases[] = {
      {1, 1, false, false, {2, 8, 5, 7}, {0}},
      {1, 1, false, true, {4, 16, 3, 3}, {0}},
      {1, 1, false, false, {2, 3, 4, 5}, {3, 4, 0}},
      {0, 0, false, false, {2, 3, 4, 5}, {0}},
      {0, -1, false, true, {2, 3, 4, 0}, {0}},
      {-1, 1, false, false, {3, 4, 6, 0}, {0}},
      {1, 1, false, false, {1, 3, 4, 0}, {0}},
  };
  // A plain TEST has no fixture that could choose the device, so the mode is set here.
  Caffe::set_mode(Caffe::CPU);
  for (int i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const BroadcastCase& c = cases[i];
    // The comparisons happen inside a shared helper, so the trace is what tells which row of the
    // table failed.
    SCOPED_TRACE(testing::Message() << "case " << i);
    LayerParameter param;
    BiasParameter* bias = param.mutable_bias_param();
    bias->set_axis(c.axis);
    bias->set_num_axes(c.num_axes);
    Observed<OneDNNBiasLayer<float> > onednn(param);
    BiasLayer<float> caffe(param);
    ExpectAgreement(&onednn, &caffe, BroadcastShapes(c), c.in_place);
  }
}

}  // namespace caffe
