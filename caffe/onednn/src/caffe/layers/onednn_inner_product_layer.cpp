#include <algorithm>
#include <vector>

#include "caffe/layers/onednn_inner_product_layer.hpp"
#include "caffe/util/math_functions.hpp"
#include "caffe/util/onednn.hpp"

namespace caffe {

using onednn::Desc;
using onednn::Dims;
using onednn::Tag;

template <typename Dtype>
typename OneDNNInnerProductLayer<Dtype>::Product
OneDNNInnerProductLayer<Dtype>::MakeProduct(const Desc& lhs, const Desc& rhs,
    const Desc& bias, const Desc& dst, bool accumulate) {
  Product p;
  p.lhs = lhs;
  p.rhs = rhs;
  p.bias = bias;
  p.dst = dst;
  p.pd = dnnl::matmul::primitive_desc(dnnl::matmul::desc(lhs, rhs, bias, dst),
      onednn::Attr(accumulate), onednn::Engine());
  p.matmul = dnnl::matmul(p.pd);
  return p;
}

template <typename Dtype>
void OneDNNInnerProductLayer<Dtype>::Multiply(const Product& p, const void* lhs,
    const void* rhs, const void* bias, void* dst) {
  const dnnl::engine& engine = onednn::Engine();
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = dnnl::memory(p.lhs, engine, const_cast<void*>(lhs));
  args[DNNL_ARG_WEIGHTS] = dnnl::memory(p.rhs, engine, const_cast<void*>(rhs));
  if (bias) {
    args[DNNL_ARG_BIAS] = dnnl::memory(p.bias, engine, const_cast<void*>(bias));
  }
  args[DNNL_ARG_DST] = dnnl::memory(p.dst, engine, dst);
  onednn::Execute(p.matmul, p.pd.scratchpad_desc(), args);
}

namespace {

// C = alpha op(A) x op(B) + beta C, row-major, on oneDNN's GEMM.
void Gemm(char trans_a, char trans_b, int m, int n, int k, float alpha,
    const float* a, int lda, const float* b, int ldb, float beta, float* c,
    int ldc) {
  const dnnl::status status = dnnl::sgemm(
      trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  CHECK(status == dnnl::status::success)
      << "oneDNN's sgemm failed (status " << static_cast<int>(status) << ")";
}

}  // namespace

template <typename Dtype>
void OneDNNInnerProductLayer<Dtype>::Reshape(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  InnerProductLayer<Dtype>::Reshape(bottom, top);
  if (this->M_ == rows_) return;
  rows_ = -1;
  const int M = this->M_, K = this->K_, N = this->N_;
  gemm_ = static_cast<long long>(N) * K >= kGemmWeights;
  const bool t = this->transpose_;
  // Row-major matrices over the blobs' buffers: the bottom M x K, the top M x
  // N, the weights N x K (K x N when transposed); Tag::ba reads a buffer as its
  // transpose.
  const Desc bottom_mk = onednn::Plain(Dims{M, K}, Tag::ab);
  const Desc top_mn = onednn::Plain(Dims{M, N}, Tag::ab);
  const Desc weights_kn = onednn::Plain(Dims{K, N}, t ? Tag::ab : Tag::ba);
  const Desc weights_nk = onednn::Plain(Dims{N, K}, t ? Tag::ba : Tag::ab);
  const Desc no_bias;
  // Each product: 2 M N K operations, and the weights read (or their gradient
  // written) once; memory bounds the products of a small batch.
  const double work = std::max(threads::FlopsWork(2.0 * M * N * K),
      threads::BytesWork(4.0 * (double(N) * K + double(M) * (K + N))));
  if (this->MakePrimitives(work, [&] {
        forward_ = MakeProduct(bottom_mk, weights_kn,
            this->bias_term_ ? onednn::Plain(Dims{1, N}, Tag::ab) : no_bias,
            top_mn, false);
        if (gemm_) return;
        data_grad_ = MakeProduct(top_mn, weights_nk, no_bias, bottom_mk, false);
        // The weights' gradient in the weights' own layout: N x K = top' x
        // bottom, or K x N = bottom' x top; added to the diff, which Caffe
        // accumulates (shared weights, iter_size).
        weights_grad_ =
            t ? MakeProduct(onednn::Plain(Dims{K, M}, Tag::ba), top_mn, no_bias,
                    onednn::Plain(Dims{K, N}, Tag::ab), true)
              : MakeProduct(onednn::Plain(Dims{N, M}, Tag::ba), bottom_mk,
                    no_bias, onednn::Plain(Dims{N, K}, Tag::ab), true);
      })) {
    rows_ = M;
  }
}

template <typename Dtype>
void OneDNNInnerProductLayer<Dtype>::ForwardOneDNN(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  Multiply(forward_, bottom[0]->cpu_data(), this->blobs_[0]->cpu_data(),
      this->bias_term_ ? this->blobs_[1]->cpu_data() : NULL,
      top[0]->mutable_cpu_data());
}

template <typename Dtype>
void OneDNNInnerProductLayer<Dtype>::BackwardOneDNN(
    const vector<Blob<Dtype>*>& top, const vector<bool>& propagate_down,
    const vector<Blob<Dtype>*>& bottom) {
  const Dtype* top_diff = top[0]->cpu_diff();
  const int M = this->M_, K = this->K_, N = this->N_;
  const bool t = this->transpose_;
  if (this->param_propagate_down_[0]) {
    const Dtype* bottom_data = bottom[0]->cpu_data();
    Dtype* weights_diff = this->blobs_[0]->mutable_cpu_diff();
    if (!gemm_) {
      Multiply(weights_grad_, t ? bottom_data : top_diff,
          t ? top_diff : bottom_data, NULL, weights_diff);
    } else if (t) {
      // K x N += bottom' x top's diff (row-major, as oneDNN's GEMM reads).
      Gemm('T', 'N', K, N, M, 1.f, bottom_data, K, top_diff, N, 1.f,
          weights_diff, N);
    } else {
      // N x K += top's diff' x bottom.
      Gemm('T', 'N', N, K, M, 1.f, top_diff, N, bottom_data, K, 1.f,
          weights_diff, K);
    }
  }
  if (this->bias_term_ && this->param_propagate_down_[1]) {
    caffe_cpu_gemv<Dtype>(CblasTrans, this->M_, this->N_, Dtype(1), top_diff,
        this->bias_multiplier_.cpu_data(), Dtype(1),
        this->blobs_[1]->mutable_cpu_diff());
  }
  if (propagate_down[0]) {
    const Dtype* weights = this->blobs_[0]->cpu_data();
    Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
    if (!gemm_) {
      Multiply(data_grad_, top_diff, weights, NULL, bottom_diff);
    } else {
      // M x K = top's diff x the weights as N x K.
      Gemm('N', t ? 'T' : 'N', M, K, N, 1.f, top_diff, N, weights, t ? N : K,
          0.f, bottom_diff, K);
    }
  }
}

template class OneDNNInnerProductLayer<float>;

}  // namespace caffe
