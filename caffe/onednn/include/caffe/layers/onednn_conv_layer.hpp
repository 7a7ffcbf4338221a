#ifndef CAFFE_ONEDNN_CONV_LAYER_HPP_
#define CAFFE_ONEDNN_CONV_LAYER_HPP_

#include "caffe/layers/conv_layer.hpp"
#include "caffe/layers/onednn_base_conv_layer.hpp"
#include "caffe/proto/caffe.pb.h"

namespace caffe {

/**
 * @brief Convolution on oneDNN: the forward pass with its bias, the gradients
 * of the data, of the weights and of the bias (OneDNNBaseConvolutionLayer).
 * The weights keep Caffe's layout, OIHW.
 */
template <typename Dtype>
class OneDNNConvolutionLayer
    : public OneDNNBaseConvolutionLayer<ConvolutionLayer,
          onednn::ConvolutionPrimitives, Dtype> {
 public:
  explicit OneDNNConvolutionLayer(const LayerParameter& param)
      : OneDNNBaseConvolutionLayer<ConvolutionLayer,
            onednn::ConvolutionPrimitives, Dtype>(param) {}
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_CONV_LAYER_HPP_
