#ifndef CAFFE_ONEDNN_RELU_LAYER_HPP_
#define CAFFE_ONEDNN_RELU_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/onednn_chain_layer.hpp"
#include "caffe/layers/onednn_passes_layer.hpp"
#include "caffe/layers/relu_layer.hpp"

namespace caffe {

/**
 * @brief ReLU (with its negative_slope) on oneDNN, in place or not, on blobs of
 * any shape. Float only.
 *
 * A ReLU in place after a oneDNN BatchNorm (and its Scale) may be computed by
 * the BatchNorm (ComputedBy, OneDNNBatchNormLayer::Compute): its passes do
 * nothing where the BatchNorm's computed it.
 */
template <typename Dtype>
class OneDNNReLULayer : public OneDNNPassesLayer<ReLULayer, Dtype,
                            dnnl::eltwise_forward, dnnl::eltwise_backward>,
                        public onednn::ComputedByBatchNorm<Dtype> {
  ONEDNN_PASSES_LAYER_MEMBERS(
      OneDNNReLULayer, ReLULayer, dnnl::eltwise_forward, dnnl::eltwise_backward)

 protected:
  virtual void Forward_cpu(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top);
  virtual void Backward_cpu(const vector<Blob<Dtype>*>& top,
      const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom);

 private:
  int count_ = -1;  // the element count the primitives were made for, or -1
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_RELU_LAYER_HPP_
