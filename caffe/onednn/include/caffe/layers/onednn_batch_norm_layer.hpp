#ifndef CAFFE_ONEDNN_BATCH_NORM_LAYER_HPP_
#define CAFFE_ONEDNN_BATCH_NORM_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"
#include "caffe/syncedmem.hpp"

#include "caffe/layers/batch_norm_layer.hpp"
#include "caffe/layers/onednn_layer.hpp"

namespace caffe {

/**
 * @brief Batch normalisation on oneDNN, forward and backward, in place or not,
 * with Caffe's statistics: the batch's mean and biased variance normalise it,
 * and the three blobs accumulate them as Caffe does (blobs_[2] the
 * moving-average factor, blobs_[0] the mean, blobs_[1] the variance with the m
 * / (m - 1) correction); with use_global_stats (the default in TEST) they are
 * what normalises. Float only; no affine part (Caffe's Scale layer follows).
 *
 * The axes after the channel axis are one spatial axis to oneDNN (and
 * BatchNormLayer's Reshape wants two axes at least).
 */
template <typename Dtype>
class OneDNNBatchNormLayer : public OneDNNLayer<BatchNormLayer, Dtype> {
 public:
  explicit OneDNNBatchNormLayer(const LayerParameter& param)
      : OneDNNLayer<BatchNormLayer, Dtype>(param), global_(false) {}
  virtual void Reshape(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top);

 protected:
  virtual void ForwardOneDNN(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top);
  virtual void BackwardOneDNN(const vector<Blob<Dtype>*>& top,
      const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom);

 private:
  dnnl::memory::dims dims_;  // the shape the primitives were made for, if any
  bool global_;              // ... and whether with use_global_stats
  dnnl::memory::desc md_;    // Caffe's layout
  dnnl::memory::desc work_md_;  // the primitives' (blocks of channels)
  dnnl::batch_normalization_forward::primitive_desc fwd_pd_;
  dnnl::batch_normalization_backward::primitive_desc bwd_pd_;
  dnnl::primitive fwd_, bwd_;
  // The bottom of an in-place layer for the backward pass, in work_md_.
  shared_ptr<SyncedMemory> kept_;
  // mean_ and variance_ of the base class hold the statistics that normalise
  // the batch (not their square roots as in Caffe's code).
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_BATCH_NORM_LAYER_HPP_
