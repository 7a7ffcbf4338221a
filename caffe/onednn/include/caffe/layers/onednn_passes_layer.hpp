#ifndef CAFFE_ONEDNN_PASSES_LAYER_HPP_
#define CAFFE_ONEDNN_PASSES_LAYER_HPP_

#include <vector>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/onednn_layer.hpp"
#include "caffe/util/onednn_passes.hpp"

namespace caffe {

/**
 * @brief A layer of the ONEDNN engine whose two passes are the forward and
 * the backward primitive of one oneDNN operation (`Fwd`, `Bwd`) from its one
 * bottom to its one top: LRN, pooling, ReLU, Sigmoid, TanH. The layer's
 * Reshape makes passes_ (in MakePrimitives).
 */
template <template <typename> class CaffeLayer, typename Dtype, typename Fwd,
    typename Bwd>
class OneDNNPassesLayer : public OneDNNLayer<CaffeLayer, Dtype> {
 public:
  explicit OneDNNPassesLayer(const LayerParameter& param)
      : OneDNNLayer<CaffeLayer, Dtype>(param) {}

 protected:
  virtual void ForwardOneDNN(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
    passes_.Forward(bottom[0]->cpu_data(), top[0]->mutable_cpu_data());
  }
  virtual void BackwardOneDNN(const vector<Blob<Dtype>*>& top,
      const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
    if (!propagate_down[0]) return;
    passes_.Backward(bottom[0]->cpu_data(), top[0]->cpu_data(),
        top[0]->cpu_diff(), bottom[0]->mutable_cpu_diff());
  }

  onednn::Passes<Fwd, Bwd> passes_;
};

// What the class body of an OneDNNPassesLayer opens with: the constructor from
// the layer's parameter and the Reshape that makes passes_ (the base class has
// the passes). `Layer` is the class, `CaffeLayer`, `Fwd` and `Bwd` its base's
// arguments, and `Dtype` its template parameter; what the body declares after
// it is private.
#define ONEDNN_PASSES_LAYER_MEMBERS(Layer, CaffeLayer, Fwd, Bwd)            \
 public:                                                                    \
  explicit Layer(const LayerParameter& param)                               \
      : OneDNNPassesLayer<CaffeLayer, Dtype, Fwd, Bwd>(param) {}            \
  virtual void Reshape(                                                     \
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top); \
                                                                            \
 private:

}  // namespace caffe

#endif  // CAFFE_ONEDNN_PASSES_LAYER_HPP_
