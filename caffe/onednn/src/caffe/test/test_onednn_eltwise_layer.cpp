/*
 * Tests the oneDNN elementwise layer's forward results and gradients. The typed tests share a
 * fixture of three equally shaped random bottoms and one top. The forward ones run SetUp, then
 * Forward, and recompute each output with scalar arithmetic, while the gradient ones hand an
 * unprepared layer to a numerical checker. A final untyped test works in float and takes Caffe's
 * EltwiseLayer as its reference, going through a table of operations, bottom counts and
 * coefficients.
 */
#include <algorithm>
#include <vector>

#include "gtest/gtest.h"

#include "caffe/blob.hpp"
#include "caffe/common.hpp"
#include "caffe/filler.hpp"
#include "caffe/layers/eltwise_layer.hpp"
#include "caffe/layers/onednn_eltwise_layer.hpp"

#include "caffe/test/test_caffe_main.hpp"
#include "caffe/test/test_gradient_check_util.hpp"
#include "caffe/test/test_onednn.hpp"
#include "caffe/test/test_onednn_agreement.hpp"

namespace caffe {

// gtest builds a new fixture for each test, and the constructor reseeds the generator, so a test's
// inputs don't depend on which tests ran before it.
template <typename TypeParam>
class OneDNNEltwiseLayerTest : public MultiDeviceTest<TypeParam> {
  // Private here, and so not visible in the test classes derived from the fixture; that is why
  // each test body has its own typedef.
  typedef typename TypeParam::Dtype Dtype;

 protected:
  OneDNNEltwiseLayerTest()
      : blob_bottom_a_(new Blob<Dtype>(2, 3, 4, 5)),
        blob_bottom_b_(new Blob<Dtype>(2, 3, 4, 5)),
        blob_bottom_c_(new Blob<Dtype>(2, 3, 4, 5)),
        blob_top_(new Blob<Dtype>()) {
    // fill the values
    Caffe::set_random_seed(1701);
    // A default FillerParameter ranges from 0 to 1, so sums and products of the bottoms stay small
    // enough for the absolute tolerances below.
    FillerParameter filler_param;
    UniformFiller<Dtype> filler(filler_param);
    // The three fills draw in turn from one seeded generator: the bottoms differ from each other,
    // yet reordering the fills would change their values.
    filler.Fill(this->blob_bottom_a_);
    filler.Fill(this->blob_bottom_b_);
    filler.Fill(this->blob_bottom_c_);
    // The order matters to the coefficient tests, where the i-th coefficient belongs to the i-th
    // bottom.
    blob_bottom_vec_.push_back(blob_bottom_a_);
    blob_bottom_vec_.push_back(blob_bottom_b_);
    blob_bottom_vec_.push_back(blob_bottom_c_);
    blob_top_vec_.push_back(blob_top_);
  }
  // The fixture owns the four blobs; the vectors hold bare pointers to them and free nothing.
  virtual ~OneDNNEltwiseLayerTest() {
    delete blob_bottom_a_;
    delete blob_bottom_b_;
    delete blob_bottom_c_;
    delete blob_top_;
  }
  Blob<Dtype>* const blob_bottom_a_;
  Blob<Dtype>* const blob_bottom_b_;
  Blob<Dtype>* const blob_bottom_c_;
  // Created without a shape; the layer's SetUp gives it one.
  Blob<Dtype>* const blob_top_;
  vector<Blob<Dtype>*> blob_bottom_vec_;
  vector<Blob<Dtype>*> blob_top_vec_;
};

TYPED_TEST_CASE(OneDNNEltwiseLayerTest, TestOneDNNDevices);

TYPED_TEST(OneDNNEltwiseLayerTest, TestSetUp) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  EltwiseParameter* eltwise_param = layer_param.mutable_eltwise_param();
  eltwise_param->set_operation(EltwiseParameter_EltwiseOp_PROD);
  // Held through Caffe's EltwiseLayer, which therefore has to remain a base class of the oneDNN
  // layer.
  shared_ptr<EltwiseLayer<Dtype> > layer(
      new OneDNNEltwiseLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  // The four extents are all different, so swapped axes would show here.
  EXPECT_EQ(this->blob_top_->num(), 2);
  EXPECT_EQ(this->blob_top_->channels(), 3);
  EXPECT_EQ(this->blob_top_->height(), 4);
  EXPECT_EQ(this->blob_top_->width(), 5);
}

TYPED_TEST(OneDNNEltwiseLayerTest, TestProd) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  EltwiseParameter* eltwise_param = layer_param.mutable_eltwise_param();
  eltwise_param->set_operation(EltwiseParameter_EltwiseOp_PROD);
  shared_ptr<EltwiseLayer<Dtype> > layer(
      new OneDNNEltwiseLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  // Read through cpu_data after Forward, which brings the result to the host if it was computed
  // elsewhere.
  const Dtype* data = this->blob_top_->cpu_data();
  const int count = this->blob_top_->count();
  const Dtype* in_data_a = this->blob_bottom_a_->cpu_data();
  const Dtype* in_data_b = this->blob_bottom_b_->cpu_data();
  const Dtype* in_data_c = this->blob_bottom_c_->cpu_data();
  for (int i = 0; i < count; ++i) {
    // The tolerance is absolute: for inputs 0.5, 0.4 and 0.5 the product is 0.1, and outputs from
    // 0.0999 to 0.1001 pass.
    EXPECT_NEAR(data[i], in_data_a[i] * in_data_b[i] * in_data_c[i], 1e-4);
  }
}

TYPED_TEST(OneDNNEltwiseLayerTest, TestSum) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  EltwiseParameter* eltwise_param = layer_param.mutable_eltwise_param();
  // No coefficients are added, so each bottom has to count with weight 1.
  eltwise_param->set_operation(EltwiseParameter_EltwiseOp_SUM);
  shared_ptr<EltwiseLayer<Dtype> > layer(
      new OneDNNEltwiseLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  const Dtype* data = this->blob_top_->cpu_data();
  const int count = this->blob_top_->count();
  const Dtype* in_data_a = this->blob_bottom_a_->cpu_data();
  const Dtype* in_data_b = this->blob_bottom_b_->cpu_data();
  const Dtype* in_data_c = this->blob_bottom_c_->cpu_data();
  for (int i = 0; i < count; ++i) {
    EXPECT_NEAR(data[i], in_data_a[i] + in_data_b[i] + in_data_c[i], 1e-4);
  }
}

TYPED_TEST(OneDNNEltwiseLayerTest, TestSumCoeff) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  EltwiseParameter* eltwise_param = layer_param.mutable_eltwise_param();
  eltwise_param->set_operation(EltwiseParameter_EltwiseOp_SUM);
  // One coefficient for each bottom, in the order of the bottom vector; Caffe accepts either none
  // or exactly as many as there are bottoms.
  eltwise_param->add_coeff(1);
  eltwise_param->add_coeff(-0.5);
  eltwise_param->add_coeff(2);
  shared_ptr<EltwiseLayer<Dtype> > layer(
      new OneDNNEltwiseLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  const Dtype* data = this->blob_top_->cpu_data();
  const int count = this->blob_top_->count();
  const Dtype* in_data_a = this->blob_bottom_a_->cpu_data();
  const Dtype* in_data_b = this->blob_bottom_b_->cpu_data();
  const Dtype* in_data_c = this->blob_bottom_c_->cpu_data();
  for (int i = 0; i < count; ++i) {
    // With inputs 0.2, 0.6 and 0.5 this expects 0.2 - 0.3 + 1.0 = 0.9.
    EXPECT_NEAR(
        data[i], in_data_a[i] - 0.5 * in_data_b[i] + 2 * in_data_c[i], 1e-4);
  }
}

TYPED_TEST(OneDNNEltwiseLayerTest, TestStableProdGradient) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  EltwiseParameter* eltwise_param = layer_param.mutable_eltwise_param();
  eltwise_param->set_operation(EltwiseParameter_EltwiseOp_PROD);
  // The stable gradient of a bottom is the product of the other bottoms, with no division, so a
  // zero input does no harm.
  eltwise_param->set_stable_prod_grad(true);
  OneDNNEltwiseLayer<Dtype> layer(layer_param);
  // The arguments are the step of the finite differences and the tolerance. The checker calls
  // SetUp itself, so the layer is passed as constructed.
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  checker.CheckGradientEltwise(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

TYPED_TEST(OneDNNEltwiseLayerTest, TestUnstableProdGradient) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  EltwiseParameter* eltwise_param = layer_param.mutable_eltwise_param();
  eltwise_param->set_operation(EltwiseParameter_EltwiseOp_PROD);
  // This gradient is the top divided by the bottom: for 0.5, 0.4 and 0.5 the first bottom gets 0.1
  // / 0.5 = 0.2, the same as 0.4 * 0.5. It needs bottoms that are not zero.
  eltwise_param->set_stable_prod_grad(false);
  OneDNNEltwiseLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  checker.CheckGradientEltwise(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

TYPED_TEST(OneDNNEltwiseLayerTest, TestSumGradient) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  EltwiseParameter* eltwise_param = layer_param.mutable_eltwise_param();
  eltwise_param->set_operation(EltwiseParameter_EltwiseOp_SUM);
  OneDNNEltwiseLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  checker.CheckGradientEltwise(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

TYPED_TEST(OneDNNEltwiseLayerTest, TestSumCoeffGradient) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  EltwiseParameter* eltwise_param = layer_param.mutable_eltwise_param();
  eltwise_param->set_operation(EltwiseParameter_EltwiseOp_SUM);
  // The expected gradients are the coefficients themselves, so the negative one also checks that
  // the sign survives the backward pass.
  eltwise_param->add_coeff(1);
  eltwise_param->add_coeff(-0.5);
  eltwise_param->add_coeff(2);
  OneDNNEltwiseLayer<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  checker.CheckGradientEltwise(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

TYPED_TEST(OneDNNEltwiseLayerTest, TestMax) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  EltwiseParameter* eltwise_param = layer_param.mutable_eltwise_param();
  eltwise_param->set_operation(EltwiseParameter_EltwiseOp_MAX);
  shared_ptr<EltwiseLayer<Dtype> > layer(
      new OneDNNEltwiseLayer<Dtype>(layer_param));
  layer->SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  layer->Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  const Dtype* data = this->blob_top_->cpu_data();
  const int count = this->blob_top_->count();
  const Dtype* in_data_a = this->blob_bottom_a_->cpu_data();
  const Dtype* in_data_b = this->blob_bottom_b_->cpu_data();
  const Dtype* in_data_c = this->blob_bottom_c_->cpu_data();
  for (int i = 0; i < count; ++i) {
    // Exact equality holds because a maximum is one of its inputs, with no rounding.
    EXPECT_EQ(
        data[i], std::max(in_data_a[i], std::max(in_data_b[i], in_data_c[i])));
  }
}

TYPED_TEST(OneDNNEltwiseLayerTest, TestMaxGradient) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  EltwiseParameter* eltwise_param = layer_param.mutable_eltwise_param();
  eltwise_param->set_operation(EltwiseParameter_EltwiseOp_MAX);
  OneDNNEltwiseLayer<Dtype> layer(layer_param);
  // The step is smaller than in the other gradient tests because the maximum has a kink where two
  // bottoms are equal. With 0.505 against 0.500, a step of 1e-2 would estimate (0.515 - 0.500) /
  // 0.02 = 0.75 instead of 1; a step of 1e-4 stays on one side.
  GradientChecker<Dtype> checker(1e-4, 1e-3);
  checker.CheckGradientEltwise(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

// The oneDNN layer against Caffe's own, forward and backward: SUM with and
// without coefficients, PROD with either gradient, over two and three bottoms;
// MAX, which the layer leaves to Caffe's code.
TEST(OneDNNEltwiseAgreementTest, TestAgreesWithCaffe) {
  struct Case {
    EltwiseParameter_EltwiseOp op;
    int bottoms;
    float coeff[3];  // none when the first is 0
    // Matters to PROD alone, but it also picks the last argument of ExpectAgreement, so the SUM
    // and MAX rows keep it true.
    bool stable;
  } cases[] = {
      {EltwiseParameter_EltwiseOp_SUM, 2, {0}, true},
      {EltwiseParameter_EltwiseOp_SUM, 3, {0}, true},
      {EltwiseParameter_EltwiseOp_SUM, 2, {1, -1}, true},
      {EltwiseParameter_EltwiseOp_SUM, 3, {0.5, 2, -1.5}, true},
      {EltwiseParameter_EltwiseOp_PROD, 2, {0}, true},
      {EltwiseParameter_EltwiseOp_PROD, 3, {0}, true},
      {EltwiseParameter_EltwiseOp_PROD, 3, {0}, false},
      {EltwiseParameter_EltwiseOp_MAX, 3, {0}, true},
  };
  // This test has no device fixture to choose the mode, and an earlier test may have left another
  // one set.
  Caffe::set_mode(Caffe::CPU);
  for (int i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    LayerParameter param;
    EltwiseParameter* eltwise = param.mutable_eltwise_param();
    eltwise->set_operation(c.op);
    eltwise->set_stable_prod_grad(c.stable);
    // A first coefficient of 0 means none are added, so a row can't test a leading zero. The row
    // {1, -1} with two bottoms adds just those two; the zero that fills the array's third place is
    // not passed on.
    for (int j = 0; c.coeff[0] && j < c.bottoms; ++j) {
      eltwise->add_coeff(c.coeff[j]);
    }
    // MAX is computed by Caffe's code (EltwiseLayer's) in both.
    Observed<OneDNNEltwiseLayer<float> > onednn(
        param, c.op == EltwiseParameter_EltwiseOp_MAX);
    EltwiseLayer<float> caffe(param);
    // One shape serves all the bottoms of a case: 2 x 5 x 3 x 7, or 210 values each.
    vector<int> shape;
    shape.push_back(2);
    shape.push_back(5);
    shape.push_back(3);
    shape.push_back(7);
    // PROD's unstable gradient divides by the bottoms: kept away from zero.
    ExpectAgreement(&onednn, &caffe, vector<vector<int> >(c.bottoms, shape),
        false, 2, 1e-4, c.stable ? 0.f : 8.f);
  }
}

}  // namespace caffe
