#ifndef CAFFE_ONEDNN_SIGMOID_LAYER_HPP_
#define CAFFE_ONEDNN_SIGMOID_LAYER_HPP_

#include "caffe/layers/onednn_elementwise_layer.hpp"
#include "caffe/layers/sigmoid_layer.hpp"

namespace caffe {

/**
 * @brief Sigmoid on oneDNN (eltwise_logistic), its gradient from the top's data
 * as Caffe's SigmoidLayer takes it.
 */
template <typename Dtype>
class OneDNNSigmoidLayer : public OneDNNElementwiseLayer<SigmoidLayer, Dtype> {
 public:
  explicit OneDNNSigmoidLayer(const LayerParameter& param)
      : OneDNNElementwiseLayer<SigmoidLayer, Dtype>(
            param, dnnl::algorithm::eltwise_logistic_use_dst_for_bwd) {}
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_SIGMOID_LAYER_HPP_
