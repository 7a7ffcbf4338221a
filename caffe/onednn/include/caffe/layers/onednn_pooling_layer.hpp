#ifndef CAFFE_ONEDNN_POOLING_LAYER_HPP_
#define CAFFE_ONEDNN_POOLING_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"
#include "caffe/syncedmem.hpp"

#include "caffe/layers/onednn_layer.hpp"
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
class OneDNNPoolingLayer : public OneDNNLayer<PoolingLayer, Dtype> {
 public:
  explicit OneDNNPoolingLayer(const LayerParameter& param)
      : OneDNNLayer<PoolingLayer, Dtype>(param) {}
  virtual void Reshape(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top);

 protected:
  virtual void ForwardOneDNN(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top);
  virtual void BackwardOneDNN(const vector<Blob<Dtype>*>& top,
      const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom);

 private:
  dnnl::memory::dims
      src_dims_;  // the shape the primitives were made for, if any
  dnnl::memory::desc src_md_, dst_md_;
  dnnl::pooling_forward::primitive_desc fwd_pd_;
  dnnl::pooling_backward::primitive_desc bwd_pd_;
  dnnl::primitive fwd_, bwd_;
  // Max pooling's positions of the maxima, from the forward pass to the
  // backward one.
  shared_ptr<SyncedMemory> workspace_;
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_POOLING_LAYER_HPP_
