#ifndef CAFFE_ONEDNN_CONCAT_LAYER_HPP_
#define CAFFE_ONEDNN_CONCAT_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/concat_layer.hpp"
#include "caffe/layers/onednn_layer.hpp"

namespace caffe {

/**
 * @brief Concat on oneDNN along any axis Caffe allows: forward, oneDNN's
 *        concat of the bottoms into the top; backward, each bottom's diff a
 *        reorder of its slice of the top's diff. Float only.
 *
 * The blobs are seen as (outer, axis, inner): the axes before the concat axis,
 * the concat axis, the axes after it, in Caffe's layout, so that every axis and
 * every number of axes is one concat of three dimensions along the second.
 *
 * Both passes are copies. On one thread, Caffe's (a memcpy per slice) outrun
 * oneDNN's (its simple:any concat, C++ loops: 2.4 against 1.7 ms forward for
 * GoogLeNet's inception_3a, 25 MB, on one core): where the work does not repay
 * more than one thread (the thread policy's estimate of the bytes moved),
 * Caffe's code copies.
 */
template <typename Dtype>
class OneDNNConcatLayer : public OneDNNLayer<ConcatLayer, Dtype> {
  ONEDNN_LAYER_MEMBERS(OneDNNConcatLayer, ConcatLayer)

 protected:
  // Whether oneDNN copies a pass of `work` (threads::BytesWork) on `threads`
  // threads, rather than Caffe's code on one: where the work gives each
  // thread 0.2 ms of a core or more (tests override it).
  virtual bool CopiesOnOneDNN(double work, int threads) const;

 private:
  // The shapes the primitives were made for: outer and inner sizes, and each
  // bottom's size along the axis (outer_ -1: none made).
  int outer_ = -1, inner_ = -1;
  std::vector<int> sizes_;
  dnnl::memory::desc top_md_;
  // The bottoms with elements, and their descriptors.
  std::vector<int> parts_;
  std::vector<dnnl::memory::desc> part_md_, slice_md_;
  dnnl::concat::primitive_desc concat_pd_;
  dnnl::primitive concat_;
  // slice_[j]: the slice of part j in the top's diff into its bottom's diff.
  std::vector<dnnl::reorder::primitive_desc> slice_pd_;
  std::vector<dnnl::primitive> slice_;
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_CONCAT_LAYER_HPP_
