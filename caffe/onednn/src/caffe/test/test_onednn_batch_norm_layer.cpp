/*
 * Tests the oneDNN batch normalisation layer in three ways. The typed tests check that each
 * channel of the output has zero mean and unit variance, with separate blobs and in place, and
 * compare the analytic gradient with finite differences. The last test runs the layer beside
 * Caffe's own BatchNormLayer with the same parameters over a table of phases, shapes and settings.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "gtest/gtest.h"

#include "caffe/blob.hpp"
#include "caffe/common.hpp"
#include "caffe/filler.hpp"
#include "caffe/layers/batch_norm_layer.hpp"
#include "caffe/layers/onednn_batch_norm_layer.hpp"

#include "caffe/test/test_caffe_main.hpp"
#include "caffe/test/test_gradient_check_util.hpp"
#include "caffe/test/test_onednn.hpp"
#include "caffe/test/test_onednn_agreement.hpp"

#define BATCH_SIZE 2
#define INPUT_DATA_SIZE 3

namespace caffe {

// Owns a 5x2x3x4 bottom of Gaussian values and an empty top that the layer shapes in SetUp. The
// two vectors hold the same pointers without owning them, so the destructor deletes each blob
// once.
template <typename TypeParam>
class OneDNNBatchNormLayerTest : public MultiDeviceTest<TypeParam> {
  typedef typename TypeParam::Dtype Dtype;

 protected:
  OneDNNBatchNormLayerTest()
      : blob_bottom_(new Blob<Dtype>(5, 2, 3, 4)),
        blob_top_(new Blob<Dtype>()) {
    // The same values whatever tests ran before: the gradient check's float
    // differences are near its threshold for some draws.
    Caffe::set_random_seed(1701);
    FillerParameter filler_param;
    GaussianFiller<Dtype> filler(filler_param);
    filler.Fill(this->blob_bottom_);
    blob_bottom_vec_.push_back(blob_bottom_);
    blob_top_vec_.push_back(blob_top_);
  }
  virtual ~OneDNNBatchNormLayerTest() {
    delete blob_bottom_;
    delete blob_top_;
  }
  Blob<Dtype>* const blob_bottom_;
  Blob<Dtype>* const blob_top_;
  vector<Blob<Dtype>*> blob_bottom_vec_;
  vector<Blob<Dtype>*> blob_top_vec_;
};

TYPED_TEST_CASE(OneDNNBatchNormLayerTest, TestOneDNNDevices);

// A default LayerParameter is in the TRAIN phase, so the layer normalises by the batch's own
// statistics, which is what makes the output's mean and variance predictable.
TYPED_TEST(OneDNNBatchNormLayerTest, TestForward) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;

  OneDNNBatchNormLayer<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer.Forward(this->blob_bottom_vec_, this->blob_top_vec_);

  // Test mean
  int num = this->blob_bottom_->num();
  int channels = this->blob_bottom_->channels();
  int height = this->blob_bottom_->height();
  int width = this->blob_bottom_->width();

  for (int j = 0; j < channels; ++j) {
    Dtype sum = 0, var = 0;
    for (int i = 0; i < num; ++i) {
      for (int k = 0; k < height; ++k) {
        for (int l = 0; l < width; ++l) {
          Dtype data = this->blob_top_->data_at(i, j, k, l);
          sum += data;
          var += data * data;
        }
      }
    }
    // Each channel has 5 * 3 * 4 = 60 values.
    sum /= height * width * num;
    // This mean of squares equals the variance only when the mean is 0, which the first
    // expectation below checks.
    var /= height * width * num;

    // Leaves room for float rounding and for eps, which makes the output's variance v / (v + eps),
    // slightly below 1.
    const Dtype kErrorBound = 0.001;
    // expect zero mean
    EXPECT_NEAR(0, sum, kErrorBound);
    // expect unit variance
    EXPECT_NEAR(1, var, kErrorBound);
  }
}

// Uses a local blob, because the fixture's bottom and top are separate blobs.
TYPED_TEST(OneDNNBatchNormLayerTest, TestForwardInplace) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> blob_inplace(5, 2, 3, 4);
  vector<Blob<Dtype>*> blob_bottom_vec;
  vector<Blob<Dtype>*> blob_top_vec;
  LayerParameter layer_param;
  FillerParameter filler_param;
  GaussianFiller<Dtype> filler(filler_param);
  filler.Fill(&blob_inplace);
  blob_bottom_vec.push_back(&blob_inplace);
  // The same pointer as in the bottom vector, which is how a layer knows that it runs in place.
  blob_top_vec.push_back(&blob_inplace);

  OneDNNBatchNormLayer<Dtype> layer(layer_param);
  layer.SetUp(blob_bottom_vec, blob_top_vec);
  layer.Forward(blob_bottom_vec, blob_top_vec);

  // Test mean
  int num = blob_inplace.num();
  int channels = blob_inplace.channels();
  int height = blob_inplace.height();
  int width = blob_inplace.width();

  // Forward has overwritten the input by now, so the test can judge only the statistics of the
  // result.
  for (int j = 0; j < channels; ++j) {
    Dtype sum = 0, var = 0;
    for (int i = 0; i < num; ++i) {
      for (int k = 0; k < height; ++k) {
        for (int l = 0; l < width; ++l) {
          Dtype data = blob_inplace.data_at(i, j, k, l);
          sum += data;
          var += data * data;
        }
      }
    }
    sum /= height * width * num;
    var /= height * width * num;

    const Dtype kErrorBound = 0.001;
    // expect zero mean
    EXPECT_NEAR(0, sum, kErrorBound);
    // expect unit variance
    EXPECT_NEAR(1, var, kErrorBound);
  }
}

TYPED_TEST(OneDNNBatchNormLayerTest, TestGradient) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;

  OneDNNBatchNormLayer<Dtype> layer(layer_param);
  // A step of 1e-2 and a threshold of 1e-4. The exhaustive check takes each of the 120 top
  // elements in turn as the objective, and the checker sets up the layer itself.
  GradientChecker<Dtype> checker(1e-2, 1e-4);
  checker.CheckGradientExhaustive(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

// The oneDNN layer against Caffe's own over two passes (the moving averages of
// the second build on the first's), in place or not: batch statistics in TRAIN,
// the accumulated ones with use_global_stats (the default in TEST), a mean far
// from zero (where a variance taken as E(x^2) - E(x)^2 would lose its digits),
// a batch of one value per channel (no bias correction), blobs of 2 and 5 axes.
TEST(OneDNNBatchNormAgreementTest, TestAgreesWithCaffe) {
  // Shapes end at the first 0. In the case {1, 3, 1, 1, 0} each channel's variance is 0, so eps
  // alone keeps the divisor above zero.
  struct Case {
    int global;  // -1: the phase's default
    Phase phase;
    float fraction, eps, offset;
    bool in_place;
    int shape[5];
  } cases[] = {
      {-1, TRAIN, 0.999, 1e-5, 0, false, {4, 3, 5, 7, 0}},
      {-1, TRAIN, 0.9, 1e-5, 0, true, {2, 16, 6, 6, 0}},
      {-1, TRAIN, 0.999, 1e-3, 50, false, {3, 4, 8, 8, 0}},
      {-1, TRAIN, 0.5, 1e-5, 0, false, {1, 3, 1, 1, 0}},
      {-1, TRAIN, 0.999, 1e-5, 0, false, {8, 10, 0, 0, 0}},
      {-1, TRAIN, 0.999, 1e-5, 0, true, {2, 3, 2, 3, 4}},
      {-1, TEST, 0.999, 1e-5, 0, false, {4, 3, 5, 7, 0}},
      {1, TRAIN, 0.999, 1e-5, 0, true, {2, 8, 4, 4, 0}},
      {0, TEST, 0.99, 1e-5, 0, false, {3, 5, 4, 2, 0}},
  };
  // This test is not typed over devices, so it chooses the mode itself.
  Caffe::set_mode(Caffe::CPU);
  for (int i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    LayerParameter param;
    param.set_phase(c.phase);
    BatchNormParameter* bn = param.mutable_batch_norm_param();
    // With -1 the field stays unset, so that the layer derives the choice from its phase; 0 and 1
    // override the phase, as in the TEST case that uses batch statistics.
    if (c.global >= 0) bn->set_use_global_stats(c.global);
    bn->set_moving_average_fraction(c.fraction);
    bn->set_eps(c.eps);
    // Both layers are built from the same param, so a difference in their results comes from the
    // implementations and not from the settings.
    Observed<OneDNNBatchNormLayer<float> > onednn(param);
    BatchNormLayer<float> caffe(param);
    vector<vector<int> > shapes(1);
    // {8, 10, 0, 0, 0} becomes a blob of two axes. {2, 3, 2, 3, 4} has no closing 0, so there the
    // bound of 5 ends the loop.
    for (int j = 0; j < 5 && c.shape[j]; ++j) shapes[0].push_back(c.shape[j]);
    ExpectAgreement(&onednn, &caffe, shapes, c.in_place, 2, 1e-4, c.offset);
  }
}
}  // namespace caffe
