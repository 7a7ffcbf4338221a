#ifndef CAFFE_ONEDNN_SIGMOID_LAYER_HPP_
#define CAFFE_ONEDNN_SIGMOID_LAYER_HPP_

#include <vector>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/onednn_layer.hpp"
#include "caffe/layers/sigmoid_layer.hpp"
#include "caffe/util/onednn_elementwise.hpp"

namespace caffe {

/**
 * @brief Sigmoid on oneDNN (eltwise_logistic), in place or not, on blobs of any
 * shape; its gradient from the top's data, as Caffe's SigmoidLayer takes it.
 * Float only.
 */
template <typename Dtype>
class OneDNNSigmoidLayer : public OneDNNLayer<SigmoidLayer, Dtype> {
 public:
  explicit OneDNNSigmoidLayer(const LayerParameter& param)
      : OneDNNLayer<SigmoidLayer, Dtype>(param),
        function_(dnnl::algorithm::eltwise_logistic_use_dst_for_bwd) {}
  virtual void Reshape(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top);

 protected:
  virtual void ForwardOneDNN(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top);
  virtual void BackwardOneDNN(const vector<Blob<Dtype>*>& top,
      const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom);

 private:
  onednn::Elementwise function_;
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_SIGMOID_LAYER_HPP_
