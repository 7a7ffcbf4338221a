#include <vector>

#include "caffe/layers/onednn_lrn_layer.hpp"
#include "caffe/util/onednn.hpp"

namespace caffe {

using onednn::Dims;

template <typename Dtype>
void OneDNNLRNLayer<Dtype>::Reshape(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  LRNLayer<Dtype>::Reshape(bottom, top);
  const Dims dims = {bottom[0]->shape(0), bottom[0]->shape(1),
      bottom[0]->shape(2), bottom[0]->shape(3)};
  if (dims == dims_) return;
  dims_.clear();
  const LRNParameter& param = this->layer_param_.lrn_param();
  const bool across =
      param.norm_region() == LRNParameter_NormRegion_ACROSS_CHANNELS;
  const dnnl::algorithm algorithm = across
                                        ? dnnl::algorithm::lrn_across_channels
                                        : dnnl::algorithm::lrn_within_channel;
  const float k = across ? param.k() : 1.f;
  md_ = onednn::Plain(dims, onednn::Tag::nchw);
  // oneDNN 2.6 computes LRN in Caffe's layout (NCHW) with its reference code
  // (a backward pass of 64x64x32x32 took 326 ms, Caffe's 41 ms), in NHWC with
  // its JIT kernels: the layer reorders its arguments into NHWC and back. But
  // for a window of one channel, whose JIT backward kernel crashes oneDNN 2.6
  // when it is made (a segfault in dnnl_primitive_create): the reference code
  // in Caffe's layout computes that one.
  const bool one_channel = across && param.local_size() == 1;
  work_md_ =
      onednn::Plain(dims, one_channel ? onednn::Tag::nchw : onednn::Tag::nhwc);
  // The backward pass, the larger, reads the bottom, the top's diff and the
  // forward's workspace and writes the bottom's diff; memory bounds it (one
  // core: AlexNet's norm1, 8x96x55x55, 3.5 ms in NHWC, 3.7 ms estimated).
  const double work =
      threads::BytesWork(4.0 * sizeof(float) * bottom[0]->count());
  if (!this->MakePrimitives(work, [&] {
        const dnnl::primitive_attr attr = onednn::Attr();
        // Training in either phase: a net may run backward in its TEST phase
        // too (force_backward), and the backward pass needs the forward's
        // workspace.
        dnnl::lrn_forward::desc fwd(dnnl::prop_kind::forward_training,
            algorithm, work_md_, param.local_size(), param.alpha(),
            param.beta(), k);
        fwd_pd_ =
            dnnl::lrn_forward::primitive_desc(fwd, attr, onednn::Engine());
        dnnl::lrn_backward::desc bwd(algorithm, work_md_, work_md_,
            param.local_size(), param.alpha(), param.beta(), k);
        bwd_pd_ = dnnl::lrn_backward::primitive_desc(
            bwd, attr, onednn::Engine(), fwd_pd_);
        fwd_ = dnnl::lrn_forward(fwd_pd_);
        bwd_ = dnnl::lrn_backward(bwd_pd_);
      })) {
    return;
  }
  const std::size_t workspace = fwd_pd_.workspace_desc().get_size();
  workspace_.reset(workspace ? new SyncedMemory(workspace) : NULL);
  dims_ = dims;
}

template <typename Dtype>
void OneDNNLRNLayer<Dtype>::ForwardOneDNN(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  Dtype* top_data = top[0]->mutable_cpu_data();
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] =
      onednn::Input(work_md_, md_, bottom[0]->cpu_data(), onednn::kSrc);
  const dnnl::memory dst =
      onednn::OutputBuffer(work_md_, md_, top_data, onednn::kDst);
  args[DNNL_ARG_DST] = dst;
  if (workspace_) {
    args[DNNL_ARG_WORKSPACE] = dnnl::memory(fwd_pd_.workspace_desc(),
        onednn::Engine(), workspace_->mutable_cpu_data());
  }
  onednn::Execute(fwd_, fwd_pd_.scratchpad_desc(), args);
  onednn::Output(dst, md_, top_data, false);
}

template <typename Dtype>
void OneDNNLRNLayer<Dtype>::BackwardOneDNN(const vector<Blob<Dtype>*>& top,
    const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] =
      onednn::Input(work_md_, md_, bottom[0]->cpu_data(), onednn::kSrc);
  args[DNNL_ARG_DIFF_DST] =
      onednn::Input(work_md_, md_, top[0]->cpu_diff(), onednn::kDst);
  const dnnl::memory diff_src =
      onednn::OutputBuffer(work_md_, md_, bottom_diff, onednn::kDiffSrc);
  args[DNNL_ARG_DIFF_SRC] = diff_src;
  if (workspace_) {
    args[DNNL_ARG_WORKSPACE] = dnnl::memory(bwd_pd_.workspace_desc(),
        onednn::Engine(), workspace_->mutable_cpu_data());
  }
  onednn::Execute(bwd_, bwd_pd_.scratchpad_desc(), args);
  onednn::Output(diff_src, md_, bottom_diff, false);
}

template class OneDNNLRNLayer<float>;

}  // namespace caffe
