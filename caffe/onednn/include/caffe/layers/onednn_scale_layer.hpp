#ifndef CAFFE_ONEDNN_SCALE_LAYER_HPP_
#define CAFFE_ONEDNN_SCALE_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/onednn_chain_layer.hpp"
#include "caffe/layers/onednn_layer.hpp"
#include "caffe/layers/scale_layer.hpp"
#include "caffe/util/onednn_broadcast.hpp"

namespace caffe {

/**
 * @brief Caffe's Scale layer on oneDNN: the product with the scale broadcast
 * over the axes around it (a parameter, or the second bottom) and the bias of
 * bias_term, one pass forward; the gradients of the bottom, of the scale and of
 * the bias. Float only.
 *
 * The bias is the Bias layer that ScaleLayer makes (the factory gives it the
 * Scale's engine): its parameter and its gradient are that layer's, the forward
 * pass adds it in the product's primitive. The scale's gradient is added to the
 * parameter's diff where Caffe's code adds it, and replaces it where Caffe's
 * replaces it.
 *
 * A Scale that follows a oneDNN BatchNorm in place may be computed by it
 * (ComputedBy, OneDNNBatchNormLayer::Compute): its passes do nothing
 * where the BatchNorm's computed both.
 */
template <typename Dtype>
class OneDNNScaleLayer : public OneDNNLayer<ScaleLayer, Dtype>,
                         public onednn::ComputedByBatchNorm<Dtype> {
  ONEDNN_LAYER_MEMBERS(OneDNNScaleLayer, ScaleLayer)

 public:
  // Puts the factor's gradient `sums` (one value per factor) into the diff of
  // `factor` (the parameter, or the second bottom) where Caffe's code puts it:
  // added to the parameter's, replaced for a factor of the bottom's shape
  // (`bottom_count` elements) or of several values over one outer slice, and
  // always for the second bottom's.
  void PutFactorDiff(const Dtype* sums, Blob<Dtype>* factor, int bottom_count);

 protected:
  virtual void Forward_cpu(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top);
  virtual void Backward_cpu(const vector<Blob<Dtype>*>& top,
      const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom);

 private:
  onednn::Broadcast broadcast_;
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_SCALE_LAYER_HPP_
