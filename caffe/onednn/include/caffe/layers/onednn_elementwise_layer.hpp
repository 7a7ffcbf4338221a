#ifndef CAFFE_ONEDNN_ELEMENTWISE_LAYER_HPP_
#define CAFFE_ONEDNN_ELEMENTWISE_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/onednn_passes_layer.hpp"
#include "caffe/util/onednn.hpp"
#include "caffe/util/threads.hpp"

namespace caffe {
namespace onednn {

// One of oneDNN's eltwise operations with its two parameters.
struct EltwiseOp {
  dnnl::algorithm algorithm;
  float alpha, beta;
};

// How a layer of one elementwise function runs on oneDNN: the operation of its
// forward pass and that of its backward pass (the same function but where the
// gradient's rule at a boundary takes other parameters: Clip's), or, where
// `refusal` is set, why Caffe's code computes the layer.
struct EltwiseFunction {
  EltwiseOp forward, backward;
  const char* refusal;
};

// The function of a layer's parameters, for a bottom that is its top
// (`in_place`) or not.
typedef EltwiseFunction (*EltwiseFunctionOf)(
    const LayerParameter& param, bool in_place);

}  // namespace onednn

/**
 * @brief Caffe's layer `CaffeLayer` of one elementwise function on oneDNN's
 * eltwise primitives, in place or not, on blobs of any shape seen as one dense
 * vector: a fixed algorithm without parameters (Sigmoid, TanH:
 * *_use_dst_for_bwd ones, whose gradient comes from the top's data as Caffe
 * takes it), or the operations that `function` gives for the layer's
 * parameters. Float only.
 */
template <template <typename> class CaffeLayer, typename Dtype>
class OneDNNElementwiseLayer
    : public OneDNNPassesLayer<CaffeLayer, Dtype, dnnl::eltwise_forward,
          dnnl::eltwise_backward> {
 public:
  OneDNNElementwiseLayer(const LayerParameter& param, dnnl::algorithm algorithm)
      : OneDNNPassesLayer<CaffeLayer, Dtype, dnnl::eltwise_forward,
            dnnl::eltwise_backward>(param),
        algorithm_(algorithm),
        function_(NULL) {}
  OneDNNElementwiseLayer(
      const LayerParameter& param, onednn::EltwiseFunctionOf function)
      : OneDNNPassesLayer<CaffeLayer, Dtype, dnnl::eltwise_forward,
            dnnl::eltwise_backward>(param),
        algorithm_(dnnl::algorithm::undef),
        function_(function) {}
  virtual void Reshape(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
    CaffeLayer<Dtype>::Reshape(bottom, top);
    const int count = bottom[0]->count();
    if (count == count_) return;
    count_ = -1;
    const onednn::EltwiseFunction f =
        function_ ? function_(this->layer_param_, bottom[0] == top[0])
                  : onednn::EltwiseFunction{
                        {algorithm_, 0.f, 0.f}, {algorithm_, 0.f, 0.f}, NULL};
    if (f.refusal) {
      this->UseCaffeCode(f.refusal);
      return;
    }
    const onednn::Desc md = onednn::Plain(onednn::Dims{count}, onednn::Tag::a);
    // Each pass reads one blob and writes one (the backward pass reads two).
    if (this->MakePrimitives(
            threads::BytesWork(3.0 * sizeof(float) * count), [&] {
              const dnnl::primitive_attr attr = onednn::Attr();
              this->passes_.Make(
                  dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_training,
                      f.forward.algorithm, md, f.forward.alpha, f.forward.beta),
                  dnnl::eltwise_backward::desc(f.backward.algorithm, md, md,
                      f.backward.alpha, f.backward.beta),
                  attr, md, md);
            })) {
      count_ = count;
    }
  }

 private:
  dnnl::algorithm algorithm_;
  onednn::EltwiseFunctionOf function_;  // NULL: algorithm_ without parameters
  int count_ = -1;  // the element count the primitives were made for, or -1
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_ELEMENTWISE_LAYER_HPP_
