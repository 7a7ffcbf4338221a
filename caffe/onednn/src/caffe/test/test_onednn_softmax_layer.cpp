/*
 * Checks the oneDNN softmax layer on its own, against Caffe's SoftmaxLayer, and as the inner layer
 * of SoftmaxWithLoss. The typed tests share a fixture whose bottom changes shape between two
 * passes, so that both Caffe's code and oneDNN's are exercised, and they assert which of the two
 * ran. The agreement tests walk tables of cases, build a pair of layers from matching parameters
 * and compare their results. In the loss test each layer gets its own copy of the scores, so that
 * the two gradients stay apart.
 */
#include <cmath>
#include <vector>

#include "gtest/gtest.h"

#include "caffe/blob.hpp"
#include "caffe/common.hpp"
#include "caffe/filler.hpp"
#include "caffe/layer_factory.hpp"
#include "caffe/layers/onednn_softmax_layer.hpp"
#include "caffe/layers/softmax_layer.hpp"
#include "caffe/layers/softmax_loss_layer.hpp"

#include "caffe/test/test_caffe_main.hpp"
#include "caffe/test/test_gradient_check_util.hpp"
#include "caffe/test/test_onednn.hpp"
#include "caffe/test/test_onednn_agreement.hpp"

namespace caffe {

// Fixture that owns the bottom and top blobs; the vectors borrow them. The constructor sets no
// random seed, so the tests check properties that hold whatever scores are drawn.
template <typename TypeParam>
class OneDNNSoftmaxLayerTest : public MultiDeviceTest<TypeParam> {
  typedef typename TypeParam::Dtype Dtype;

 protected:
  OneDNNSoftmaxLayerTest()
      : blob_bottom_(new Blob<Dtype>(2, 10, 2, 3)),
        blob_top_(new Blob<Dtype>()) {
    // fill the values
    FillerParameter filler_param;
    GaussianFiller<Dtype> filler(filler_param);
    filler.Fill(this->blob_bottom_);
    blob_bottom_vec_.push_back(blob_bottom_);
    blob_top_vec_.push_back(blob_top_);
  }
  virtual ~OneDNNSoftmaxLayerTest() {
    delete blob_bottom_;
    delete blob_top_;
  }
  // Caffe's tests take a bottom of 2 x 10 x 2 x 3, whose softmax over the
  // channels the layer leaves to Caffe's code; these take it too, and a
  // classifier's scores, 6 x 10 x 1 x 1, which oneDNN computes.
  bool UseScores(int i) {
    // The new shape stays on the shared bottom, so the callers go through 0 first and then 1; a
    // call with 0 after 1 would still find 6 x 10 x 1 x 1. The refill draws new scores for the new
    // shape.
    if (i == 1) {
      blob_bottom_->Reshape(6, 10, 1, 1);
      FillerParameter filler_param;
      GaussianFiller<Dtype> filler(filler_param);
      filler.Fill(this->blob_bottom_);
    }
    // True when oneDNN is expected to compute the softmax of the current shape.
    return i == 1;
  }
  Blob<Dtype>* const blob_bottom_;
  Blob<Dtype>* const blob_top_;
  vector<Blob<Dtype>*> blob_bottom_vec_;
  vector<Blob<Dtype>*> blob_top_vec_;
};

TYPED_TEST_CASE(OneDNNSoftmaxLayerTest, TestOneDNNDevices);

TYPED_TEST(OneDNNSoftmaxLayerTest, TestForward) {
  typedef typename TypeParam::Dtype Dtype;
  for (int shape = 0; shape < 2; ++shape) {
    SCOPED_TRACE(shape);
    const bool on_onednn = this->UseScores(shape);
    LayerParameter layer_param;
    // A new layer for each shape, as the choice between oneDNN and Caffe's code depends on it. The
    // flag is the value that on_caffe_code() must report after Forward.
    Observed<OneDNNSoftmaxLayer<Dtype> > layer(layer_param, !on_onednn);
    layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
    layer.Forward(this->blob_bottom_vec_, this->blob_top_vec_);
    EXPECT_EQ(!on_onednn, layer.on_caffe_code());
    // Test sum
    for (int i = 0; i < this->blob_bottom_->num(); ++i) {
      for (int k = 0; k < this->blob_bottom_->height(); ++k) {
        for (int l = 0; l < this->blob_bottom_->width(); ++l) {
          // One softmax runs over the channels at a fixed (i, k, l), so each such position must
          // sum to one by itself.
          Dtype sum = 0;
          for (int j = 0; j < this->blob_top_->channels(); ++j) {
            sum += this->blob_top_->data_at(i, j, k, l);
          }
          EXPECT_GE(sum, 0.999);
          EXPECT_LE(sum, 1.001);
          // Test exact values
          Dtype scale = 0;
          // The reference is computed directly as exp(x) / sum of exp(x). That works without
          // taking out the maximum because the scores are drawn with a standard deviation of 1,
          // far from where exp overflows.
          for (int j = 0; j < this->blob_bottom_->channels(); ++j) {
            scale += exp(this->blob_bottom_->data_at(i, j, k, l));
          }
          for (int j = 0; j < this->blob_bottom_->channels(); ++j) {
            // With the check below, this bounds the absolute difference from the reference by
            // 1e-4.
            EXPECT_GE(this->blob_top_->data_at(i, j, k, l) + 1e-4,
                exp(this->blob_bottom_->data_at(i, j, k, l)) / scale)
                << "debug: " << i << " " << j;
            EXPECT_LE(this->blob_top_->data_at(i, j, k, l) - 1e-4,
                exp(this->blob_bottom_->data_at(i, j, k, l)) / scale)
                << "debug: " << i << " " << j;
          }
        }
      }
    }
  }
}

TYPED_TEST(OneDNNSoftmaxLayerTest, TestGradient) {
  typedef typename TypeParam::Dtype Dtype;
  for (int shape = 0; shape < 2; ++shape) {
    SCOPED_TRACE(shape);
    const bool on_onednn = this->UseScores(shape);
    LayerParameter layer_param;
    Observed<OneDNNSoftmaxLayer<Dtype> > layer(layer_param, !on_onednn);
    // No kink is given, since softmax is smooth everywhere.
    GradientChecker<Dtype> checker(1e-2, 1e-3);
    // Exhaustive rather than elementwise: an output depends on all the channels at its position,
    // so each output is checked against each input. The checker calls SetUp itself.
    checker.CheckGradientExhaustive(
        &layer, this->blob_bottom_vec_, this->blob_top_vec_);
    // Read after the checker has run the layer, so that it tells which code the gradients came
    // from.
    EXPECT_EQ(!on_onednn, layer.on_caffe_code());
  }
}

// The layer against Caffe's own, forward and backward: over the last axis, or
// one followed by axes of one element, of two to four axes; negative axes; in
// place; inputs far from zero, where the exponentials would overflow without
// the maximum taken out. An axis with inner elements is left to Caffe's code.
TEST(OneDNNSoftmaxAgreementTest, TestAgreesWithCaffe) {
  struct Case {
    int axis;
    int axes;
    // The first `axes` entries count; the rest are zero and are not read.
    int shape[4];
    bool in_place;
    // An offset of 100 is enough to overflow a float: exp(100) is about 2.7e43, and the largest
    // float about 3.4e38.
    float offset;
  } cases[] = {
      {1, 2, {8, 10}, false, 0},
      {1, 2, {3, 1000}, false, 0},
      {1, 4, {5, 21, 1, 1}, true, 0},
      {-1, 4, {2, 3, 4, 17}, true, 0},
      {0, 3, {6, 1, 1}, false, 0},
      {2, 3, {2, 3, 9}, false, 0},
      {1, 2, {4, 10}, false, 100},
      {1, 4, {2, 10, 2, 3}, false, 0},
      {-2, 3, {2, 7, 5}, true, 0},
  };
  // These are plain tests without the device fixture, so they set the mode themselves.
  Caffe::set_mode(Caffe::CPU);
  for (int i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    LayerParameter param;
    param.mutable_softmax_param()->set_axis(c.axis);
    // A negative axis counts from the end: -2 of three axes is 1.
    const int axis = c.axis < 0 ? c.axis + c.axes : c.axis;
    // The elements that follow the axis decide who computes. {5, 21, 1, 1} over axis 1 gives 1,
    // which is oneDNN's; {2, 10, 2, 3} gives 6, which is Caffe's.
    int inner = 1;
    for (int j = axis + 1; j < c.axes; ++j) inner *= c.shape[j];
    Observed<OneDNNSoftmaxLayer<float> > onednn(param, inner > 1);
    SoftmaxLayer<float> caffe(param);
    ExpectAgreement(&onednn, &caffe,
        vector<vector<int> >(1, vector<int>(c.shape, c.shape + c.axes)),
        c.in_place, 2, 1e-4, c.offset);
  }
}

// SoftmaxWithLoss makes its Softmax through the factory, with its own
// softmax_param: on oneDNN by default, on Caffe's code with `engine: CAFFE`;
// its loss and its gradient agree with Caffe's engine's.
template <typename Dtype>
class SoftmaxOfLoss : public SoftmaxWithLossLayer<Dtype> {
 public:
  explicit SoftmaxOfLoss(const LayerParameter& param)
      : SoftmaxWithLossLayer<Dtype>(param) {}
  // Exposes the inner layer to the test, which looks at its type. The base class creates it during
  // SetUp, so the pointer is null before that; the loss layer keeps ownership.
  const Layer<Dtype>* softmax() const { return this->softmax_layer_.get(); }
};

TEST(OneDNNSoftmaxAgreementTest, TestSoftmaxWithLossAgreesWithCaffe) {
  struct Case {
    int axis;
    int shape[4];
    int ignore_label;  // -1: none
    LossParameter_NormalizationMode normalization;
  } cases[] = {
      {1, {10, 5, 2, 3}, -1, LossParameter_NormalizationMode_VALID},
      {1, {16, 10, 1, 1}, -1, LossParameter_NormalizationMode_BATCH_SIZE},
      {1, {20, 5, 1, 1}, 0, LossParameter_NormalizationMode_VALID},
      {3, {4, 2, 3, 6}, 2, LossParameter_NormalizationMode_NONE},
  };
  Caffe::set_mode(Caffe::CPU);
  for (int i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    LayerParameter param;
    param.set_type("SoftmaxWithLoss");
    param.mutable_softmax_param()->set_axis(c.axis);
    // The field is left unset for -1, because the loss layer goes by its presence to decide
    // whether to ignore a label.
    if (c.ignore_label >= 0) {
      param.mutable_loss_param()->set_ignore_label(c.ignore_label);
    }
    param.mutable_loss_param()->set_normalization(c.normalization);
    // Copied once the shared settings are in place, so the engine is the one difference between
    // the two layers.
    LayerParameter caffe_param = param;
    caffe_param.mutable_softmax_param()->set_engine(
        SoftmaxParameter_Engine_CAFFE);
    SoftmaxOfLoss<float> onednn(param), caffe(caffe_param);
    vector<int> shape(c.shape, c.shape + 4), label_shape = shape;
    // One label for each softmax: scores of 10 x 5 x 2 x 3 over axis 1 take labels of 10 x 1 x 2 x
    // 3.
    label_shape[c.axis] = 1;
    Blob<float> data(shape), label(label_shape), onednn_loss, caffe_loss;
    FillerParameter filler_param;
    filler_param.set_std(10);
    GaussianFiller<float> filler(filler_param);
    filler.Fill(&data);
    for (int j = 0; j < label.count(); ++j) {
      // Labels stay within 0 to classes - 1, as the loss uses them as indices along the axis. The
      // ignored labels of the table lie in that range too, so they can be drawn.
      label.mutable_cpu_data()[j] = caffe_rng_rand() % c.shape[c.axis];
    }
    Blob<float> data_copy(shape);
    data_copy.CopyFrom(data);
    vector<Blob<float>*> onednn_bottom, caffe_bottom;
    onednn_bottom.push_back(&data);
    onednn_bottom.push_back(&label);
    caffe_bottom.push_back(&data_copy);
    caffe_bottom.push_back(&label);
    vector<Blob<float>*> onednn_top(1, &onednn_loss), caffe_top(1, &caffe_loss);
    onednn.SetUp(onednn_bottom, onednn_top);
    caffe.SetUp(caffe_bottom, caffe_top);
    // This tells which class the factory made, not which code computes: the first case has 6
    // elements after its axis and still expects the oneDNN class.
    EXPECT_TRUE(
        dynamic_cast<const OneDNNSoftmaxLayer<float>*>(onednn.softmax()));
    EXPECT_FALSE(
        dynamic_cast<const OneDNNSoftmaxLayer<float>*>(caffe.softmax()));
    onednn.Forward(onednn_bottom, onednn_top);
    caffe.Forward(caffe_bottom, caffe_top);
    ExpectSameBlobs("loss", onednn_loss, caffe_loss, false, 1e-4);
    // A loss weight other than one scales the gradient.
    onednn_loss.mutable_cpu_diff()[0] = caffe_loss.mutable_cpu_diff()[0] = 3;
    // The gradient goes to the scores alone; the loss layer cannot propagate one to the labels,
    // which both layers share.
    vector<bool> propagate(2, false);
    propagate[0] = true;
    onednn.Backward(onednn_top, propagate, onednn_bottom);
    caffe.Backward(caffe_top, propagate, caffe_bottom);
    ExpectSameBlobs("bottom diff", data, data_copy, true, 1e-4);
  }
}

}  // namespace caffe
