/*
 * Computes the sigmoid and its gradient through one function_ object, which Reshape sizes by the
 * bottom's element count alone, whatever the blob's axes.
 */
#include <vector>

#include "caffe/layers/onednn_sigmoid_layer.hpp"

namespace caffe {

template <typename Dtype>
void OneDNNSigmoidLayer<Dtype>::Reshape(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  SigmoidLayer<Dtype>::Reshape(bottom, top);
  const int count = bottom[0]->count();
  this->MakePrimitives([&] { function_.Make(count); });
}

template <typename Dtype>
void OneDNNSigmoidLayer<Dtype>::ForwardOneDNN(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  function_.Forward(bottom[0]->cpu_data(), top[0]->mutable_cpu_data());
}

template <typename Dtype>
void OneDNNSigmoidLayer<Dtype>::BackwardOneDNN(const vector<Blob<Dtype>*>& top,
    const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  // The gradient y * (1 - y) needs only the top's data (y = 0.5 gives a factor of 0.25), so a
  // bottom overwritten in place does no harm.
  function_.Backward(
      top[0]->cpu_data(), top[0]->cpu_diff(), bottom[0]->mutable_cpu_diff());
}

template class OneDNNSigmoidLayer<float>;

}  // namespace caffe
