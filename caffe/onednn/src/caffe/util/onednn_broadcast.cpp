#include <algorithm>
#include <unordered_map>

#include "caffe/util/math_functions.hpp"
#include "caffe/util/onednn.hpp"
#include "caffe/util/onednn_broadcast.hpp"

namespace caffe {
namespace onednn {

void Broadcast::Make(int outer, int dim, int inner, bool mul, bool bias) {
  if (outer == outer_ && dim == dim_ && inner == inner_ && mul == multiplies_ &&
      bias == adds_bias_) {
    return;
  }
  Clear();
  const dnnl::engine& engine = Engine();
  // No inner axis of 1: with Debian's oneDNN 2.6, the bias of a binary post-op
  // of shape {1, dim, 1} over {outer, dim, 1} came out wrong, where {1, dim}
  // over {outer, dim} is right.
  data_md_ = inner == 1 ? Plain(Dims{outer, dim}, Tag::ab)
                        : Plain(Dims{outer, dim, inner}, Tag::abc);
  factor_md_ = inner == 1 ? Plain(Dims{1, dim}, Tag::ab)
                          : Plain(Dims{1, dim, 1}, Tag::abc);
  const dnnl::algorithm op =
      mul ? dnnl::algorithm::binary_mul : dnnl::algorithm::binary_add;
  dnnl::primitive_attr attr = Attr();
  if (bias) {
    dnnl::post_ops add;
    add.append_binary(dnnl::algorithm::binary_add, factor_md_);
    attr.set_post_ops(add);
  }
  fwd_pd_ = dnnl::binary::primitive_desc(
      dnnl::binary::desc(op, data_md_, factor_md_, data_md_), attr, engine);
  fwd_ = dnnl::binary(fwd_pd_);
  if (mul) {
    mul_pd_ = bias ? dnnl::binary::primitive_desc(
                         dnnl::binary::desc(op, data_md_, factor_md_, data_md_),
                         Attr(), engine)
                   : fwd_pd_;
    mul_ = dnnl::binary(mul_pd_);
    product_pd_ = dnnl::binary::primitive_desc(
        dnnl::binary::desc(op, data_md_, data_md_, data_md_), Attr(), engine);
    product_ = dnnl::binary(product_pd_);
  }
  outer_ = outer;
  dim_ = dim;
  inner_ = inner;
  multiplies_ = mul;
  adds_bias_ = bias;
}

namespace {

dnnl::memory Memory(const Desc& md, const float* data) {
  return dnnl::memory(md, Engine(), const_cast<float*>(data));
}

}  // namespace

void Broadcast::Forward(
    const float* x, const float* factor, const float* bias, float* dst) const {
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC_0] = Memory(data_md_, x);
  args[DNNL_ARG_SRC_1] = Memory(factor_md_, factor);
  args[DNNL_ARG_DST] = Memory(data_md_, dst);
  if (adds_bias_) {
    args[DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1] =
        Memory(factor_md_, bias);
  }
  Execute(fwd_, fwd_pd_.scratchpad_desc(), args);
}

void Broadcast::Multiply(
    const float* x, const float* factor, float* dst) const {
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC_0] = Memory(data_md_, x);
  args[DNNL_ARG_SRC_1] = Memory(factor_md_, factor);
  args[DNNL_ARG_DST] = Memory(data_md_, dst);
  Execute(mul_, mul_pd_.scratchpad_desc(), args);
}

void Broadcast::SumOf(const float* x, const float* y, float* sums) const {
  const float* summed = x;
  if (y) {
    float* product = static_cast<float*>(Scratch(kSrc, data_md_.get_size()));
    std::unordered_map<int, dnnl::memory> args;
    args[DNNL_ARG_SRC_0] = Memory(data_md_, x);
    args[DNNL_ARG_SRC_1] = Memory(data_md_, y);
    args[DNNL_ARG_DST] = Memory(data_md_, product);
    Execute(product_, product_pd_.scratchpad_desc(), args);
    summed = product;
  }
  // The sums as Caffe's layers take them, two matrix-vector products with a
  // vector of ones (over inner, then over outer): oneDNN 2.6 runs its
  // reduction primitive on these shapes with its reference code (a Scale
  // layer's backward pass of 64x64x32x32 took 97 ms on it, Caffe's 3.7 ms).
  const int ones = std::max(outer_, inner_);
  float* one = static_cast<float*>(Scratch(kWeights, sizeof(float) * ones));
  std::fill(one, one + ones, 1.f);
  float* partial =
      outer_ == 1
          ? sums
          : static_cast<float*>(Scratch(kDst, sizeof(float) * outer_ * dim_));
  caffe_cpu_gemv<float>(
      CblasNoTrans, outer_ * dim_, inner_, 1.f, summed, one, 0.f, partial);
  if (outer_ > 1) {
    caffe_cpu_gemv<float>(
        CblasTrans, outer_, dim_, 1.f, partial, one, 0.f, sums);
  }
}

}  // namespace onednn
}  // namespace caffe
