#ifndef CAFFE_ONEDNN_BATCH_NORM_LAYER_HPP_
#define CAFFE_ONEDNN_BATCH_NORM_LAYER_HPP_

#include <unordered_map>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"
#include "caffe/syncedmem.hpp"

#include "caffe/layers/batch_norm_layer.hpp"
#include "caffe/layers/onednn_layer.hpp"
#include "caffe/util/onednn_passes.hpp"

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
  ONEDNN_LAYER_MEMBERS(OneDNNBatchNormLayer, BatchNormLayer)

  // mean_ and variance_ as the arguments of a pass that wants them in `mean`
  // and `variance`.
  std::unordered_map<int, dnnl::memory> Statistics(
      const dnnl::memory::desc& mean, const dnnl::memory::desc& variance);

  dnnl::memory::dims dims_;  // the shape the primitives were made for, if any
  bool global_ = false;      // ... and whether with use_global_stats
  dnnl::memory::desc md_;    // Caffe's layout
  dnnl::memory::desc work_md_;  // the primitives' (blocks of channels)
  onednn::Passes<dnnl::batch_normalization_forward,
      dnnl::batch_normalization_backward>
      passes_;
  // The bottom of an in-place layer for the backward pass, in work_md_.
  shared_ptr<SyncedMemory> kept_;
  // mean_ and variance_ of the base class hold the statistics that normalise
  // the batch (not their square roots as in Caffe's code).
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_BATCH_NORM_LAYER_HPP_
