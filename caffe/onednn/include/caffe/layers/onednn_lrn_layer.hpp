#ifndef CAFFE_ONEDNN_LRN_LAYER_HPP_
#define CAFFE_ONEDNN_LRN_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"
#include "caffe/syncedmem.hpp"

#include "caffe/layers/lrn_layer.hpp"
#include "caffe/layers/onednn_layer.hpp"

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
class OneDNNLRNLayer : public OneDNNLayer<LRNLayer, Dtype> {
 public:
  explicit OneDNNLRNLayer(const LayerParameter& param)
      : OneDNNLayer<LRNLayer, Dtype>(param) {}
  virtual void Reshape(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top);

 protected:
  virtual void ForwardOneDNN(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top);
  virtual void BackwardOneDNN(const vector<Blob<Dtype>*>& top,
      const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom);

 private:
  dnnl::memory::dims dims_;  // the shape the primitives were made for, if any
  dnnl::memory::desc md_;    // Caffe's layout
  dnnl::memory::desc work_md_;  // the primitives' (NHWC)
  dnnl::lrn_forward::primitive_desc fwd_pd_;
  dnnl::lrn_backward::primitive_desc bwd_pd_;
  dnnl::primitive fwd_, bwd_;
  // What the forward pass keeps for the backward one.
  shared_ptr<SyncedMemory> workspace_;
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_LRN_LAYER_HPP_
