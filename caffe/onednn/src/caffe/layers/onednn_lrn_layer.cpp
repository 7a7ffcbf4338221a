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
  if (!this->MakePrimitives([&] {
        const dnnl::primitive_attr attr = onednn::Attr();
        // Training in either phase: a net may run backward in its TEST phase
        // too (force_backward), and the backward pass needs the forward's
        // workspace.
        dnnl::lrn_forward::desc fwd(dnnl::prop_kind::forward_training,
            algorithm, md_, param.local_size(), param.alpha(), param.beta(), k);
        fwd_pd_ =
            dnnl::lrn_forward::primitive_desc(fwd, attr, onednn::Engine());
        dnnl::lrn_backward::desc bwd(algorithm, md_, md_, param.local_size(),
            param.alpha(), param.beta(), k);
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
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = dnnl::memory(
      md_, onednn::Engine(), const_cast<Dtype*>(bottom[0]->cpu_data()));
  args[DNNL_ARG_DST] =
      dnnl::memory(md_, onednn::Engine(), top[0]->mutable_cpu_data());
  if (workspace_) {
    args[DNNL_ARG_WORKSPACE] = dnnl::memory(fwd_pd_.workspace_desc(),
        onednn::Engine(), workspace_->mutable_cpu_data());
  }
  onednn::Execute(fwd_, fwd_pd_.scratchpad_desc(), args);
}

template <typename Dtype>
void OneDNNLRNLayer<Dtype>::BackwardOneDNN(const vector<Blob<Dtype>*>& top,
    const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = dnnl::memory(
      md_, onednn::Engine(), const_cast<Dtype*>(bottom[0]->cpu_data()));
  args[DNNL_ARG_DIFF_DST] = dnnl::memory(
      md_, onednn::Engine(), const_cast<Dtype*>(top[0]->cpu_diff()));
  args[DNNL_ARG_DIFF_SRC] =
      dnnl::memory(md_, onednn::Engine(), bottom[0]->mutable_cpu_diff());
  if (workspace_) {
    args[DNNL_ARG_WORKSPACE] = dnnl::memory(bwd_pd_.workspace_desc(),
        onednn::Engine(), workspace_->mutable_cpu_data());
  }
  onednn::Execute(bwd_, bwd_pd_.scratchpad_desc(), args);
}

template class OneDNNLRNLayer<float>;

}  // namespace caffe
