#ifndef CAFFE_UTIL_ONEDNN_ELEMENTWISE_HPP_
#define CAFFE_UTIL_ONEDNN_ELEMENTWISE_HPP_

#include <oneapi/dnnl/dnnl.hpp>

namespace caffe {
namespace onednn {

// One of oneDNN's elementwise functions over a blob seen as one dense vector,
// whatever its shape, with its gradient taken from the function's result (the
// top's data, as Caffe's Sigmoid and TanH layers take theirs): forward and
// backward may run in place.
class Elementwise {
 public:
  explicit Elementwise(dnnl::algorithm algorithm)
      : algorithm_(algorithm), count_(-1) {}
  // The primitives for `count` elements (again only when it changed).
  void Make(int count);
  void Forward(const float* x, float* y) const;
  // dx = dy * f'(x), with f'(x) from y = f(x).
  void Backward(const float* y, const float* dy, float* dx) const;

 private:
  dnnl::algorithm algorithm_;
  int count_;
  dnnl::memory::desc md_;
  dnnl::eltwise_forward::primitive_desc fwd_pd_;
  dnnl::eltwise_backward::primitive_desc bwd_pd_;
  dnnl::primitive fwd_, bwd_;
};

}  // namespace onednn
}  // namespace caffe

#endif  // CAFFE_UTIL_ONEDNN_ELEMENTWISE_HPP_
