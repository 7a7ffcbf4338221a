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

template <typename Dtype>
class OneDNNScaleLayer;
template <typename Dtype>
class OneDNNReLULayer;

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
 *
 * A BatchNorm may also compute the Scale layer that follows it in place (one
 * factor and one bias per channel, Compute): oneDNN's normalisation with
 * its scale and shift, one pass forward and one backward, which gives the
 * Scale's parameter gradients too. It does so in the passes of the net that
 * run both layers (FuseForward, FuseBackward); the Scale then skips its own
 * (OneDNNScaleLayer), and a pass that runs one of the two alone runs it as
 * Caffe's does.
 *
 * It may also compute the ReLU (negative_slope 0) that reads the blob in place
 * next, after the Scale or after the BatchNorm where no Scale follows it
 * (Compute): oneDNN's normalisation fused with ReLU, whose forward pass
 * keeps in a workspace where the normalised (scaled and shifted) output is
 * above 0, and whose backward pass passes the top's diff there only, as Caffe's
 * ReLU in place does from its top's data. The ReLU's passes then do nothing
 * (OneDNNReLULayer).
 */
template <typename Dtype>
class OneDNNBatchNormLayer : public OneDNNLayer<BatchNormLayer, Dtype>,
                             public onednn::BottomTaker,
                             public onednn::TopDiffTaker {
  ONEDNN_LAYER_MEMBERS(OneDNNBatchNormLayer, BatchNormLayer)

 public:
  // In place, the bottom in the blocks of channels that the primitives work
  // in, from the layer before (a convolution's top in the same blocks): the
  // forward pass reads it there instead of reordering the blob.
  virtual void* TakeBottom(const dnnl::memory::desc& md);
  virtual void DropBottom() { bottom_taken_ = false; }
  // In place, the top's diff in the blocks of channels, from the layer after
  // the chain (a convolution's bottom diff in the same blocks), where this
  // pass computes the Scale's gradients too (or there is no Scale): the
  // backward pass reads it there instead of reordering the blob's diff.
  virtual void* TakeTopDiff(const dnnl::memory::desc& md);
  virtual void DropTopDiffTaken() { top_diff_taken_ = NULL; }

  // Lets this layer compute `scale`, the layer `scale_index` of the net: a
  // Scale whose one bottom and top are this layer's top, with a factor of one
  // value per channel in its blobs()[0] and, with bias_term, the bias in
  // blobs()[1]; and `relu`, the layer `relu_index`: a ReLU with negative_slope
  // 0 in place on this layer's top, which it reads next (after the Scale,
  // where there is one). NULL and -1 where there is none. The primitives are
  // made again at the next Reshape.
  void Compute(OneDNNScaleLayer<Dtype>* scale, int scale_index,
      OneDNNReLULayer<Dtype>* relu, int relu_index);
  int scale_index() const { return scale_index_; }
  int relu_index() const { return relu_index_; }
  // Whether the next forward pass computes the Scale's too (the net's pass
  // runs both layers), and whether the next backward pass does (its pass runs
  // both, after a forward pass that computed both); the same for the ReLU
  // (`relu`), with the Scale's where there is one.
  void FuseForward(bool scale, bool relu) {
    forward_fused_ = scale_ && scale;
    forward_relu_ = relu_ && relu && (!scale_ || forward_fused_);
  }
  void FuseBackward(bool scale, bool relu) {
    backward_fused_ = scale_ && scale;
    backward_relu_ = relu_ && relu && (!scale_ || backward_fused_);
  }
  // Whether this layer's last forward pass computed the Scale's (not where
  // the shapes run on Caffe's code, nor after a Reshape without a forward
  // pass), whether that was in the current forward pass (a pass over the
  // Scale alone runs its own), and whether the next backward pass computes
  // its gradients.
  bool computed_scale() const { return computed_scale_; }
  bool computes_scale() const { return forward_fused_ && computed_scale_; }
  bool computes_scale_gradients() const {
    return backward_fused_ && computed_scale_;
  }
  // The Scale ran its own forward pass after this layer's: the backward
  // passes run apart (the ReLU's too, which reads the Scale's top).
  void ScaleComputedApart() { computed_scale_ = computed_relu_ = false; }
  // Whether the current forward pass computed the ReLU's, and whether the
  // next backward pass computes its gradient (after a forward pass that
  // computed it: its workspace says where the top was above 0).
  bool computes_relu() const { return forward_relu_ && computed_relu_; }
  bool computes_relu_gradient() const {
    return backward_relu_ && computed_relu_;
  }
  // The Scale's bottom after a forward pass that computed both (the Scale's
  // own backward pass needs it where it runs alone): the normalised bottom of
  // the last forward pass, into `normalised`, of the bottom's count.
  void Normalised(Dtype* normalised);

 private:
  // The primitives of one kind of pass: the normalisation alone, with the
  // Scale's factor and bias (`scale`), and with the ReLU (`relu`).
  struct Primitives {
    dnnl::batch_normalization_forward::primitive_desc fwd_pd;
    dnnl::batch_normalization_backward::primitive_desc bwd_pd;
    dnnl::primitive fwd, bwd;
    bool scale = false, relu = false;
  };
  // With the Scale's factor and bias where `scale`, and then their gradients
  // backward.
  void Make(
      dnnl::normalization_flags flags, bool scale, bool relu, Primitives* p);
  // The forward pass of `p` from the bottom `src` (in work_md_) into the
  // top's buffer `top_data`, in Caffe's layout.
  void Normalise(const Primitives& p, const dnnl::memory& src, Dtype* top_data);

  // The Scale layer that this layer may compute, and its index in the net.
  OneDNNScaleLayer<Dtype>* scale_ = NULL;
  int scale_index_ = -1;
  // The ReLU layer that this layer may compute, and its index in the net.
  OneDNNReLULayer<Dtype>* relu_ = NULL;
  int relu_index_ = -1;
  dnnl::memory::dims dims_;  // the shape the primitives were made for, if any
  bool global_ = false;      // ... and whether with use_global_stats
  bool with_scale_ = false;  // ... and with the Scale's factor and bias too
  bool with_relu_ = false;   // ... and with the ReLU too
  // See FuseForward, FuseBackward.
  bool forward_fused_ = false, backward_fused_ = false;
  bool forward_relu_ = false, backward_relu_ = false;
  bool computed_scale_ = false, computed_relu_ = false;
  dnnl::memory::desc md_;       // Caffe's layout
  dnnl::memory::desc work_md_;  // the primitives' (blocks of channels)
  // The normalisation alone, with the Scale, and the whole chain of the layers
  // that this layer computes with the ReLU.
  Primitives plain_, scaled_, relu_chain_;
  // Where the last forward pass of relu_chain_ found the top above 0.
  shared_ptr<SyncedMemory> workspace_;
  // The bottom of an in-place layer for the backward pass, in work_md_.
  shared_ptr<SyncedMemory> kept_;
  // Whether the layer before wrote kept_ for the next forward pass
  // (TakeBottom).
  bool bottom_taken_ = false;
  // The top's diff in work_md_ from the layer after (TakeTopDiff) for the
  // current backward pass, or NULL.
  void* top_diff_taken_ = NULL;
  bool in_place_ = false;  // of the current shapes
  void Keep();             // kept_ of work_md_'s size at least
  // mean_ and variance_ of the base class hold the statistics that normalise
  // the batch (not their square roots as in Caffe's code).
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_BATCH_NORM_LAYER_HPP_
