#ifndef CAFFE_ONEDNN_ELTWISE_LAYER_HPP_
#define CAFFE_ONEDNN_ELTWISE_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/eltwise_layer.hpp"
#include "caffe/layers/onednn_layer.hpp"

namespace caffe {

/**
 * @brief Caffe's Eltwise layer on oneDNN: SUM (with its coefficients) as
 *        binary sums, PROD as binary products, forward and
 *        backward (the stable gradient from the other bottoms' product, or the
 *        top divided by the bottom). Float only.
 *
 * SUM's backward pass is Caffe's own (a copy of the top's diff, or its
 * multiple, into each bottom's); MAX, whose backward pass needs the index of
 * each maximum as Caffe's code records it, is left to Caffe's layer by the
 * factory.
 */
template <typename Dtype>
class OneDNNEltwiseLayer : public OneDNNLayer<EltwiseLayer, Dtype> {
  ONEDNN_LAYER_MEMBERS(OneDNNEltwiseLayer, EltwiseLayer)

  // dst = a * b, a / b, or a + b (with the factors of its attribute).
  void Binary(const dnnl::primitive& p, const dnnl::primitive_desc& pd,
      const Dtype* a, const Dtype* b, Dtype* dst) const;

  int count_ = -1;  // the element count the primitives were made for, or -1
  int bottoms_;
  dnnl::memory::desc md_;
  dnnl::binary::primitive_desc mul_pd_, div_pd_;
  dnnl::primitive mul_, div_;
  // SUM: add_[i - 1] adds bottom i (times its coefficient) to what is summed.
  std::vector<dnnl::binary::primitive_desc> add_pd_;
  std::vector<dnnl::primitive> add_;
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_ELTWISE_LAYER_HPP_
