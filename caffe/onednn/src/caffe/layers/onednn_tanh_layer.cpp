/*
 * Computes the hyperbolic tangent and its gradient through function_, which must be made in
 * Reshape for the current element count before either pass uses it.
 */
#include <vector>

#include "caffe/layers/onednn_tanh_layer.hpp"

namespace caffe {

template <typename Dtype>
void OneDNNTanHLayer<Dtype>::Reshape(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  TanHLayer<Dtype>::Reshape(bottom, top);
  const int count = bottom[0]->count();
  this->MakePrimitives([&] { function_.Make(count); });
}

template <typename Dtype>
void OneDNNTanHLayer<Dtype>::ForwardOneDNN(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  function_.Forward(bottom[0]->cpu_data(), top[0]->mutable_cpu_data());
}

template <typename Dtype>
void OneDNNTanHLayer<Dtype>::BackwardOneDNN(const vector<Blob<Dtype>*>& top,
    const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  // With y the top's data, the gradient is 1 - y * y (0.75 at y = 0.5), so the bottom's data is
  // not needed.
  function_.Backward(
      top[0]->cpu_data(), top[0]->cpu_diff(), bottom[0]->mutable_cpu_diff());
}

template class OneDNNTanHLayer<float>;

}  // namespace caffe
