#ifndef CAFFE_ONEDNN_DECONV_LAYER_HPP_
#define CAFFE_ONEDNN_DECONV_LAYER_HPP_

#include "caffe/layers/deconv_layer.hpp"
#include "caffe/layers/onednn_base_conv_layer.hpp"
#include "caffe/proto/caffe.pb.h"

namespace caffe {

/**
 * @brief Deconvolution on oneDNN: the forward pass with its bias, the
 * gradients of the data, of the weights and of the bias
 * (OneDNNBaseConvolutionLayer). The weights keep Caffe's layout,
 * [inputs, outputs / group, kh, kw].
 */
template <typename Dtype>
class OneDNNDeconvolutionLayer
    : public OneDNNBaseConvolutionLayer<DeconvolutionLayer,
          onednn::DeconvolutionPrimitives, Dtype> {
 public:
  explicit OneDNNDeconvolutionLayer(const LayerParameter& param)
      : OneDNNBaseConvolutionLayer<DeconvolutionLayer,
            onednn::DeconvolutionPrimitives, Dtype>(param) {}
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_DECONV_LAYER_HPP_
