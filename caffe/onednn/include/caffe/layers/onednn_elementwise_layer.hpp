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

/**
 * @brief Caffe's layer `CaffeLayer` of one elementwise function whose gradient
 * comes from the top's data (Sigmoid, TanH) on oneDNN's eltwise `algorithm` (a
 * *_use_dst_for_bwd one), in place or not, on blobs of any shape seen as one
 * dense vector. Float only.
 */
template <template <typename> class CaffeLayer, typename Dtype>
class OneDNNElementwiseLayer
    : public OneDNNPassesLayer<CaffeLayer, Dtype, dnnl::eltwise_forward,
          dnnl::eltwise_backward> {
 public:
  OneDNNElementwiseLayer(const LayerParameter& param, dnnl::algorithm algorithm)
      : OneDNNPassesLayer<CaffeLayer, Dtype, dnnl::eltwise_forward,
            dnnl::eltwise_backward>(param),
        algorithm_(algorithm) {}
  virtual void Reshape(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
    CaffeLayer<Dtype>::Reshape(bottom, top);
    const int count = bottom[0]->count();
    if (count == count_) return;
    count_ = -1;
    const onednn::Desc md = onednn::Plain(onednn::Dims{count}, onednn::Tag::a);
    // Each pass reads one blob and writes one (the backward pass reads two).
    if (this->MakePrimitives(
            threads::BytesWork(3.0 * sizeof(float) * count), [&] {
              const dnnl::primitive_attr attr = onednn::Attr();
              this->passes_.Make(
                  dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_training,
                      algorithm_, md, 0.f, 0.f),
                  dnnl::eltwise_backward::desc(algorithm_, md, md, 0.f, 0.f),
                  attr, md, md);
            })) {
      count_ = count;
    }
  }

 private:
  dnnl::algorithm algorithm_;
  int count_ = -1;  // the element count the primitives were made for, or -1
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_ELEMENTWISE_LAYER_HPP_
