#include <cmath>
#include <limits>

#include "caffe/layers/onednn_neuron_layers.hpp"

namespace caffe {
namespace onednn {

namespace {

// The same operation in both passes.
EltwiseFunction Both(
    dnnl::algorithm algorithm, float alpha = 0.f, float beta = 0.f) {
  const EltwiseOp op = {algorithm, alpha, beta};
  return EltwiseFunction{op, op, NULL};
}

EltwiseFunction Refused(const char* why) {
  const EltwiseOp none = {dnnl::algorithm::undef, 0.f, 0.f};
  return EltwiseFunction{none, none, why};
}

}  // namespace

// y = max(min, min(x, max)), as oneDNN's clip computes it (a NaN gives min in
// both). Caffe's gradient passes where min <= x <= max, oneDNN's where
// alpha < x <= beta: the backward pass takes for alpha the float below min,
// which excludes exactly the x below min. In place, both read the clipped top
// as x, where every gradient passes.
EltwiseFunction ClipFunction(const LayerParameter& param, bool) {
  const float min = param.clip_param().min(), max = param.clip_param().max();
  if (!(min <= max) || std::isinf(min)) {
    return Refused("oneDNN's clip needs a finite min no greater than max");
  }
  const float below =
      std::nextafter(min, -std::numeric_limits<float>::infinity());
  return EltwiseFunction{{dnnl::algorithm::eltwise_clip, min, max},
      {dnnl::algorithm::eltwise_clip, below, max}, NULL};
}

// Caffe's gradient is 1 where x > 0 and alpha + y elsewhere, oneDNN's
// from the top's data 1 where y > 0 and y + alpha elsewhere: the same where
// alpha >= 0 (y > 0 exactly where x > 0), which oneDNN's form requires.
EltwiseFunction ELUFunction(const LayerParameter& param, bool) {
  const float alpha = param.elu_param().alpha();
  if (!(alpha >= 0)) {
    return Refused("oneDNN's ELU gradient from the top needs alpha >= 0");
  }
  return Both(dnnl::algorithm::eltwise_elu_use_dst_for_bwd, alpha);
}

// |x|, its gradient sign(x) (0 at 0) in both; Caffe's layer is never in place.
EltwiseFunction AbsValFunction(const LayerParameter&, bool) {
  return Both(dnnl::algorithm::eltwise_abs);
}

// log(1 + exp(x)), its gradient the logistic of the bottom's data in both.
EltwiseFunction BNLLFunction(const LayerParameter&, bool) {
  return Both(dnnl::algorithm::eltwise_soft_relu);
}

// x * sigmoid(beta x). Caffe's gradient comes from the top's data and the
// sigmoid that its forward pass keeps, oneDNN's from the bottom's data, which
// a layer in place has overwritten.
EltwiseFunction SwishFunction(const LayerParameter& param, bool in_place) {
  if (in_place) {
    return Refused(
        "oneDNN's Swish gradient reads the bottom, which the top "
        "overwrites in place");
  }
  return Both(dnnl::algorithm::eltwise_swish, param.swish_param().beta());
}

// y = (shift + scale x)^power where oneDNN computes Caffe's function and its
// gradient: a constant (power or scale 0; Caffe's gradient 0), a line (power
// 1), a square without a shift (scale^2 x^2, its gradient 2 scale^2 x).
// oneDNN's pow has no shift, and elsewhere Caffe's gradient is power * y / x, a
// NaN at 0. In place, Caffe's gradient of a function that is not constant
// overwrites the top's diff before it multiplies by it.
EltwiseFunction PowerFunction(const LayerParameter& param, bool in_place) {
  const PowerParameter& p = param.power_param();
  const float power = p.power(), scale = p.scale(), shift = p.shift();
  if (power * scale == 0) {
    const float value = power == 0 ? 1.f : std::pow(shift, power);
    return Both(dnnl::algorithm::eltwise_linear, 0.f, value);
  }
  if (in_place) {
    return Refused(
        "Caffe's Power in place overwrites the top's diff that its gradient "
        "reads");
  }
  if (power == 1) return Both(dnnl::algorithm::eltwise_linear, scale, shift);
  if (power == 2 && shift == 0) {
    return Both(dnnl::algorithm::eltwise_pow, scale * scale, 2.f);
  }
  return Refused(
      "oneDNN's pow has no shift, and its gradient at 0 is not "
      "Caffe's power * y / x");
}

// y = base^(shift + scale x) where that is exp(x): oneDNN's exp scales neither
// its argument nor its result. Its gradient from the top's data is Caffe's
// product y * dy.
EltwiseFunction ExpFunction(const LayerParameter& param, bool) {
  const ExpParameter& p = param.exp_param();
  const float log_base = p.base() == -1 ? 1.f : std::log(p.base());
  if (log_base * p.scale() != 1 || p.shift() != 0) {
    return Refused("oneDNN's exp scales neither its argument nor its result");
  }
  return Both(dnnl::algorithm::eltwise_exp_use_dst_for_bwd);
}

}  // namespace onednn

template class OneDNNElementwiseLayer<ClipLayer, float>;
template class OneDNNElementwiseLayer<ELULayer, float>;
template class OneDNNElementwiseLayer<AbsValLayer, float>;
template class OneDNNElementwiseLayer<BNLLLayer, float>;
template class OneDNNElementwiseLayer<SwishLayer, float>;
template class OneDNNElementwiseLayer<PowerLayer, float>;
template class OneDNNElementwiseLayer<ExpLayer, float>;

}  // namespace caffe
