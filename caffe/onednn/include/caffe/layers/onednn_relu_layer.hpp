#ifndef CAFFE_ONEDNN_RELU_LAYER_HPP_
#define CAFFE_ONEDNN_RELU_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/onednn_layer.hpp"
#include "caffe/layers/relu_layer.hpp"
#include "caffe/util/onednn_passes.hpp"

namespace caffe {

/**
 * @brief ReLU (with its negative_slope) on oneDNN, in place or not, on blobs of
 * any shape. Float only.
 */
template <typename Dtype>
class OneDNNReLULayer : public OneDNNLayer<ReLULayer, Dtype> {
  ONEDNN_LAYER_MEMBERS(OneDNNReLULayer, ReLULayer)

  int count_ = -1;  // the element count the primitives were made for, or -1
  onednn::Passes<dnnl::eltwise_forward, dnnl::eltwise_backward> passes_;
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_RELU_LAYER_HPP_
