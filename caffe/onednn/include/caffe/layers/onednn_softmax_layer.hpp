#ifndef CAFFE_ONEDNN_SOFTMAX_LAYER_HPP_
#define CAFFE_ONEDNN_SOFTMAX_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/onednn_layer.hpp"
#include "caffe/layers/softmax_layer.hpp"

namespace caffe {

/**
 * @brief Softmax along softmax_param's axis on oneDNN, forward and backward
 *        (the gradient from the top's data, as Caffe's takes it), in place or
 *        not, where every axis after the softmax axis has one element (a
 *        classifier's scores, N x C or N x C x 1 x 1). Float only.
 *
 * The blob is seen as (outer, axis, inner): the axes before the softmax axis,
 * the axis, the axes after it. oneDNN 2.6 computes a softmax over its
 * innermost dimension with its JIT kernels (64 x 1000 on one core: 0.04 /
 * 0.02 ms forward / backward, Caffe's 1.0 / 0.2 ms), over any other with its
 * reference code (8 x 21 x 64 x 64 over the channels: 76 ms forward, Caffe's
 * 3.7 ms); reordered into a layout whose innermost dimension is the axis, and
 * back, it was still slower than Caffe's code (6.6 ms): where the axis has
 * inner elements, Caffe's code computes the layer.
 */
template <typename Dtype>
class OneDNNSoftmaxLayer : public OneDNNLayer<SoftmaxLayer, Dtype> {
  ONEDNN_LAYER_MEMBERS(OneDNNSoftmaxLayer, SoftmaxLayer)

  dnnl::memory::dims dims_;  // the shape the primitives were made for, if any
  dnnl::memory::desc md_;
  dnnl::softmax_forward::primitive_desc fwd_pd_;
  dnnl::softmax_backward::primitive_desc bwd_pd_;
  dnnl::primitive fwd_, bwd_;
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_SOFTMAX_LAYER_HPP_
