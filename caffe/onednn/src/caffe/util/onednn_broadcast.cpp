#include <cstring>
#include <unordered_map>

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
  // A factor of the blob's shape has no axes to sum over (and oneDNN no
  // reduction without one).
  if (outer > 1 || inner > 1) {
    sum_pd_ = dnnl::reduction::primitive_desc(
        dnnl::reduction::desc(
            dnnl::algorithm::reduction_sum, data_md_, factor_md_, 0.f, 0.f),
        Attr(), engine);
    sum_ = dnnl::reduction(sum_pd_);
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
  const bool reduces = outer_ > 1 || inner_ > 1;
  if (!reduces && !y) {
    std::memcpy(sums, x, sizeof(float) * dim_);
    return;
  }
  const float* summed = x;
  if (y) {
    float* product =
        reduces ? static_cast<float*>(Scratch(kSrc, data_md_.get_size()))
                : sums;
    std::unordered_map<int, dnnl::memory> args;
    args[DNNL_ARG_SRC_0] = Memory(data_md_, x);
    args[DNNL_ARG_SRC_1] = Memory(data_md_, y);
    args[DNNL_ARG_DST] = Memory(data_md_, product);
    Execute(product_, product_pd_.scratchpad_desc(), args);
    if (!reduces) return;
    summed = product;
  }
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = Memory(data_md_, summed);
  args[DNNL_ARG_DST] = Memory(factor_md_, sums);
  Execute(sum_, sum_pd_.scratchpad_desc(), args);
}

}  // namespace onednn
}  // namespace caffe
