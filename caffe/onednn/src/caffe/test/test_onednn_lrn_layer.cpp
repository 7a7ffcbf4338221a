/*
 * Checks oneDNN's local response normalisation in three ways: output shapes and values, gradients,
 * and agreement with Caffe's own layer. The typed tests share a fixture with one small random
 * input and compare Forward with a direct, unoptimised calculation of the formula, or Backward
 * with finite differences. Both kinds of window are covered, across channels and within a channel.
 * The last test needs no fixture: it walks a table of parameters and shapes and hands a oneDNN
 * layer and a Caffe layer built from the same parameters to a common comparison.
 */
#include <algorithm>
#include <vector>

#include "gtest/gtest.h"

#include "caffe/blob.hpp"
#include "caffe/common.hpp"
#include "caffe/filler.hpp"
#include "caffe/layers/lrn_layer.hpp"

#include "caffe/layers/onednn_lrn_layer.hpp"

#include "caffe/test/test_caffe_main.hpp"
#include "caffe/test/test_gradient_check_util.hpp"
#include "caffe/test/test_onednn.hpp"
#include "caffe/test/test_onednn_agreement.hpp"

using std::max;
using std::min;

namespace caffe {

// Holds one input and one output blob, with both vectors ready for use when a test body starts.
// The constructor only allocates; googletest calls SetUp afterwards, and that is where the input
// gets its shape and values.
template <typename TypeParam>
class OneDNNLRNLayerTest : public MultiDeviceTest<TypeParam> {
  typedef typename TypeParam::Dtype Dtype;

 protected:
  OneDNNLRNLayerTest()
      : epsilon_(Dtype(1e-5)),
        blob_bottom_(new Blob<Dtype>()),
        blob_top_(new Blob<Dtype>()) {}
  virtual void SetUp() {
    // Seeding comes before the fill, so each test sees the same input on every run.
    Caffe::set_random_seed(1701);
    // With 7 channels the default window of 5 fits whole around channels 2 to 4 and is cut off at
    // both ends, so one input covers both situations.
    blob_bottom_->Reshape(2, 7, 3, 3);
    // fill the values
    FillerParameter filler_param;
    GaussianFiller<Dtype> filler(filler_param);
    filler.Fill(this->blob_bottom_);
    blob_bottom_vec_.push_back(blob_bottom_);
    blob_top_vec_.push_back(blob_top_);
  }
  virtual ~OneDNNLRNLayerTest() {
    delete blob_bottom_;
    delete blob_top_;
  }
  void ReferenceLRNForward(const Blob<Dtype>& blob_bottom,
      const LayerParameter& layer_param, Blob<Dtype>* blob_top);

  // Absolute tolerance between the layer's outputs and the reference ones.
  Dtype epsilon_;
  Blob<Dtype>* const blob_bottom_;
  Blob<Dtype>* const blob_top_;
  vector<Blob<Dtype>*> blob_bottom_vec_;
  vector<Blob<Dtype>*> blob_top_vec_;
};

// Divides each input by pow(scale, beta), where scale is 1 plus alpha times the sum of squares in
// the window over the nominal window size. The constant term is fixed at 1 and k is not read, so
// the result serves as a reference only for parameters that leave k at its default of 1.
template <typename TypeParam>
void OneDNNLRNLayerTest<TypeParam>::ReferenceLRNForward(
    const Blob<Dtype>& blob_bottom, const LayerParameter& layer_param,
    Blob<Dtype>* blob_top) {
  typedef typename TypeParam::Dtype Dtype;
  blob_top->Reshape(blob_bottom.num(), blob_bottom.channels(),
      blob_bottom.height(), blob_bottom.width());
  // Taken after Reshape, which may replace the memory behind the pointer.
  Dtype* top_data = blob_top->mutable_cpu_data();
  LRNParameter lrn_param = layer_param.lrn_param();
  Dtype alpha = lrn_param.alpha();
  Dtype beta = lrn_param.beta();
  int size = lrn_param.local_size();
  switch (lrn_param.norm_region()) {
    case LRNParameter_NormRegion_ACROSS_CHANNELS:
      for (int n = 0; n < blob_bottom.num(); ++n) {
        for (int c = 0; c < blob_bottom.channels(); ++c) {
          for (int h = 0; h < blob_bottom.height(); ++h) {
            for (int w = 0; w < blob_bottom.width(); ++w) {
              // The window is centred on c. For size 5 and c = 0 it starts at -2 and ends before
              // 3, so after clamping it covers channels 0 to 2. The end must be derived from the
              // unclamped start, or the window would slide to channels 0 to 4.
              int c_start = c - (size - 1) / 2;
              int c_end = min(c_start + size, blob_bottom.channels());
              c_start = max(c_start, 0);
              Dtype scale = 1.;
              for (int i = c_start; i < c_end; ++i) {
                Dtype value = blob_bottom.data_at(n, i, h, w);
                // The divisor is the full size even where the window is cut off, so missing
                // neighbours count as zeros.
                scale += value * value * alpha / size;
              }
              *(top_data + blob_top->offset(n, c, h, w)) =
                  blob_bottom.data_at(n, c, h, w) / pow(scale, beta);
            }
          }
        }
      }
      break;
    case LRNParameter_NormRegion_WITHIN_CHANNEL:
      for (int n = 0; n < blob_bottom.num(); ++n) {
        for (int c = 0; c < blob_bottom.channels(); ++c) {
          for (int h = 0; h < blob_bottom.height(); ++h) {
            // The row range does not depend on w, so it is worked out once per row. For size 3 and
            // h = 0 it is rows 0 and 1.
            int h_start = h - (size - 1) / 2;
            int h_end = min(h_start + size, blob_bottom.height());
            h_start = max(h_start, 0);
            for (int w = 0; w < blob_bottom.width(); ++w) {
              Dtype scale = 1.;
              int w_start = w - (size - 1) / 2;
              int w_end = min(w_start + size, blob_bottom.width());
              w_start = max(w_start, 0);
              for (int nh = h_start; nh < h_end; ++nh) {
                for (int nw = w_start; nw < w_end; ++nw) {
                  Dtype value = blob_bottom.data_at(n, c, nh, nw);
                  // The window is a square, hence size * size: a corner pixel with size 3 sums 4
                  // squares but still divides by 9.
                  scale += value * value * alpha / (size * size);
                }
              }
              *(top_data + blob_top->offset(n, c, h, w)) =
                  blob_bottom.data_at(n, c, h, w) / pow(scale, beta);
            }
          }
        }
      }
      break;
    default:
      LOG(FATAL) << "Unknown normalization region.";
  }
}

TYPED_TEST_CASE(OneDNNLRNLayerTest, TestOneDNNDevices);

TYPED_TEST(OneDNNLRNLayerTest, TestSetupAcrossChannels) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  OneDNNLRNLayer<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  EXPECT_EQ(this->blob_top_->num(), 2);
  EXPECT_EQ(this->blob_top_->channels(), 7);
  EXPECT_EQ(this->blob_top_->height(), 3);
  EXPECT_EQ(this->blob_top_->width(), 3);
}

TYPED_TEST(OneDNNLRNLayerTest, TestForwardAcrossChannels) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  OneDNNLRNLayer<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer.Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  Blob<Dtype> top_reference;
  this->ReferenceLRNForward(*(this->blob_bottom_), layer_param, &top_reference);
  for (int i = 0; i < this->blob_bottom_->count(); ++i) {
    EXPECT_NEAR(this->blob_top_->cpu_data()[i], top_reference.cpu_data()[i],
        this->epsilon_);
  }
}

// A window of 15 reaches 7 channels to each side, so with 7 channels every window is clamped to
// all of them, while the sum is still divided by 15.
TYPED_TEST(OneDNNLRNLayerTest, TestForwardAcrossChannelsLargeRegion) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  layer_param.mutable_lrn_param()->set_local_size(15);
  OneDNNLRNLayer<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer.Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  Blob<Dtype> top_reference;
  this->ReferenceLRNForward(*(this->blob_bottom_), layer_param, &top_reference);
  for (int i = 0; i < this->blob_bottom_->count(); ++i) {
    EXPECT_NEAR(this->blob_top_->cpu_data()[i], top_reference.cpu_data()[i],
        this->epsilon_);
  }
}

// Runs one Backward with a gradient of ones first, then the exhaustive check, which calls SetUp
// again on the same layer object. The layer therefore has to cope with being set up twice.
TYPED_TEST(OneDNNLRNLayerTest, TestGradientAcrossChannels) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  OneDNNLRNLayer<Dtype> layer(layer_param);
  // The step is 1e-2 and so is the tolerance; the function is not linear, so finite differences
  // carry an error of their own.
  GradientChecker<Dtype> checker(1e-2, 1e-2);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer.Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  for (int i = 0; i < this->blob_top_->count(); ++i) {
    this->blob_top_->mutable_cpu_diff()[i] = 1.;
  }
  vector<bool> propagate_down(this->blob_bottom_vec_.size(), true);
  layer.Backward(this->blob_top_vec_, propagate_down, this->blob_bottom_vec_);
  // for (int i = 0; i < this->blob_bottom_->count(); ++i) {
  //   std::cout << "CPU diff " << this->blob_bottom_->cpu_diff()[i]
  //       << std::endl;
  // }
  checker.CheckGradientExhaustive(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

// With each window spanning all channels, each output depends on all 7 channels at its pixel, and
// the gradient has to include every one of those terms.
TYPED_TEST(OneDNNLRNLayerTest, TestGradientAcrossChannelsLargeRegion) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  layer_param.mutable_lrn_param()->set_local_size(15);
  OneDNNLRNLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-2);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer.Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  for (int i = 0; i < this->blob_top_->count(); ++i) {
    this->blob_top_->mutable_cpu_diff()[i] = 1.;
  }
  vector<bool> propagate_down(this->blob_bottom_vec_.size(), true);
  layer.Backward(this->blob_top_vec_, propagate_down, this->blob_bottom_vec_);
  // for (int i = 0; i < this->blob_bottom_->count(); ++i) {
  //   std::cout << "CPU diff " << this->blob_bottom_->cpu_diff()[i]
  //       << std::endl;
  // }
  checker.CheckGradientExhaustive(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

TYPED_TEST(OneDNNLRNLayerTest, TestSetupWithinChannel) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  layer_param.mutable_lrn_param()->set_norm_region(
      LRNParameter_NormRegion_WITHIN_CHANNEL);
  // A window of 3 reaches one pixel to each side, so in a 3 x 3 image only the centre pixel has a
  // complete window.
  layer_param.mutable_lrn_param()->set_local_size(3);
  OneDNNLRNLayer<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  EXPECT_EQ(this->blob_top_->num(), 2);
  EXPECT_EQ(this->blob_top_->channels(), 7);
  EXPECT_EQ(this->blob_top_->height(), 3);
  EXPECT_EQ(this->blob_top_->width(), 3);
}

TYPED_TEST(OneDNNLRNLayerTest, TestForwardWithinChannel) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  layer_param.mutable_lrn_param()->set_norm_region(
      LRNParameter_NormRegion_WITHIN_CHANNEL);
  layer_param.mutable_lrn_param()->set_local_size(3);
  OneDNNLRNLayer<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer.Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  Blob<Dtype> top_reference;
  this->ReferenceLRNForward(*(this->blob_bottom_), layer_param, &top_reference);
  for (int i = 0; i < this->blob_bottom_->count(); ++i) {
    EXPECT_NEAR(this->blob_top_->cpu_data()[i], top_reference.cpu_data()[i],
        this->epsilon_);
  }
}

// An output depends on its neighbours in the same channel only, so the checker also confirms that
// the gradients for other channels are zero.
TYPED_TEST(OneDNNLRNLayerTest, TestGradientWithinChannel) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  layer_param.mutable_lrn_param()->set_norm_region(
      LRNParameter_NormRegion_WITHIN_CHANNEL);
  layer_param.mutable_lrn_param()->set_local_size(3);
  OneDNNLRNLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-2);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer.Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  for (int i = 0; i < this->blob_top_->count(); ++i) {
    this->blob_top_->mutable_cpu_diff()[i] = 1.;
  }
  checker.CheckGradientExhaustive(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

// The oneDNN layer against Caffe's own, forward and backward, over the
// parameters that change what is computed: the window (1 channel, larger than
// the channels), k (which Caffe's within-channel normalisation ignores), alpha
// and beta, odd image sizes.
TEST(OneDNNLRNAgreementTest, TestAgreesWithCaffe) {
  // The rows below are initialised by position, so the order of these fields matters. The window
  // sizes are odd, as Caffe's LRN layer requires. In the row with size 1 the window is the channel
  // itself, giving x / (1.5 + 0.5 * x * x); in the last row a window of 7 spans the whole 3 x 4
  // image from any pixel.
  struct Case {
    LRNParameter_NormRegion region;
    int size;
    float alpha, beta, k;
    int n, c, h, w;
  } cases[] = {
      {LRNParameter_NormRegion_ACROSS_CHANNELS, 5, 1e-4, 0.75, 1, 2, 16, 9, 7},
      {LRNParameter_NormRegion_ACROSS_CHANNELS, 3, 5e-5, 0.75, 1, 3, 32, 8, 8},
      {LRNParameter_NormRegion_ACROSS_CHANNELS, 5, 2.0, 0.6, 2, 2, 7, 5, 3},
      {LRNParameter_NormRegion_ACROSS_CHANNELS, 1, 0.5, 1.0, 1.5, 1, 3, 4, 4},
      {LRNParameter_NormRegion_ACROSS_CHANNELS, 9, 1.0, 0.75, 1, 2, 4, 3, 5},
      {LRNParameter_NormRegion_WITHIN_CHANNEL, 3, 5e-5, 0.75, 1, 2, 8, 7, 9},
      {LRNParameter_NormRegion_WITHIN_CHANNEL, 5, 3.0, 0.75, 2, 2, 3, 9, 6},
      {LRNParameter_NormRegion_WITHIN_CHANNEL, 3, 1.0, 0.5, 1, 1, 2, 2, 2},
      {LRNParameter_NormRegion_WITHIN_CHANNEL, 7, 1.0, 0.75, 1, 2, 2, 3, 4},
  };
  // This test has no device fixture to choose the mode, so it sets the mode itself.
  Caffe::set_mode(Caffe::CPU);
  for (int i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    // Adds the zero-based row of the table to failure messages, which otherwise would not tell the
    // cases apart.
    SCOPED_TRACE(testing::Message() << "case " << i);
    LayerParameter param;
    LRNParameter* lrn = param.mutable_lrn_param();
    lrn->set_norm_region(c.region);
    lrn->set_local_size(c.size);
    lrn->set_alpha(c.alpha);
    lrn->set_beta(c.beta);
    lrn->set_k(c.k);
    // Both layers are built from the same param, so a difference in results comes from the
    // implementations and not from the settings.
    Observed<OneDNNLRNLayer<float> > onednn(param);
    LRNLayer<float> caffe(param);
    // One shape, because the layer takes a single bottom.
    vector<vector<int> > shapes(1);
    shapes[0].push_back(c.n);
    shapes[0].push_back(c.c);
    shapes[0].push_back(c.h);
    shapes[0].push_back(c.w);
    ExpectAgreement(&onednn, &caffe, shapes);
  }
}

}  // namespace caffe
