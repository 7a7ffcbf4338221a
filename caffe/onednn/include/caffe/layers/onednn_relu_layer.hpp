#ifndef CAFFE_ONEDNN_RELU_LAYER_HPP_
#define CAFFE_ONEDNN_RELU_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/onednn_passes_layer.hpp"
#include "caffe/layers/relu_layer.hpp"

namespace caffe {

/**
 * @brief ReLU (with its negative_slope) on oneDNN, in place or not, on blobs of
 * any shape. Float only.
 */
template <typename Dtype>
class OneDNNReLULayer : public OneDNNPassesLayer<ReLULayer, Dtype,
                            dnnl::eltwise_forward, dnnl::eltwise_backward> {
  ONEDNN_PASSES_LAYER_MEMBERS(
      OneDNNReLULayer, ReLULayer, dnnl::eltwise_forward, dnnl::eltwise_backward)

  int count_ = -1;  // the element count the primitives were made for, or -1
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_RELU_LAYER_HPP_
