#ifndef CAFFE_UTIL_ONEDNN_PASSES_HPP_
#define CAFFE_UTIL_ONEDNN_PASSES_HPP_

#include <cstddef>
#include <unordered_map>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/common.hpp"
#include "caffe/syncedmem.hpp"
#include "caffe/util/onednn.hpp"

namespace caffe {
namespace onednn {

// The two passes of one of oneDNN's operations whose backward primitive is
// made with the forward one as its hint (Fwd, Bwd: dnnl::lrn_forward and
// dnnl::lrn_backward, ...): the primitives, the workspace that the forward
// pass fills for the backward one where the operation has one (max pooling,
// LRN), and their execution between a layer's blobs, which keep Caffe's layout:
// an argument that a primitive wants in another layout is reordered into a
// scratch slot (kSrc, kDst, kDiffSrc), and a result back into its blob.
template <typename Fwd, typename Bwd>
class Passes {
 public:
  typedef std::unordered_map<int, dnnl::memory> Args;

  // Makes both primitives for a bottom and a top in Caffe's layouts `bottom`
  // and `top` (their descriptors `fwd` and `bwd` may name other layouts). The
  // forward one trains (forward_training) in either phase: a net may run
  // backward in its TEST phase too (force_backward).
  void Make(const typename Fwd::desc& fwd, const typename Bwd::desc& bwd,
      const dnnl::primitive_attr& attr, const Desc& bottom, const Desc& top) {
    fwd_pd_ = typename Fwd::primitive_desc(fwd, attr, Engine());
    bwd_pd_ = typename Bwd::primitive_desc(bwd, attr, Engine(), fwd_pd_);
    fwd_ = Fwd(fwd_pd_);
    bwd_ = Bwd(bwd_pd_);
    bottom_ = bottom;
    top_ = top;
    const std::size_t workspace = fwd_pd_.workspace_desc().get_size();
    workspace_.reset(workspace ? new SyncedMemory(workspace) : NULL);
  }
  const typename Fwd::primitive_desc& forward() const { return fwd_pd_; }
  const typename Bwd::primitive_desc& backward() const { return bwd_pd_; }

  // The bottom's data in the layout that the forward primitive reads.
  dnnl::memory Bottom(const void* data) const {
    return Input(fwd_pd_.src_desc(), bottom_, data, kSrc);
  }
  // The top's data `top` from the bottom's `src`; `args` holds the
  // operation's other arguments (a batch normalisation's statistics).
  void Forward(const dnnl::memory& src, void* top, Args args = Args()) const {
    args[DNNL_ARG_SRC] = src;
    const dnnl::memory dst = OutputBuffer(fwd_pd_.dst_desc(), top_, top, kDst);
    args[DNNL_ARG_DST] = dst;
    Run(fwd_, fwd_pd_.scratchpad_desc(), fwd_pd_.workspace_desc(), &args);
    Output(dst, top_, top, false);
  }
  void Forward(const void* bottom, void* top, Args args = Args()) const {
    Forward(Bottom(bottom), top, args);
  }
  // The bottom's diff `bottom_diff` from the top's `top_diff`, and from the
  // data that the backward primitive reads: the bottom's `bottom` (ReLU,
  // LRN), the top's `top` (the functions whose gradient comes from their
  // result), or neither (max pooling reads the positions of the maxima in the
  // workspace). No primitive reads both, so the top's data may take the
  // bottom's scratch slot.
  void Backward(const void* bottom, const void* top, const void* top_diff,
      void* bottom_diff) const {
    Args args;
    const Desc dst = bwd_pd_.query_md(dnnl::query::exec_arg_md, DNNL_ARG_DST);
    if (dst) args[DNNL_ARG_DST] = Input(dst, top_, top, kSrc);
    const Desc src = bwd_pd_.query_md(dnnl::query::exec_arg_md, DNNL_ARG_SRC);
    Backward(src ? Input(src, bottom_, bottom, kSrc) : dnnl::memory(), top_diff,
        bottom_diff, args);
  }
  // The same from the bottom's data `src` in the forward primitive's layout,
  // or an empty memory where the backward primitive reads none.
  void Backward(const dnnl::memory& src, const void* top_diff,
      void* bottom_diff, Args args = Args()) const {
    if (src) args[DNNL_ARG_SRC] = src;
    args[DNNL_ARG_DIFF_DST] =
        Input(bwd_pd_.diff_dst_desc(), top_, top_diff, kDst);
    const dnnl::memory diff_src =
        OutputBuffer(bwd_pd_.diff_src_desc(), bottom_, bottom_diff, kDiffSrc);
    args[DNNL_ARG_DIFF_SRC] = diff_src;
    Run(bwd_, bwd_pd_.scratchpad_desc(), bwd_pd_.workspace_desc(), &args);
    Output(diff_src, bottom_, bottom_diff, false);
  }

 private:
  void Run(const dnnl::primitive& p, const Desc& scratchpad,
      const Desc& workspace, Args* args) const {
    if (workspace_) {
      (*args)[DNNL_ARG_WORKSPACE] =
          dnnl::memory(workspace, Engine(), workspace_->mutable_cpu_data());
    }
    Execute(p, scratchpad, *args);
  }

  typename Fwd::primitive_desc fwd_pd_;
  typename Bwd::primitive_desc bwd_pd_;
  dnnl::primitive fwd_, bwd_;
  Desc bottom_, top_;  // the blobs' layouts (Caffe's)
  shared_ptr<SyncedMemory> workspace_;
};

}  // namespace onednn
}  // namespace caffe

#endif  // CAFFE_UTIL_ONEDNN_PASSES_HPP_
