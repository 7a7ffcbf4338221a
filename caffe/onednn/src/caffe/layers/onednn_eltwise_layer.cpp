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
  count_ = -1;
  // Elementwise: the blobs as dense vectors, whatever their shape.
  md_ = onednn::Plain(onednn::Dims{count}, onednn::Tag::a);
  if (this->op_ == EltwiseParameter_EltwiseOp_MAX) {
    this->UseCaffeCode("MAX's gradient follows Caffe's record of the maxima");
    return;
  }
  const bool sum = this->op_ == EltwiseParameter_EltwiseOp_SUM;
  if (this->MakePrimitives([&] {
        const dnnl::engine& engine = onednn::Engine();
        if (sum) {
          const std::vector<float> scales(
              this->coeffs_.begin(), this->coeffs_.end());
          sum_pd_ = dnnl::sum::primitive_desc(md_, scales,
              std::vector<dnnl::memory::desc>(bottom.size(), md_), engine,
              onednn::Attr());
          sum_ = dnnl::sum(sum_pd_);
          return;
        }
        mul_pd_ = dnnl::binary::primitive_desc(
            dnnl::binary::desc(dnnl::algorithm::binary_mul, md_, md_, md_),
            onednn::Attr(), engine);
        mul_ = dnnl::binary(mul_pd_);
        div_pd_ = dnnl::binary::primitive_desc(
            dnnl::binary::desc(dnnl::algorithm::binary_div, md_, md_, md_),
            onednn::Attr(), engine);
        div_ = dnnl::binary(div_pd_);
      })) {
    count_ = count;
    bottoms_ = bottom.size();
  }
}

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
    const dnnl::engine& engine = onednn::Engine();
    std::unordered_map<int, dnnl::memory> args;
    for (int i = 0; i < bottom.size(); ++i) {
      args[DNNL_ARG_MULTIPLE_SRC + i] =
          dnnl::memory(md_, engine, const_cast<Dtype*>(bottom[i]->cpu_data()));
    }
    args[DNNL_ARG_DST] = dnnl::memory(md_, engine, top_data);
    onednn::Execute(sum_, sum_pd_.scratchpad_desc(), args);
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
      Binary(div_, div_pd_, top[0]->cpu_data(), bottom[i]->cpu_data(),
          bottom_diff);
      Binary(mul_, mul_pd_, bottom_diff, top_diff, bottom_diff);
    }
  }
}

template class OneDNNEltwiseLayer<float>;

}  // namespace caffe
