#include <vector>

#include "caffe/layers/onednn_pooling_layer.hpp"
#include "caffe/util/onednn.hpp"

namespace caffe {

using onednn::Dims;

const char* OneDNNPoolingRefusal(const PoolingParameter& param, int tops) {
  if (tops > 1) return "the mask top of max pooling is Caffe's";
  if (param.pool() != PoolingParameter_PoolMethod_MAX &&
      param.pool() != PoolingParameter_PoolMethod_AVE) {
    return "oneDNN has no stochastic pooling";
  }
  return NULL;
}

template <typename Dtype>
void OneDNNPoolingLayer<Dtype>::Reshape(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  PoolingLayer<Dtype>::Reshape(bottom, top);
  const PoolingParameter& param = this->layer_param_.pooling_param();
  if (const char* why = OneDNNPoolingRefusal(param, top.size())) {
    src_dims_.clear();
    this->UseCaffeCode(why);
    return;
  }
  const Dims src = {bottom[0]->shape(0), bottom[0]->shape(1),
      bottom[0]->shape(2), bottom[0]->shape(3)};
  if (src == src_dims_) return;
  src_dims_.clear();
  const Dims dst = {src[0], src[1], this->pooled_height_, this->pooled_width_};
  const Dims kernel = {this->kernel_h_, this->kernel_w_};
  const Dims strides = {this->stride_h_, this->stride_w_};
  const Dims pad_l = {this->pad_h_, this->pad_w_};
  // The far-side padding that gives Caffe's output size with oneDNN's formula.
  Dims pad_r(2);
  for (int i = 0; i < 2; ++i) {
    pad_r[i] =
        (dst[2 + i] - 1) * strides[i] + kernel[i] - src[2 + i] - pad_l[i];
    if (pad_r[i] < 0) {
      this->UseCaffeCode("the last window ends before the image does");
      return;
    }
    if (pad_r[i] >= kernel[i] || pad_l[i] >= kernel[i]) {
      this->UseCaffeCode("a window holds padding only");
      return;
    }
  }
  dnnl::algorithm algorithm = dnnl::algorithm::pooling_max;
  if (param.pool() == PoolingParameter_PoolMethod_AVE) {
    // Caffe divides by the window clipped to the image padded on both sides by
    // pad: with no padding, the pixels of the image in the window; with
    // padding, the whole window as long as it does not reach past the padded
    // image.
    if (pad_l[0] == 0 && pad_l[1] == 0) {
      algorithm = dnnl::algorithm::pooling_avg_exclude_padding;
    } else if (pad_r[0] <= pad_l[0] && pad_r[1] <= pad_l[1]) {
      algorithm = dnnl::algorithm::pooling_avg_include_padding;
    } else {
      this->UseCaffeCode("an average window reaches past the padded image");
      return;
    }
  }
  const onednn::Desc src_md = onednn::Plain(src, onednn::Tag::nchw);
  const onednn::Desc dst_md = onednn::Plain(dst, onednn::Tag::nchw);
  // Each pass reads a window of the bottom for each element of the top.
  const double reads =
      4.0 * src[0] * src[1] * dst[2] * dst[3] * kernel[0] * kernel[1];
  if (!this->MakePrimitives(threads::BytesWork(reads), [&] {
        const dnnl::primitive_attr attr = onednn::Attr();
        this->passes_.Make(
            dnnl::pooling_forward::desc(dnnl::prop_kind::forward_training,
                algorithm, src_md, dst_md, strides, kernel, pad_l, pad_r),
            dnnl::pooling_backward::desc(
                algorithm, src_md, dst_md, strides, kernel, pad_l, pad_r),
            attr, src_md, dst_md);
      })) {
    return;
  }
  src_dims_ = src;
}

template class OneDNNPoolingLayer<float>;

}  // namespace caffe
