#ifndef CAFFE_ONEDNN_LRN_LAYER_HPP_
#define CAFFE_ONEDNN_LRN_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/lrn_layer.hpp"
#include "caffe/layers/onednn_passes_layer.hpp"

namespace caffe {

/**
 * @brief Local response normalisation on oneDNN, across channels and within a
 * channel, forward and backward. Float only.
 *
 * Across channels, Caffe computes x / (k + alpha / n * sum x^2)^beta over the n
 * channels centred on x, and so does oneDNN's lrn_across_channels. Within a
 * channel, Caffe's average pooling of the squares (padded by (n - 1) / 2, so
 * its divisor is always n^2) followed by a power layer of shift 1 computes x /
 * (1 + alpha / n^2 * sum x^2)^beta over the n x n window of zero-padded
 * squares, which is oneDNN's lrn_within_channel with k = 1: Caffe's `k` takes
 * no part in it.
 */
template <typename Dtype>
class OneDNNLRNLayer : public OneDNNPassesLayer<LRNLayer, Dtype,
                           dnnl::lrn_forward, dnnl::lrn_backward> {
  ONEDNN_PASSES_LAYER_MEMBERS(
      OneDNNLRNLayer, LRNLayer, dnnl::lrn_forward, dnnl::lrn_backward)

  dnnl::memory::dims dims_;  // the shape the primitives were made for, if any
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_LRN_LAYER_HPP_
