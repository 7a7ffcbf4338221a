#include <vector>

#include "caffe/layers/onednn_batch_norm_layer.hpp"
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
  const onednn::Desc md = onednn::Plain(onednn::Dims{count}, onednn::Tag::a);
  const float slope = this->layer_param_.relu_param().negative_slope();
  // A pass reads a vector and writes one (the backward pass reads two).
  if (this->MakePrimitives(threads::BytesWork(4.0 * 2 * count), [&] {
        const dnnl::primitive_attr attr = onednn::Attr();
        // The gradient from the bottom's data, as Caffe's ReLU takes it.
        this->passes_.Make(
            dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_training,
                dnnl::algorithm::eltwise_relu, md, slope),
            dnnl::eltwise_backward::desc(
                dnnl::algorithm::eltwise_relu, md, md, slope),
            attr, md, md);
      })) {
    count_ = count;
  }
}

template <typename Dtype>
void OneDNNReLULayer<Dtype>::Forward_cpu(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  if (this->computed_by_ && this->computed_by_->computes_relu()) return;
  OneDNNPassesLayer<ReLULayer, Dtype, dnnl::eltwise_forward,
      dnnl::eltwise_backward>::Forward_cpu(bottom, top);
}

template <typename Dtype>
void OneDNNReLULayer<Dtype>::Backward_cpu(const vector<Blob<Dtype>*>& top,
    const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
  // The BatchNorm's backward pass, next, passes the top's diff where the top
  // is above 0.
  if (this->computed_by_ && this->computed_by_->computes_relu_gradient())
    return;
  OneDNNPassesLayer<ReLULayer, Dtype, dnnl::eltwise_forward,
      dnnl::eltwise_backward>::Backward_cpu(top, propagate_down, bottom);
}

template class OneDNNReLULayer<float>;

}  // namespace caffe
