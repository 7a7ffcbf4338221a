#include <vector>

#include "caffe/layers/onednn_relu_layer.hpp"
#include "caffe/util/onednn.hpp"

namespace caffe {

template <typename Dtype>
void OneDNNReLULayer<Dtype>::Reshape(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  ReLULayer<Dtype>::Reshape(bottom, top);
  const int count = bottom[0]->count();
  if (count == count_) return;
  count_ = -1;
  // An elementwise function: the blob as one dense vector, whatever its shape.
  md_ = onednn::Plain(onednn::Dims{count}, onednn::Tag::a);
  const float slope = this->layer_param_.relu_param().negative_slope();
  // A pass reads a vector and writes one (the backward pass reads two).
  if (this->MakePrimitives(threads::BytesWork(4.0 * 2 * count), [&] {
        const dnnl::primitive_attr attr = onednn::Attr();
        dnnl::eltwise_forward::desc fwd(dnnl::prop_kind::forward_training,
            dnnl::algorithm::eltwise_relu, md_, slope);
        fwd_pd_ =
            dnnl::eltwise_forward::primitive_desc(fwd, attr, onednn::Engine());
        // The gradient from the bottom's data, as Caffe's ReLU takes it.
        dnnl::eltwise_backward::desc bwd(
            dnnl::algorithm::eltwise_relu, md_, md_, slope);
        bwd_pd_ = dnnl::eltwise_backward::primitive_desc(
            bwd, attr, onednn::Engine(), fwd_pd_);
        fwd_ = dnnl::eltwise_forward(fwd_pd_);
        bwd_ = dnnl::eltwise_backward(bwd_pd_);
      })) {
    count_ = count;
  }
}

template <typename Dtype>
void OneDNNReLULayer<Dtype>::ForwardOneDNN(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = dnnl::memory(
      md_, onednn::Engine(), const_cast<Dtype*>(bottom[0]->cpu_data()));
  args[DNNL_ARG_DST] =
      dnnl::memory(md_, onednn::Engine(), top[0]->mutable_cpu_data());
  onednn::Execute(fwd_, fwd_pd_.scratchpad_desc(), args);
}

template <typename Dtype>
void OneDNNReLULayer<Dtype>::BackwardOneDNN(const vector<Blob<Dtype>*>& top,
    const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = dnnl::memory(
      md_, onednn::Engine(), const_cast<Dtype*>(bottom[0]->cpu_data()));
  args[DNNL_ARG_DIFF_DST] = dnnl::memory(
      md_, onednn::Engine(), const_cast<Dtype*>(top[0]->cpu_diff()));
  args[DNNL_ARG_DIFF_SRC] =
      dnnl::memory(md_, onednn::Engine(), bottom[0]->mutable_cpu_diff());
  onednn::Execute(bwd_, bwd_pd_.scratchpad_desc(), args);
}

template class OneDNNReLULayer<float>;

}  // namespace caffe
