#ifndef CAFFE_ONEDNN_LAYER_HPP_
#define CAFFE_ONEDNN_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/proto/caffe.pb.h"
#include "caffe/util/onednn.hpp"
#include "caffe/util/threads.hpp"

namespace caffe {

/**
 * @brief What every layer of the ONEDNN engine shares: it is Caffe's own layer
 *        `CaffeLayer` (its parameters, blobs and Reshape), with the passes
 * computed by oneDNN, except for shapes that oneDNN cannot compute, or
 * computes slower, which the base class's code computes (with a log line, once
 * per layer).
 *
 * A layer's Reshape makes its primitives through MakePrimitives, or calls
 * UseCaffeCode for shapes it knows oneDNN does not compute; ForwardOneDNN and
 * BackwardOneDNN then run them. The primitives are made and run on the thread
 * count that their work repays (caffe/util/threads.hpp): oneDNN fixes a
 * primitive's count when it makes it.
 */
template <template <typename> class CaffeLayer, typename Dtype>
class OneDNNLayer : public CaffeLayer<Dtype> {
 public:
  explicit OneDNNLayer(const LayerParameter& param)
      : CaffeLayer<Dtype>(param), threads_(0) {}

  // The thread count of the current shapes' primitives (threads::For of their
  // work); 0 where OMP_NUM_THREADS sets it.
  int threads() const { return threads_; }

 protected:
  virtual void ForwardOneDNN(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) = 0;
  virtual void BackwardOneDNN(const vector<Blob<Dtype>*>& top,
      const vector<bool>& propagate_down,
      const vector<Blob<Dtype>*>& bottom) = 0;

  // The current shapes run on the base class's code, for `why`: oneDNN
  // cannot compute them, or (UseFasterCaffeCode) the base class's code
  // computes them faster.
  void UseCaffeCode(const char* why) {
    fallback_.Use(this->layer_param_.name(), why, false);
  }
  void UseFasterCaffeCode(const char* why) {
    fallback_.Use(this->layer_param_.name(), why, true);
  }
  // Makes the primitives of the current shapes with `make`, for the thread
  // count of `work`: what one execution of the largest of them takes one
  // core, in microseconds (threads::FlopsWork, threads::BytesWork). Where
  // oneDNN refuses them (a dnnl::error), the base class's code computes these
  // shapes. Returns whether the primitives were made.
  template <typename Make>
  bool MakePrimitives(double work, Make make) {
    threads_ = threads::For(work);
    const threads::Scope scope(threads_);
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

  // The passes on oneDNN, or on the base class's code for the shapes oneDNN
  // does not compute.
  virtual void Forward_cpu(
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
    if (fallback_.active()) {
      CaffeLayer<Dtype>::Forward_cpu(bottom, top);
    } else {
      const threads::Scope scope(threads_);
      ForwardOneDNN(bottom, top);
    }
  }
  virtual void Backward_cpu(const vector<Blob<Dtype>*>& top,
      const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
    if (fallback_.active()) {
      CaffeLayer<Dtype>::Backward_cpu(top, propagate_down, bottom);
    } else {
      const threads::Scope scope(threads_);
      BackwardOneDNN(top, propagate_down, bottom);
    }
  }

 private:
  onednn::Fallback fallback_;
  int threads_;  // the primitives' thread count; 0: OMP_NUM_THREADS's
};

// What the class body of each layer of the engine opens with: the constructor
// from the layer's parameter, the Reshape that makes the primitives for the
// bottoms' shapes (through MakePrimitives, or UseCaffeCode), and the two passes
// that run them. `Layer` is the class, `CaffeLayer` the Caffe layer it computes
// and `Dtype` its template parameter; what the body declares after it is
// private.
#define ONEDNN_LAYER_MEMBERS(Layer, CaffeLayer)                                \
 public:                                                                       \
  explicit Layer(const LayerParameter& param)                                  \
      : OneDNNLayer<CaffeLayer, Dtype>(param) {}                               \
  virtual void Reshape(                                                        \
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top);    \
                                                                               \
 protected:                                                                    \
  virtual void ForwardOneDNN(                                                  \
      const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top);    \
  virtual void BackwardOneDNN(const vector<Blob<Dtype>*>& top,                 \
      const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom); \
                                                                               \
 private:

}  // namespace caffe

#endif  // CAFFE_ONEDNN_LAYER_HPP_
