#ifndef CAFFE_ONEDNN_POOLING_LAYER_HPP_
#define CAFFE_ONEDNN_POOLING_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/onednn_passes_layer.hpp"
#include "caffe/layers/pooling_layer.hpp"

namespace caffe {

// Why oneDNN cannot compute a pooling with these parameters and this many tops,
// or NULL.
const char* OneDNNPoolingRefusal(const PoolingParameter& param, int tops);

/**
 * @brief Max and average pooling on oneDNN, with Caffe's output size (its
 * rounding mode, and the last window kept inside the padded image).
 *
 * Float only, one top: max pooling's mask top and stochastic pooling are
 * Caffe's (OneDNNPoolingRefusal; the factory gives them Caffe's own layer).
 * Average pooling divides as Caffe does: by the window clipped to the padded
 * image. Where the window's far edge leaves the padded image of a padded
 * average pooling, or a window would hold no pixel of the image, oneDNN has no
 * matching mode, and PoolingLayer's code computes the layer (with a log line).
 */
template <typename Dtype>
class OneDNNPoolingLayer : public OneDNNPassesLayer<PoolingLayer, Dtype,
                               dnnl::pooling_forward, dnnl::pooling_backward> {
  ONEDNN_PASSES_LAYER_MEMBERS(OneDNNPoolingLayer, PoolingLayer,
      dnnl::pooling_forward, dnnl::pooling_backward)

  dnnl::memory::dims
      src_dims_;  // the shape the primitives were made for, if any
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_POOLING_LAYER_HPP_
