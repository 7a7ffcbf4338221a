#ifndef CAFFE_ONEDNN_RELU_LAYER_HPP_
#define CAFFE_ONEDNN_RELU_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/onednn_layer.hpp"
#include "caffe/layers/relu_layer.hpp"

namespace caffe {

/**
 * @brief ReLU (with its negative_slope) on oneDNN, in place or not, on blobs of
 * any shape. Float only.
 */
template <typename Dtype>
class OneDNNReLULayer : public OneDNNLayer<ReLULayer, Dtype> {
 public:
  explicit OneDNNReLULayer(const LayerParameter& param)
      : OneDNNLayer<ReLULayer, Dtype>(param), count_(-1) {}
  virtual void Reshape(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top);

 protected:
  virtual void ForwardOneDNN(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top);
  virtual void BackwardOneDNN(const vector<Blob<Dtype>*>& top,
      const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom);

 private:
  int count_;  // the element count the primitives were made for, or -1
  dnnl::memory::desc md_;
  dnnl::eltwise_forward::primitive_desc fwd_pd_;
  dnnl::eltwise_backward::primitive_desc bwd_pd_;
  dnnl::primitive fwd_, bwd_;
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_RELU_LAYER_HPP_
