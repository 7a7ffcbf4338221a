#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"

#include "gtest/gtest.h"

#include "caffe/blob.hpp"
#include "caffe/common.hpp"
#include "caffe/filler.hpp"
#include "caffe/layers/onednn_neuron_layers.hpp"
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
// against the oneDNN layers, and the layers of one elementwise function with
// parameters against Caffe's own.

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

// A case of a layer of one elementwise function: its parameter (text), in
// place or not, whether the layer leaves it to Caffe's code, and the largest
// difference allowed (relative to the blob's largest magnitude; 0: exactly
// Caffe's values).
struct ElementwiseCase {
  const char* param;
  bool in_place, on_caffe_code;
  double tolerance;
};

LayerParameter ParsedParameter(const char* text) {
  LayerParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &param)) << text;
  return param;
}

// Both layers' top data and bottom diff from `x` (its diff: the top diff), in
// place or not: each layer gets a copy.
template <template <typename> class OneDNNClass,
    template <typename> class CaffeClass>
void ExpectSamePasses(const LayerParameter& param, const Blob<float>& x,
    bool in_place, bool on_caffe_code, double tolerance) {
  Blob<float> bottom[2], top[2];
  Observed<OneDNNClass<float> > onednn(param, on_caffe_code);
  CaffeClass<float> caffe(param);
  Layer<float>* layers[2] = {&caffe, &onednn};
  for (int k = 0; k < 2; ++k) {
    bottom[k].CopyFrom(x, false, true);
    bottom[k].CopyFrom(x, true, false);
    vector<Blob<float>*> b(1, &bottom[k]),
        t(1, in_place ? &bottom[k] : &top[k]);
    layers[k]->SetUp(b, t);
    layers[k]->Forward(b, t);
    caffe_copy(x.count(), x.cpu_diff(), t[0]->mutable_cpu_diff());
    layers[k]->Backward(t, vector<bool>(1, true), b);
  }
  EXPECT_EQ(on_caffe_code, onednn.on_caffe_code());
  const Blob<float>& caffe_top = in_place ? bottom[0] : top[0];
  const Blob<float>& onednn_top = in_place ? bottom[1] : top[1];
  ExpectSameBlobs("top data", onednn_top, caffe_top, false, tolerance);
  ExpectSameBlobs("bottom diff", bottom[1], bottom[0], true, tolerance);
}

// Each case against Caffe's layer: on Gaussian bottoms of two shapes (the
// second long enough for oneDNN's vector loop and its tail), and on a ramp
// from -40 to 40 where the functions saturate and their gradients vanish.
template <template <typename> class OneDNNClass,
    template <typename> class CaffeClass, int n>
void ExpectElementwiseAgreement(const ElementwiseCase (&cases)[n]) {
  Caffe::set_mode(Caffe::CPU);
  const int shapes[][4] = {{2, 3, 4, 5}, {3, 1000, 1, 1}};
  for (int c = 0; c < n; ++c) {
    const ElementwiseCase& e = cases[c];
    const LayerParameter param = ParsedParameter(e.param);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(testing::Message()
                   << e.param << " in place " << e.in_place << " shape " << i);
      Observed<OneDNNClass<float> > onednn(param, e.on_caffe_code);
      CaffeClass<float> caffe(param);
      vector<vector<int> > shape(1, vector<int>(shapes[i], shapes[i] + 4));
      ExpectAgreement(&onednn, &caffe, shape, e.in_place, 2, e.tolerance);
    }
    SCOPED_TRACE(
        testing::Message() << e.param << " in place " << e.in_place << " ramp");
    Blob<float> x(1, 1, 1, 161);
    for (int i = 0; i < x.count(); ++i) {
      x.mutable_cpu_data()[i] = 0.5 * (i - 80);
      x.mutable_cpu_diff()[i] = 1 + 0.01 * i;
    }
    ExpectSamePasses<OneDNNClass, CaffeClass>(
        param, x, e.in_place, e.on_caffe_code, e.tolerance);
  }
}

TEST(OneDNNNeuronAgreementTest, TestClipAgreesWithCaffe) {
  const ElementwiseCase cases[] = {
      {"clip_param { min: 0 max: 6 }", false, false, 0},
      {"clip_param { min: 0 max: 6 }", true, false, 0},
      {"clip_param { min: -1 max: 1.5 }", false, false, 0},
      {"clip_param { min: -1 max: 1.5 }", true, false, 0},
      {"clip_param { min: 0.25 max: 0.25 }", false, false, 0},
      {"clip_param { min: 0.25 max: 0.25 }", true, false, 0},
      // Caffe's code: a min above the max (every top is the min), no min.
      {"clip_param { min: 1 max: -1 }", false, true, 0},
      {"clip_param { min: -inf max: 1 }", false, true, 0},
  };
  ExpectElementwiseAgreement<OneDNNClipLayer, ClipLayer>(cases);
}

TEST(OneDNNNeuronAgreementTest, TestELUAgreesWithCaffe) {
  const ElementwiseCase cases[] = {
      {"", false, false, 1e-6},
      {"", true, false, 1e-6},
      {"elu_param { alpha: 0.5 }", false, false, 1e-6},
      {"elu_param { alpha: 2.5 }", true, false, 1e-6},
      {"elu_param { alpha: 0 }", false, false, 1e-6},
      {"elu_param { alpha: -0.5 }", false, true, 0},
  };
  ExpectElementwiseAgreement<OneDNNELULayer, ELULayer>(cases);
}

TEST(OneDNNNeuronAgreementTest, TestAbsValBNLLAndSwishAgreeWithCaffe) {
  // AbsVal refuses to run in place.
  const ElementwiseCase absval[] = {{"", false, false, 0}};
  ExpectElementwiseAgreement<OneDNNAbsValLayer, AbsValLayer>(absval);
  const ElementwiseCase bnll[] = {
      {"", false, false, 1e-6}, {"", true, false, 1e-6}};
  ExpectElementwiseAgreement<OneDNNBNLLLayer, BNLLLayer>(bnll);
  const ElementwiseCase swish[] = {
      {"", false, false, 1e-6},
      {"swish_param { beta: 1.5 }", false, false, 1e-6},
      {"swish_param { beta: 0 }", false, false, 1e-6},
      // In place, Caffe's gradient reads what oneDNN's cannot.
      {"swish_param { beta: 1.5 }", true, true, 0},
  };
  ExpectElementwiseAgreement<OneDNNSwishLayer, SwishLayer>(swish);
}

TEST(OneDNNNeuronAgreementTest, TestPowerAndExpAgreeWithCaffe) {
  const ElementwiseCase power[] = {
      {"power_param { power: 1 scale: 0.5 shift: -1 }", false, false, 1e-6},
      {"power_param { power: 2 scale: -1.5 }", false, false, 1e-6},
      {"power_param { power: 2 }", false, false, 1e-6},
      // Constants: y = 1, and y = 3^2.
      {"power_param { power: 0 shift: 3 }", false, false, 0},
      {"power_param { power: 2 scale: 0 shift: 3 }", true, false, 0},
      // Caffe's code: in place (where its gradient reads the top's diff that
      // it has overwritten), a shift, a power other than 0, 1 and 2.
      {"power_param { power: 1 scale: 0.5 shift: -1 }", true, true, 0},
      {"power_param { power: 2 scale: -1.5 }", true, true, 0},
      {"power_param { power: 2 shift: 1 }", false, true, 0},
      {"power_param { power: 0.5 }", false, true, 0},
      {"power_param { power: 3 scale: 2 }", false, true, 0},
  };
  ExpectElementwiseAgreement<OneDNNPowerLayer, PowerLayer>(power);
  const ElementwiseCase exp[] = {
      {"", false, false, 1e-6},
      {"", true, false, 1e-6},
      // Caffe's code: a scale of the argument, or of the result.
      {"exp_param { base: 2 scale: 3 }", false, true, 0},
      {"exp_param { shift: 1 }", true, true, 0},
  };
  ExpectElementwiseAgreement<OneDNNExpLayer, ExpLayer>(exp);
}

// Clip at its bounds, where the gradients' rules of Caffe and oneDNN differ:
// Caffe passes the gradient at x == min and x == max; the top and bottom diff
// are Caffe's exactly, in place (where x is the clipped top) or not. A NaN
// gives the min in both, and no gradient.
TEST(OneDNNNeuronAgreementTest, TestClipAtItsBounds) {
  const float inf = std::numeric_limits<float>::infinity();
  const float bounds[][2] = {{0, 6}, {-1, 2}, {0.5, 0.5}};
  for (int b = 0; b < 3; ++b) {
    const float min = bounds[b][0], max = bounds[b][1];
    const float values[] = {min, max, -0.f, 0.f, std::nextafter(min, -inf),
        std::nextafter(min, inf), std::nextafter(max, -inf),
        std::nextafter(max, inf), min - 1, max + 1, -inf, inf,
        std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::denorm_min(),
        -std::numeric_limits<float>::denorm_min()};
    const int n = sizeof(values) / sizeof(values[0]);
    // Enough copies for oneDNN's vector loop and its tail.
    Blob<float> x(1, 1, 7, n);
    for (int i = 0; i < x.count(); ++i) {
      x.mutable_cpu_data()[i] = values[i % n];
      x.mutable_cpu_diff()[i] = 1 + i;
    }
    LayerParameter param;
    param.mutable_clip_param()->set_min(min);
    param.mutable_clip_param()->set_max(max);
    for (int in_place = 0; in_place < 2; ++in_place) {
      SCOPED_TRACE(testing::Message() << "min " << min << " max " << max
                                      << " in place " << in_place);
      ExpectSamePasses<OneDNNClipLayer, ClipLayer>(
          param, x, in_place, false, 0);
      // What Caffe's rule gives there.
      Blob<float> bottom, top;
      bottom.CopyFrom(x, false, true);
      bottom.CopyFrom(x, true, false);
      OneDNNClipLayer<float> layer(param);
      vector<Blob<float>*> bv(1, &bottom), tv(1, in_place ? &bottom : &top);
      layer.SetUp(bv, tv);
      layer.Forward(bv, tv);
      caffe_copy(x.count(), x.cpu_diff(), tv[0]->mutable_cpu_diff());
      layer.Backward(tv, vector<bool>(1, true), bv);
      for (int i = 0; i < n; ++i) {
        const float v = values[i];
        const bool nan = std::isnan(v);
        EXPECT_EQ(
            nan ? min : std::max(min, std::min(v, max)), tv[0]->cpu_data()[i])
            << v;
        // In place, x is the clipped top, within the bounds.
        const bool passes = in_place || (v >= min && v <= max);
        EXPECT_EQ(
            passes ? static_cast<float>(1 + i) : 0.f, bottom.cpu_diff()[i])
            << v;
      }
    }
  }
}

// Caffe's gradient checks of the layers (test_neuron_layer.cpp), on the oneDNN
// layers; Clip's on bottoms kept away from its bounds, where the numeric
// gradient is not the function's.
TYPED_TEST(OneDNNNeuronLayerTest, TestElementwiseGradients) {
  typedef typename TypeParam::Dtype Dtype;
  GradientChecker<Dtype> checker(1e-2, 1e-3, 1701, 0., 0.01);
  const char* elu[] = {
      "", "elu_param { alpha: 0.5 }", "elu_param { alpha: 0 }"};
  for (int i = 0; i < 3; ++i) {
    OneDNNELULayer<Dtype> layer(ParsedParameter(elu[i]));
    checker.CheckGradientEltwise(
        &layer, this->blob_bottom_vec_, this->blob_top_vec_);
  }
  const char* swish[] = {"", "swish_param { beta: 1.5 }"};
  for (int i = 0; i < 2; ++i) {
    OneDNNSwishLayer<Dtype> layer(ParsedParameter(swish[i]));
    checker.CheckGradientEltwise(
        &layer, this->blob_bottom_vec_, this->blob_top_vec_);
  }
  const char* other[] = {"power_param { power: 2 scale: -1.5 }",
      "power_param { power: 1 scale: 0.5 shift: -1 }"};
  for (int i = 0; i < 2; ++i) {
    OneDNNPowerLayer<Dtype> layer(ParsedParameter(other[i]));
    checker.CheckGradientEltwise(
        &layer, this->blob_bottom_vec_, this->blob_top_vec_);
  }
  OneDNNExpLayer<Dtype> exp((LayerParameter()));
  checker.CheckGradientEltwise(
      &exp, this->blob_bottom_vec_, this->blob_top_vec_);
  OneDNNAbsValLayer<Dtype> absval((LayerParameter()));
  checker.CheckGradientEltwise(
      &absval, this->blob_bottom_vec_, this->blob_top_vec_);
  OneDNNBNLLLayer<Dtype> bnll((LayerParameter()));
  GradientChecker<Dtype>(1e-2, 1e-3)
      .CheckGradientEltwise(&bnll, this->blob_bottom_vec_, this->blob_top_vec_);
  const LayerParameter clip = ParsedParameter("clip_param { min: -1 max: 2 }");
  Dtype* x = this->blob_bottom_->mutable_cpu_data();
  for (int i = 0; i < this->blob_bottom_->count(); ++i) {
    if (std::fabs(x[i] + 1) < 2e-2 || std::fabs(x[i] - 2) < 2e-2) x[i] += 0.1;
  }
  OneDNNClipLayer<Dtype> layer(clip);
  checker.CheckGradientEltwise(
      &layer, this->blob_bottom_vec_, this->blob_top_vec_);
}

}  // namespace caffe
