#ifndef CAFFE_ONEDNN_ELEMENTWISE_LAYER_HPP_
#define CAFFE_ONEDNN_ELEMENTWISE_LAYER_HPP_

#include <vector>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/onednn_layer.hpp"
#include "caffe/util/onednn_elementwise.hpp"
#include "caffe/util/threads.hpp"

namespace caffe {

/**
 * @brief Caffe's layer `CaffeLayer` of one elementwise function whose gradient
 * comes from the top's data (Sigmoid, TanH) on oneDNN's eltwise `algorithm`, in
 * place or not, on blobs of any shape. Float only.
 */
template <template <typename> class CaffeLayer, typename Dtype>
class OneDNNElementwiseLayer : public OneDNNLayer<CaffeLayer, Dtype> {
 public:
  OneDNNElementwiseLayer(const LayerParameter& param, dnnl::algorithm algorithm)
      : OneDNNLayer<CaffeLayer, Dtype>(param), function_(algorithm) {}
  virtual void Reshape(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
    CaffeLayer<Dtype>::Reshape(bottom, top);
    const int count = bottom[0]->count();
    // Each pass reads one blob and writes one (the backward pass reads two).
    this->MakePrimitives(threads::BytesWork(3.0 * sizeof(float) * count),
        [&] { function_.Make(count); });
  }

 protected:
  virtual void ForwardOneDNN(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
    function_.Forward(bottom[0]->cpu_data(), top[0]->mutable_cpu_data());
  }
  virtual void BackwardOneDNN(const vector<Blob<Dtype>*>& top,
      const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
    if (!propagate_down[0]) return;
    function_.Backward(
        top[0]->cpu_data(), top[0]->cpu_diff(), bottom[0]->mutable_cpu_diff());
  }

 private:
  onednn::Elementwise function_;
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_ELEMENTWISE_LAYER_HPP_
