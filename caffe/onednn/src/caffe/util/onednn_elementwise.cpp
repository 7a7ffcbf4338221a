/*
 * Runs one element-wise function and its gradient over flat float arrays with oneDNN: Make builds
 * both primitives for a length, and Forward and Backward then wrap the caller's buffers and
 * execute them, so Make must come first.
 */
#include <unordered_map>

#include "caffe/util/onednn.hpp"
#include "caffe/util/onednn_elementwise.hpp"

namespace caffe {
namespace onednn {

void Elementwise::Make(int count) {
  if (count == count_) return;
  // Stays -1 if oneDNN throws below, so a later call with the former count rebuilds instead of
  // returning early with half-replaced primitives.
  count_ = -1;
  md_ = Plain(Dims{count}, Tag::a);
  const dnnl::primitive_attr attr = Attr();
  dnnl::eltwise_forward::desc fwd(
      dnnl::prop_kind::forward_training, algorithm_, md_, 0.f, 0.f);
  fwd_pd_ = dnnl::eltwise_forward::primitive_desc(fwd, attr, Engine());
  // The *_use_dst_for_bwd algorithms: the backward pass's data is the result.
  dnnl::eltwise_backward::desc bwd(algorithm_, md_, md_, 0.f, 0.f);
  // oneDNN needs the forward descriptor as a hint here, so fwd_pd_ must be created first.
  bwd_pd_ =
      dnnl::eltwise_backward::primitive_desc(bwd, attr, Engine(), fwd_pd_);
  fwd_ = dnnl::eltwise_forward(fwd_pd_);
  bwd_ = dnnl::eltwise_backward(bwd_pd_);
  count_ = count;
}

void Elementwise::Forward(const float* x, float* y) const {
  std::unordered_map<int, dnnl::memory> args;
  // The memory object uses the caller's buffer without a copy, and its constructor takes only a
  // non-const pointer.
  args[DNNL_ARG_SRC] = dnnl::memory(md_, Engine(), const_cast<float*>(x));
  args[DNNL_ARG_DST] = dnnl::memory(md_, Engine(), y);
  Execute(fwd_, fwd_pd_.scratchpad_desc(), args);
}

void Elementwise::Backward(const float* y, const float* dy, float* dx) const {
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_DST] = dnnl::memory(md_, Engine(), const_cast<float*>(y));
  args[DNNL_ARG_DIFF_DST] = dnnl::memory(md_, Engine(), const_cast<float*>(dy));
  args[DNNL_ARG_DIFF_SRC] = dnnl::memory(md_, Engine(), dx);
  Execute(bwd_, bwd_pd_.scratchpad_desc(), args);
}

}  // namespace onednn
}  // namespace caffe
