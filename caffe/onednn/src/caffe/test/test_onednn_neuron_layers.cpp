#include <cmath>
#include <vector>

#include "gtest/gtest.h"

#include "caffe/blob.hpp"
#include "caffe/common.hpp"
#include "caffe/filler.hpp"
#include "caffe/layers/onednn_sigmoid_layer.hpp"
#include "caffe/layers/onednn_tanh_layer.hpp"
#include "caffe/layers/sigmoid_layer.hpp"
#include "caffe/layers/tanh_layer.hpp"

#include "caffe/test/test_caffe_main.hpp"
#include "caffe/test/test_gradient_check_util.hpp"
#include "caffe/test/test_onednn.hpp"
#include "caffe/test/test_onednn_agreement.hpp"

namespace caffe {

// Caffe's tests of SigmoidLayer and TanHLayer (test_neuron_layer.cpp), run
// against the oneDNN layers.

template <typename TypeParam>
class OneDNNNeuronLayerTest : public MultiDeviceTest<TypeParam> {
  typedef typename TypeParam::Dtype Dtype;

 protected:
  OneDNNNeuronLayerTest()
      : blob_bottom_(new Blob<Dtype>(2, 3, 4, 5)),
        blob_top_(new Blob<Dtype>()) {
    Caffe::set_random_seed(1701);
    // fill the values
    FillerParameter filler_param;
    GaussianFiller<Dtype> filler(filler_param);
    filler.Fill(this->blob_bottom_);
    blob_bottom_vec_.push_back(blob_bottom_);
    blob_top_vec_.push_back(blob_top_);
  }
  virtual ~OneDNNNeuronLayerTest() {
    delete blob_bottom_;
    delete blob_top_;
  }
  Blob<Dtype>* const blob_bottom_;
  Blob<Dtype>* const blob_top_;
  vector<Blob<Dtype>*> blob_bottom_vec_;
  vector<Blob<Dtype>*> blob_top_vec_;
};

TYPED_TEST_CASE(OneDNNNeuronLayerTest, TestOneDNNDevices);

TYPED_TEST(OneDNNNeuronLayerTest, TestSigmoid) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  OneDNNSigmoidLayer<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer.Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  // Now, check values
  const Dtype* bottom_data = this->blob_bottom_->cpu_data();
  const Dtype* top_data = this->blob_top_->cpu_data();
  for (int i = 0; i < this->blob_bottom_->count(); ++i) {
    EXPECT_FLOAT_EQ(top_data[i], 1. / (1 + exp(-bottom_data[i])));
    // check that we squashed the value between 0 and 1
    EXPECT_GE(top_data[i], 0.);
    EXPECT_LE(top_data[i], 1.);
  }
}

TYPED_TEST(OneDNNNeuronLayerTest, TestSigmoidGradient) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  OneDNNSigmoidLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-3, 1701, 0., 0.01);
  checker.CheckGradientEltwise(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

TYPED_TEST(OneDNNNeuronLayerTest, TestTanH) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  OneDNNTanHLayer<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer.Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  // Test exact values
  for (int i = 0; i < this->blob_bottom_->num(); ++i) {
    for (int j = 0; j < this->blob_bottom_->channels(); ++j) {
      for (int k = 0; k < this->blob_bottom_->height(); ++k) {
        for (int l = 0; l < this->blob_bottom_->width(); ++l) {
          EXPECT_GE(this->blob_top_->data_at(i, j, k, l) + 1e-4,
              (exp(2 * this->blob_bottom_->data_at(i, j, k, l)) - 1) /
                  (exp(2 * this->blob_bottom_->data_at(i, j, k, l)) + 1));
          EXPECT_LE(this->blob_top_->data_at(i, j, k, l) - 1e-4,
              (exp(2 * this->blob_bottom_->data_at(i, j, k, l)) - 1) /
                  (exp(2 * this->blob_bottom_->data_at(i, j, k, l)) + 1));
        }
      }
    }
  }
}

TYPED_TEST(OneDNNNeuronLayerTest, TestTanHGradient) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  OneDNNTanHLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  checker.CheckGradientEltwise(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

// The oneDNN layers against Caffe's own, forward and backward, in place or
// not, on values large enough to saturate both functions.
template <template <typename> class OneDNNLayer,
    template <typename> class CaffeLayer>
void ExpectNeuronAgreement() {
  Caffe::set_mode(Caffe::CPU);
  const int shapes[][4] = {{2, 3, 4, 5}, {7, 1, 1, 1}, {3, 1000, 1, 1}};
  for (int i = 0; i < 3; ++i) {
    for (int in_place = 0; in_place < 2; ++in_place) {
      SCOPED_TRACE(
          testing::Message() << "shape " << i << " in place " << in_place);
      LayerParameter param;
      Observed<OneDNNLayer<float> > onednn(param);
      CaffeLayer<float> caffe(param);
      vector<vector<int> > shape(1, vector<int>(shapes[i], shapes[i] + 4));
      ExpectAgreement(&onednn, &caffe, shape, in_place);
    }
  }
  // Saturated: |x| up to 40, where the gradients vanish.
  LayerParameter param;
  OneDNNLayer<float> onednn(param);
  CaffeLayer<float> caffe(param);
  Blob<float> x(1, 1, 1, 161), caffe_y, onednn_y;
  for (int i = 0; i < x.count(); ++i) x.mutable_cpu_data()[i] = 0.5 * (i - 80);
  vector<Blob<float>*> bottom(1, &x), caffe_top(1, &caffe_y),
      onednn_top(1, &onednn_y);
  caffe.SetUp(bottom, caffe_top);
  onednn.SetUp(bottom, onednn_top);
  caffe.Forward(bottom, caffe_top);
  onednn.Forward(bottom, onednn_top);
  ExpectSameBlobs("saturated top data", onednn_y, caffe_y, false, 1e-6);
}

TEST(OneDNNNeuronAgreementTest, TestSigmoidAgreesWithCaffe) {
  ExpectNeuronAgreement<OneDNNSigmoidLayer, SigmoidLayer>();
}

TEST(OneDNNNeuronAgreementTest, TestTanHAgreesWithCaffe) {
  ExpectNeuronAgreement<OneDNNTanHLayer, TanHLayer>();
}

}  // namespace caffe
