#ifndef CAFFE_ONEDNN_TANH_LAYER_HPP_
#define CAFFE_ONEDNN_TANH_LAYER_HPP_

#include "caffe/layers/onednn_elementwise_layer.hpp"
#include "caffe/layers/tanh_layer.hpp"

namespace caffe {

/**
 * @brief TanH on oneDNN (eltwise_tanh), its gradient from the top's data as
 * Caffe's TanHLayer takes it.
 */
template <typename Dtype>
class OneDNNTanHLayer : public OneDNNElementwiseLayer<TanHLayer, Dtype> {
 public:
  explicit OneDNNTanHLayer(const LayerParameter& param)
      : OneDNNElementwiseLayer<TanHLayer, Dtype>(
            param, dnnl::algorithm::eltwise_tanh_use_dst_for_bwd) {}
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_TANH_LAYER_HPP_
