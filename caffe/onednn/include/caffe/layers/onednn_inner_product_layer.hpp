#ifndef CAFFE_ONEDNN_INNER_PRODUCT_LAYER_HPP_
#define CAFFE_ONEDNN_INNER_PRODUCT_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/inner_product_layer.hpp"
#include "caffe/layers/onednn_layer.hpp"

namespace caffe {

/**
 * @brief Inner product on oneDNN: the forward pass with its bias, the gradients
 * of the data and of the weights; the weights as Caffe keeps them (N x K, or K
 * x N with transpose). Float only.
 *
 * Each pass is one of oneDNN's matrix products on the blobs as they are. The
 * forward pass, and the backward pass of small weights, run matmul, which
 * generates batch-reduce GEMM kernels for the layer's shapes; oneDNN's general
 * GEMM (dnnl_sgemm), whose kernels take megabytes of memory in every process
 * that runs one, computes the two gradients of weights of kGemmWeights
 * elements or more (the classifiers of ImageNet's nets): its product adds to
 * the weights' diff as it goes, where matmul's sum post-op reads it again (on
 * one core, fc6 of AlexNet at batch 16: the weights' gradient 26 against 40
 * ms, the data's 14 against 31; Caffe's GEMM on OpenBLAS 28 and 30). The bias
 * gradient is Caffe's own (a GEMV with a vector of ones). A shape oneDNN cannot
 * compute is left to InnerProductLayer's code, with a log line.
 */
template <typename Dtype>
class OneDNNInnerProductLayer : public OneDNNLayer<InnerProductLayer, Dtype> {
  ONEDNN_LAYER_MEMBERS(OneDNNInnerProductLayer, InnerProductLayer)

  // One product: its operands as the blobs hold them, and its primitive.
  struct Product {
    dnnl::memory::desc lhs, rhs, bias, dst;
    dnnl::matmul::primitive_desc pd;
    dnnl::primitive matmul;
  };
  // lhs x rhs (+ bias) into dst; added to dst when `accumulate`.
  static Product MakeProduct(const dnnl::memory::desc& lhs,
      const dnnl::memory::desc& rhs, const dnnl::memory::desc& bias,
      const dnnl::memory::desc& dst, bool accumulate);
  static void Multiply(const Product& p, const void* lhs, const void* rhs,
      const void* bias, void* dst);

  // The size of the weights (N x K elements, 2 MB) from which the gradients
  // run on oneDNN's GEMM.
  static const int kGemmWeights = 1 << 19;

  int rows_ = -1;         // the M the primitives were made for, or -1
  bool gemm_ = false;     // whether the gradients run on oneDNN's GEMM
  Product forward_;       // top = bottom x weights' + bias
  Product data_grad_;     // bottom's diff = top's diff x weights (matmul)
  Product weights_grad_;  // weights' diff += top's diff' x bottom (or its
                          // transpose; matmul)
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_INNER_PRODUCT_LAYER_HPP_
