#ifndef CAFFE_ONEDNN_LAYER_HPP_
#define CAFFE_ONEDNN_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/proto/caffe.pb.h"
#include "caffe/util/onednn.hpp"

namespace caffe {

/**
 * @brief What every layer of the ONEDNN engine shares: it is Caffe's own layer
 *        `CaffeLayer` (its parameters, blobs and Reshape), with the passes
 * computed by oneDNN, except for shapes that oneDNN cannot compute, which the
 * base class's code computes (with a log line, once per layer).
 *
 * A layer's Reshape makes its primitives through MakePrimitives, or calls
 * UseCaffeCode for shapes it knows oneDNN does not compute; ForwardOneDNN and
 * BackwardOneDNN then run them.
 */
template <template <typename> class CaffeLayer, typename Dtype>
class OneDNNLayer : public CaffeLayer<Dtype> {
 public:
  explicit OneDNNLayer(const LayerParameter& param)
      : CaffeLayer<Dtype>(param) {}

 protected:
  virtual void ForwardOneDNN(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) = 0;
  virtual void BackwardOneDNN(const vector<Blob<Dtype>*>& top,
      const vector<bool>& propagate_down,
      const vector<Blob<Dtype>*>& bottom) = 0;

  // The current shapes run on the base class's code, for `why`.
  void UseCaffeCode(const char* why) {
    fallback_.Use(this->layer_param_.name(), why);
  }
  // Makes the primitives of the current shapes with `make`; where oneDNN
  // refuses them (a dnnl::error), the base class's code computes these shapes.
  // Returns whether the primitives were made.
  template <typename Make>
  bool MakePrimitives(Make make) {
    try {
      make();
    } catch (const dnnl::error& e) {
      UseCaffeCode(e.what());
      return false;
    }
    fallback_.Clear();
    return true;
  }
  bool on_caffe_code() const { return fallback_.active(); }

 private:
  virtual void Forward_cpu(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
    if (fallback_.active()) {
      CaffeLayer<Dtype>::Forward_cpu(bottom, top);
    } else {
      ForwardOneDNN(bottom, top);
    }
  }
  virtual void Backward_cpu(const vector<Blob<Dtype>*>& top,
      const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
    if (fallback_.active()) {
      CaffeLayer<Dtype>::Backward_cpu(top, propagate_down, bottom);
    } else {
      BackwardOneDNN(top, propagate_down, bottom);
    }
  }

  onednn::Fallback fallback_;
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_LAYER_HPP_
