#ifndef CAFFE_UTIL_ONEDNN_BROADCAST_HPP_
#define CAFFE_UTIL_ONEDNN_BROADCAST_HPP_

#include <oneapi/dnnl/dnnl.hpp>

namespace caffe {
namespace onednn {

// A blob seen as outer x dim x inner and a factor of `dim` values broadcast
// over it, as Caffe's Scale and Bias layers see theirs: the primitives that
// both layers run.
class Broadcast {
 public:
  Broadcast()
      : outer_(-1),
        dim_(-1),
        inner_(-1),
        multiplies_(false),
        adds_bias_(false) {}
  // The primitives for a shape (again only when it changed): `mul` for x *
  // factor (+ a bias of the same shape when `bias`), else x + factor. Throws
  // dnnl::error when oneDNN cannot compute it.
  void Make(int outer, int dim, int inner, bool mul, bool bias);
  void Clear() { outer_ = dim_ = inner_ = -1; }

  // dst = x * factor (+ bias), or x + factor; dst may be x.
  void Forward(
      const float* x, const float* factor, const float* bias, float* dst) const;
  // dst = x * factor without the bias (a Scale's bottom diff from its top's).
  void Multiply(const float* x, const float* factor, float* dst) const;
  // sums[d] = the sum over outer and inner of x * y, or of x alone when y is
  // NULL.
  void SumOf(const float* x, const float* y, float* sums) const;

 private:
  int outer_, dim_, inner_;
  bool multiplies_, adds_bias_;
  dnnl::memory::desc data_md_, factor_md_;
  dnnl::binary::primitive_desc fwd_pd_, mul_pd_, product_pd_;
  dnnl::primitive fwd_, mul_, product_;
};

}  // namespace onednn
}  // namespace caffe

#endif  // CAFFE_UTIL_ONEDNN_BROADCAST_HPP_
