/*
 * Adds or multiplies blobs of equal size elementwise by chaining oneDNN binary primitives over
 * flat vectors, each step taking the running result and one more bottom. Reshape builds the
 * primitives for the current element count and number of bottoms, and both passes run them through
 * Binary. The running result lives in the destination blob itself, the top's data going forward
 * and a bottom's diff going backward, so no scratch buffer is requested here. MAX, and the
 * gradient of SUM, are left to Caffe's own code.
 */
#include <vector>

#include "caffe/layers/onednn_eltwise_layer.hpp"
#include "caffe/util/onednn.hpp"

namespace caffe {

template <typename Dtype>
void OneDNNEltwiseLayer<Dtype>::Reshape(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  EltwiseLayer<Dtype>::Reshape(bottom, top);
  const int count = bottom[0]->count();
  if (count == count_ && static_cast<int>(bottom.size()) == bottoms_) return;
  // No count equals -1, so after MAX or a failed build the next Reshape cannot take the early
  // return above; count_ is set again only once the primitives exist.
  count_ = -1;
  // Elementwise: the blobs as dense vectors, whatever their shape.
  md_ = onednn::Plain(onednn::Dims{count}, onednn::Tag::a);
  if (this->op_ == EltwiseParameter_EltwiseOp_MAX) {
    this->UseCaffeCode("MAX's gradient follows Caffe's record of the maxima");
    return;
  }
  const bool sum = this->op_ == EltwiseParameter_EltwiseOp_SUM;
  // Each binary primitive reads two blobs and writes one.
  const double work = threads::BytesWork(3.0 * sizeof(float) * count);
  if (this->MakePrimitives(work, [&] {
        const dnnl::engine& engine = onednn::Engine();
        mul_pd_ = dnnl::binary::primitive_desc(
            dnnl::binary::desc(dnnl::algorithm::binary_mul, md_, md_, md_),
            onednn::Attr(), engine);
        mul_ = dnnl::binary(mul_pd_);
        div_pd_ = dnnl::binary::primitive_desc(
            dnnl::binary::desc(dnnl::algorithm::binary_div, md_, md_, md_),
            onednn::Attr(), engine);
        div_ = dnnl::binary(div_pd_);
        // SUM as binary sums in Caffe's order, ((c0 b0 + c1 b1) + c2 b2) ...:
        // oneDNN's sum primitive was slower than Caffe's code on plain
        // vectors (3.6 ms against 2.6 ms for two bottoms of 4M values).
        add_pd_.clear();
        add_.clear();
        // add_[i - 1] brings in bottom i. For PROD the loop does not run and add_ stays empty.
        for (int i = 1; sum && i < bottom.size(); ++i) {
          dnnl::primitive_attr attr = onednn::Attr();
          // Only the first sum scales its first source, since later ones receive a running sum
          // whose coefficients are already applied. With coefficients 2, 1, -1, add_[0] computes 2
          // b0 + b1 and add_[1] computes that sum plus -1 times b2.
          const float first = i == 1 ? this->coeffs_[0] : 1.f;
          if (first != 1.f) {
            attr.set_scales(DNNL_ARG_SRC_0, 0, std::vector<float>(1, first));
          }
          if (this->coeffs_[i] != 1.f) {
            attr.set_scales(
                DNNL_ARG_SRC_1, 0, std::vector<float>(1, this->coeffs_[i]));
          }
          add_pd_.push_back(dnnl::binary::primitive_desc(
              dnnl::binary::desc(dnnl::algorithm::binary_add, md_, md_, md_),
              attr, engine));
          add_.push_back(dnnl::binary(add_pd_.back()));
        }
      })) {
    count_ = count;
    bottoms_ = bottom.size();
  }
}

// Either source may be the same memory as dst, which is how the callers accumulate. The casts only
// satisfy oneDNN's memory constructor, as the sources are read and not written.
template <typename Dtype>
void OneDNNEltwiseLayer<Dtype>::Binary(const dnnl::primitive& p,
    const dnnl::primitive_desc& pd, const Dtype* a, const Dtype* b,
    Dtype* dst) const {
  const dnnl::engine& engine = onednn::Engine();
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC_0] = dnnl::memory(md_, engine, const_cast<Dtype*>(a));
  args[DNNL_ARG_SRC_1] = dnnl::memory(md_, engine, const_cast<Dtype*>(b));
  args[DNNL_ARG_DST] = dnnl::memory(md_, engine, dst);
  onednn::Execute(p, pd.scratchpad_desc(), args);
}

template <typename Dtype>
void OneDNNEltwiseLayer<Dtype>::ForwardOneDNN(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  Dtype* top_data = top[0]->mutable_cpu_data();
  if (this->op_ == EltwiseParameter_EltwiseOp_SUM) {
    Binary(add_[0], add_pd_[0], bottom[0]->cpu_data(), bottom[1]->cpu_data(),
        top_data);
    for (int i = 2; i < bottom.size(); ++i) {
      Binary(add_[i - 1], add_pd_[i - 1], top_data, bottom[i]->cpu_data(),
          top_data);
    }
    return;
  }
  // PROD, in Caffe's order: ((b0 b1) b2) ...
  Binary(mul_, mul_pd_, bottom[0]->cpu_data(), bottom[1]->cpu_data(), top_data);
  for (int i = 2; i < bottom.size(); ++i) {
    Binary(mul_, mul_pd_, top_data, bottom[i]->cpu_data(), top_data);
  }
}

template <typename Dtype>
void OneDNNEltwiseLayer<Dtype>::BackwardOneDNN(const vector<Blob<Dtype>*>& top,
    const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
  if (this->op_ == EltwiseParameter_EltwiseOp_SUM) {
    EltwiseLayer<Dtype>::Backward_cpu(top, propagate_down, bottom);
    return;
  }
  const Dtype* top_diff = top[0]->cpu_diff();
  for (int i = 0; i < bottom.size(); ++i) {
    if (!propagate_down[i]) continue;
    Dtype* bottom_diff = bottom[i]->mutable_cpu_diff();
    if (this->stable_prod_grad_) {
      // The product of the other bottoms, in Caffe's order.
      const Dtype* product = NULL;
      // The first other bottom is only pointed to, and bottom_diff is written from the second one
      // on. For three bottoms and i = 1, product goes from b0 to b0 b2 held in bottom_diff; for
      // two bottoms it stays the other bottom's data.
      for (int j = 0; j < bottom.size(); ++j) {
        if (j == i) continue;
        if (product) {
          Binary(mul_, mul_pd_, product, bottom[j]->cpu_data(), bottom_diff);
          product = bottom_diff;
        } else {
          product = bottom[j]->cpu_data();
        }
      }
      Binary(mul_, mul_pd_, product, top_diff, bottom_diff);
    } else {
      // The top divided by this bottom is the product of the others, two steps however many
      // bottoms there are. It needs nonzero bottom values, as 0 / 0 gives NaN; the branch above
      // never divides.
      Binary(div_, div_pd_, top[0]->cpu_data(), bottom[i]->cpu_data(),
          bottom_diff);
      Binary(mul_, mul_pd_, bottom_diff, top_diff, bottom_diff);
    }
  }
}

template class OneDNNEltwiseLayer<float>;

}  // namespace caffe
