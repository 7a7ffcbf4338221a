#include <vector>

#include "caffe/layers/onednn_bias_layer.hpp"
#include "caffe/util/math_functions.hpp"
#include "caffe/util/onednn.hpp"

namespace caffe {

template <typename Dtype>
void OneDNNBiasLayer<Dtype>::Reshape(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  BiasLayer<Dtype>::Reshape(bottom, top);
  // The bias's place in the bottom, as BiasLayer::Reshape (which checked it)
  // finds it.
  const Blob<Dtype>* bias =
      bottom.size() > 1 ? bottom[1] : this->blobs_[0].get();
  const int axis = bias->num_axes() == 0
                       ? 0
                       : bottom[0]->CanonicalAxisIndex(
                             this->layer_param_.bias_param().axis());
  // The forward pass reads the blob and writes it; the gradient's sums read
  // the top's diff alone.
  const double work =
      threads::BytesWork(2.0 * sizeof(float) * bottom[0]->count());
  if (!this->MakePrimitives(work, [&] {
        broadcast_.Make(bottom[0]->count(0, axis), bias->count(),
            bottom[0]->count(axis + bias->num_axes()), false, false);
      })) {
    broadcast_.Clear();
  }
}

template <typename Dtype>
void OneDNNBiasLayer<Dtype>::ForwardOneDNN(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  const Blob<Dtype>* bias =
      bottom.size() > 1 ? bottom[1] : this->blobs_[0].get();
  broadcast_.Forward(bottom[0]->cpu_data(), bias->cpu_data(), NULL,
      top[0]->mutable_cpu_data());
}

template <typename Dtype>
void OneDNNBiasLayer<Dtype>::BackwardOneDNN(const vector<Blob<Dtype>*>& top,
    const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
  if (propagate_down[0] && bottom[0] != top[0]) {
    caffe_copy(
        bottom[0]->count(), top[0]->cpu_diff(), bottom[0]->mutable_cpu_diff());
  }
  const bool bias_param = bottom.size() == 1;
  if ((!bias_param && propagate_down[1]) ||
      (bias_param && this->param_propagate_down_[0])) {
    Blob<Dtype>* bias = bias_param ? this->blobs_[0].get() : bottom[1];
    float* sums = static_cast<float*>(
        onednn::Scratch(onednn::kDiffBias, sizeof(float) * bias->count()));
    broadcast_.SumOf(top[0]->cpu_diff(), NULL, sums);
    // Added to the parameter's diff, as Caffe's code does; the second bottom's
    // diff is replaced.
    if (bias_param) {
      caffe_axpy(bias->count(), Dtype(1), sums, bias->mutable_cpu_diff());
    } else {
      caffe_copy(bias->count(), sums, bias->mutable_cpu_diff());
    }
  }
}

template class OneDNNBiasLayer<float>;

}  // namespace caffe
