// Caffe's tests of DeconvolutionLayer (test_deconvolution_layer.cpp), run
// against the layer of the ONEDNN engine (the 3-D case checks its fallback to
// DeconvolutionLayer's code), and the layer against Caffe's own over the
// parameters that change what it computes.

#include <vector>

#include "gtest/gtest.h"

#include "caffe/blob.hpp"
#include "caffe/common.hpp"
#include "caffe/filler.hpp"
#include "caffe/layers/deconv_layer.hpp"
#include "caffe/layers/onednn_deconv_layer.hpp"

#include "caffe/test/test_caffe_main.hpp"
#include "caffe/test/test_gradient_check_util.hpp"
#include "caffe/test/test_onednn.hpp"
#include "caffe/test/test_onednn_agreement.hpp"
#include "caffe/test/test_onednn_nd_against_2d.hpp"

namespace caffe {

// Fixture with two Gaussian 2x3x6x4 bottoms and two tops that the layer shapes. Only the first
// pair is in the vectors at the start; tests with two bottoms push the second. It has no reference
// blob, because these tests rely on shapes and sums worked out by hand, on the gradient checker,
// or on a helper that compares two layers.
template <typename TypeParam>
class OneDNNDeconvolutionLayerTest : public MultiDeviceTest<TypeParam> {
  typedef typename TypeParam::Dtype Dtype;

 protected:
  OneDNNDeconvolutionLayerTest()
      : blob_bottom_(new Blob<Dtype>(2, 3, 6, 4)),
        blob_bottom_2_(new Blob<Dtype>(2, 3, 6, 4)),
        blob_top_(new Blob<Dtype>()),
        blob_top_2_(new Blob<Dtype>()) {}
  virtual void SetUp() {
    // fill the values
    FillerParameter filler_param;
    filler_param.set_value(1.);
    GaussianFiller<Dtype> filler(filler_param);
    filler.Fill(this->blob_bottom_);
    filler.Fill(this->blob_bottom_2_);
    blob_bottom_vec_.push_back(blob_bottom_);
    blob_top_vec_.push_back(blob_top_);
  }

  // Frees the blobs themselves; the vectors hold plain borrowed pointers and release nothing.
  virtual ~OneDNNDeconvolutionLayerTest() {
    delete blob_bottom_;
    delete blob_bottom_2_;
    delete blob_top_;
    delete blob_top_2_;
  }

  Blob<Dtype>* const blob_bottom_;
  Blob<Dtype>* const blob_bottom_2_;
  Blob<Dtype>* const blob_top_;
  Blob<Dtype>* const blob_top_2_;
  vector<Blob<Dtype>*> blob_bottom_vec_;
  vector<Blob<Dtype>*> blob_top_vec_;
};

TYPED_TEST_CASE(OneDNNDeconvolutionLayerTest, TestOneDNNDevices);

// Deconvolution turns the convolution size rule around: length n gives 2 * (n - 1) + 3, so height
// 6 becomes 13 and width 4 becomes 9.
TYPED_TEST(OneDNNDeconvolutionLayerTest, TestSetup) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  ConvolutionParameter* convolution_param =
      layer_param.mutable_convolution_param();
  convolution_param->add_kernel_size(3);
  convolution_param->add_stride(2);
  convolution_param->set_num_output(4);
  this->blob_bottom_vec_.push_back(this->blob_bottom_2_);
  this->blob_top_vec_.push_back(this->blob_top_2_);
  shared_ptr<Layer<Dtype> > layer(
      new OneDNNDeconvolutionLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  EXPECT_EQ(this->blob_top_->num(), 2);
  EXPECT_EQ(this->blob_top_->channels(), 4);
  EXPECT_EQ(this->blob_top_->height(), 13);
  EXPECT_EQ(this->blob_top_->width(), 9);
  EXPECT_EQ(this->blob_top_2_->num(), 2);
  EXPECT_EQ(this->blob_top_2_->channels(), 4);
  EXPECT_EQ(this->blob_top_2_->height(), 13);
  EXPECT_EQ(this->blob_top_2_->width(), 9);
  // setting group should not change the shape
  convolution_param->set_num_output(3);
  // Three groups need an output count divisible by 3, so the outputs drop from 4 to 3 along with
  // it. Only the channel count of the tops may change.
  convolution_param->set_group(3);
  layer.reset(new OneDNNDeconvolutionLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  EXPECT_EQ(this->blob_top_->num(), 2);
  EXPECT_EQ(this->blob_top_->channels(), 3);
  EXPECT_EQ(this->blob_top_->height(), 13);
  EXPECT_EQ(this->blob_top_->width(), 9);
  EXPECT_EQ(this->blob_top_2_->num(), 2);
  EXPECT_EQ(this->blob_top_2_->channels(), 3);
  EXPECT_EQ(this->blob_top_2_->height(), 13);
  EXPECT_EQ(this->blob_top_2_->width(), 9);
}

// With weights and inputs all 1, an output is 0.1 plus the number of input values that reach it,
// so the expected result follows from counting overlaps.
TYPED_TEST(OneDNNDeconvolutionLayerTest, TestSimpleDeconvolution) {
  typedef typename TypeParam::Dtype Dtype;
  this->blob_bottom_vec_.push_back(this->blob_bottom_2_);
  this->blob_top_vec_.push_back(this->blob_top_2_);
  LayerParameter layer_param;
  ConvolutionParameter* convolution_param =
      layer_param.mutable_convolution_param();
  convolution_param->add_kernel_size(3);
  convolution_param->add_stride(2);
  convolution_param->set_num_output(4);
  convolution_param->mutable_weight_filler()->set_type("constant");
  convolution_param->mutable_weight_filler()->set_value(1);
  convolution_param->mutable_bias_filler()->set_type("constant");
  convolution_param->mutable_bias_filler()->set_value(0.1);
  shared_ptr<Layer<Dtype> > layer(
      new OneDNNDeconvolutionLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  // constant-fill the bottom blobs
  FillerParameter filler_param;
  filler_param.set_value(1.);
  ConstantFiller<Dtype> filler(filler_param);
  // Replaces the fixture's noise after SetUp. That is early enough, since Forward is what reads
  // the values, and the shapes stay as they were.
  filler.Fill(this->blob_bottom_);
  filler.Fill(this->blob_bottom_2_);
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  // simply check that accumulation works with overlapping filters
  const Dtype* top_data = this->blob_top_->cpu_data();
  for (int n = 0; n < this->blob_top_->num(); ++n) {
    for (int c = 0; c < this->blob_top_->channels(); ++c) {
      for (int h = 0; h < this->blob_top_->height(); ++h) {
        for (int w = 0; w < this->blob_top_->width(); ++w) {
          // The value where a single input position reaches the output: 3 channels times 1, plus
          // the bias of 0.1.
          Dtype expected = 3.1;
          // Input i covers outputs 2i to 2i + 2, so neighbours share the even positions: output 2
          // gets both input 0 and input 1. The first and last positions are even too but have one
          // neighbour only, hence the two bounds.
          bool h_overlap =
              h % 2 == 0 && h > 0 && h < this->blob_top_->height() - 1;
          bool w_overlap =
              w % 2 == 0 && w > 0 && w < this->blob_top_->width() - 1;
          if (h_overlap && w_overlap) {
            // Where both axes overlap, 2 * 2 = 4 input positions meet, giving 4 * 3 + 0.1 = 12.1,
            // which is 9 above the base. Overlap on one axis gives 2 * 3 + 0.1 = 6.1.
            expected += 9;
          } else if (h_overlap || w_overlap) {
            expected += 3;
          }
          EXPECT_NEAR(
              top_data[this->blob_top_->offset(n, c, h, w)], expected, 1e-4);
        }
      }
    }
  }
}

// Kernel 2 with stride 1 makes neighbouring inputs overlap, so Backward has to gather several
// outputs per input. One output channel keeps each top at 2x1x7x5, 70 values for the exhaustive
// check.
TYPED_TEST(OneDNNDeconvolutionLayerTest, TestGradient) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  ConvolutionParameter* convolution_param =
      layer_param.mutable_convolution_param();
  this->blob_bottom_vec_.push_back(this->blob_bottom_2_);
  this->blob_top_vec_.push_back(this->blob_top_2_);
  convolution_param->add_kernel_size(2);
  convolution_param->add_stride(1);
  convolution_param->set_num_output(1);
  convolution_param->mutable_weight_filler()->set_type("gaussian");
  convolution_param->mutable_bias_filler()->set_type("gaussian");
  OneDNNDeconvolutionLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  checker.CheckGradientExhaustive(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

TYPED_TEST(OneDNNDeconvolutionLayerTest, TestNDAgainst2D) {
  typedef typename TypeParam::Dtype Dtype;
  ExpectNDAgainst2D<OneDNNDeconvolutionLayer, Dtype>(
      this->blob_bottom_, this->blob_top_, 12, 18);
}

// Padding trims the output here: length n gives 2 * (n - 1) + 2 - 2 * 1, so the 2x3x2 volume
// becomes 2x4x2. The blobs are refilled after Reshape, and the sizes are small because each output
// value is checked separately.
TYPED_TEST(OneDNNDeconvolutionLayerTest, TestGradient3D) {
  typedef typename TypeParam::Dtype Dtype;
  vector<int> bottom_shape(5);
  bottom_shape[0] = this->blob_bottom_vec_[0]->shape(0);
  bottom_shape[1] = this->blob_bottom_vec_[0]->shape(1);
  bottom_shape[2] = 2;
  bottom_shape[3] = 3;
  bottom_shape[4] = 2;
  FillerParameter filler_param;
  GaussianFiller<Dtype> filler(filler_param);
  for (int i = 0; i < this->blob_bottom_vec_.size(); ++i) {
    this->blob_bottom_vec_[i]->Reshape(bottom_shape);
    filler.Fill(this->blob_bottom_vec_[i]);
  }
  LayerParameter layer_param;
  ConvolutionParameter* convolution_param =
      layer_param.mutable_convolution_param();
  convolution_param->add_kernel_size(2);
  convolution_param->add_stride(2);
  convolution_param->add_pad(1);
  convolution_param->set_num_output(2);
  convolution_param->mutable_weight_filler()->set_type("gaussian");
  convolution_param->mutable_bias_filler()->set_type("gaussian");
  OneDNNDeconvolutionLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  checker.CheckGradientExhaustive(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

// The oneDNN layer against Caffe's own, forward and backward (the weights' and
// the bias's gradients added to diffs that hold values already), over what
// changes the geometry: FCN's 2x and 4x upsampling, groups (down to one channel
// per group, the depthwise bilinear upsampling of FCN), a kernel smaller than
// its stride, dilation, padding and kernels that differ between the axes, no
// bias; a 5-D bottom runs on Caffe's code.
TEST(OneDNNDeconvolutionAgreementTest, TestAgreesWithCaffe) {
  // One row per configuration. Kernel, stride and pad are given as height then width, and shape is
  // the bottom's; a 4-D row leaves its fifth entry out, which C++ sets to 0. As examples, the
  // first row turns 7x9 into 14x18, the second 5x6 into 20x24, and the fifth leaves gaps between
  // kernels that receive only the bias.
  struct Case {
    int outputs, group;
    bool bias;
    int kernel[2], stride[2], pad[2], dilation;
    bool caffe_code;
    int shape[5];
  } cases[] = {
      {8, 1, false, {4, 4}, {2, 2}, {1, 1}, 1, false, {2, 8, 7, 9}},
      {6, 1, true, {8, 8}, {4, 4}, {2, 2}, 1, false, {2, 4, 5, 6}},
      {6, 2, true, {3, 3}, {2, 2}, {0, 0}, 1, false, {3, 4, 5, 5}},
      {6, 6, false, {4, 4}, {2, 2}, {1, 1}, 1, false, {2, 6, 6, 4}},
      {5, 1, true, {2, 2}, {3, 3}, {0, 0}, 1, false, {2, 3, 4, 5}},
      {4, 1, true, {3, 3}, {1, 1}, {2, 2}, 2, false, {2, 3, 6, 6}},
      {3, 1, true, {3, 5}, {1, 2}, {0, 1}, 1, false, {2, 2, 5, 4}},
      {2, 1, true, {2, 2}, {2, 2}, {1, 1}, 1, true, {2, 3, 2, 3, 2}},
  };
  // A plain TEST has no typed fixture to choose the device, so the mode is set here before any
  // layer is built.
  Caffe::set_mode(Caffe::CPU);
  for (int i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    // Adds the row's index to the message of a failure raised inside the helper, which would
    // otherwise not tell which configuration was running.
    SCOPED_TRACE(testing::Message() << "case " << i);
    LayerParameter param;
    ConvolutionParameter* conv = param.mutable_convolution_param();
    conv->set_num_output(c.outputs);
    conv->set_group(c.group);
    conv->set_bias_term(c.bias);
    // The height and width fields describe two spatial axes only. A 5-D bottom has three, so it
    // takes the repeated fields, where the single entry at index 0 applies to all axes.
    if (c.caffe_code) {
      conv->add_kernel_size(c.kernel[0]);
      conv->add_stride(c.stride[0]);
      conv->add_pad(c.pad[0]);
    } else {
      conv->set_kernel_h(c.kernel[0]);
      conv->set_kernel_w(c.kernel[1]);
      conv->set_stride_h(c.stride[0]);
      conv->set_stride_w(c.stride[1]);
      conv->set_pad_h(c.pad[0]);
      conv->set_pad_w(c.pad[1]);
    }
    conv->add_dilation(c.dilation);
    Observed<OneDNNDeconvolutionLayer<float> > onednn(param, c.caffe_code);
    // Built from the same parameters as the other layer, so the two can differ only in how they
    // compute.
    DeconvolutionLayer<float> caffe(param);
    vector<vector<int> > shapes(1);
    // Stops at the first 0 or after five entries, so {2, 8, 7, 9} yields four dimensions and the
    // last row five. A real dimension of 0 therefore cannot be expressed in the table.
    for (int j = 0; j < 5 && c.shape[j]; ++j) shapes[0].push_back(c.shape[j]);
    ExpectAgreement(&onednn, &caffe, shapes);
  }
}

}  // namespace caffe
