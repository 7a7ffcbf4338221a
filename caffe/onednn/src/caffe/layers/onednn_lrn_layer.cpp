#include <vector>

#include "caffe/layers/onednn_lrn_layer.hpp"
#include "caffe/util/onednn.hpp"

namespace caffe {

using onednn::Dims;

template <typename Dtype>
void OneDNNLRNLayer<Dtype>::Reshape(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  LRNLayer<Dtype>::Reshape(bottom, top);
  const Dims dims = {bottom[0]->shape(0), bottom[0]->shape(1),
      bottom[0]->shape(2), bottom[0]->shape(3)};
  if (dims == dims_) return;
  dims_.clear();
  const LRNParameter& param = this->layer_param_.lrn_param();
  const bool across =
      param.norm_region() == LRNParameter_NormRegion_ACROSS_CHANNELS;
  const dnnl::algorithm algorithm = across
                                        ? dnnl::algorithm::lrn_across_channels
                                        : dnnl::algorithm::lrn_within_channel;
  const float k = across ? param.k() : 1.f;
  const onednn::Desc md = onednn::Plain(dims, onednn::Tag::nchw);
  // oneDNN 2.6 computes LRN in Caffe's layout (NCHW) with its reference code
  // (a backward pass of 64x64x32x32 took 326 ms, Caffe's 41 ms), in NHWC with
  // its JIT kernels: the layer reorders its arguments into NHWC and back. But
  // for a window of one channel, whose JIT backward kernel crashes oneDNN 2.6
  // when it is made (a segfault in dnnl_primitive_create): the reference code
  // in Caffe's layout computes that one.
  const bool one_channel = across && param.local_size() == 1;
  const onednn::Desc work_md =
      onednn::Plain(dims, one_channel ? onednn::Tag::nchw : onednn::Tag::nhwc);
  // The backward pass, the larger, reads the bottom, the top's diff and the
  // forward's workspace and writes the bottom's diff; memory bounds it (one
  // core: AlexNet's norm1, 8x96x55x55, 3.5 ms in NHWC, 3.7 ms estimated).
  const double work =
      threads::BytesWork(4.0 * sizeof(float) * bottom[0]->count());
  if (!this->MakePrimitives(work, [&] {
        const dnnl::primitive_attr attr = onednn::Attr();
        this->passes_.Make(
            dnnl::lrn_forward::desc(dnnl::prop_kind::forward_training,
                algorithm, work_md, param.local_size(), param.alpha(),
                param.beta(), k),
            dnnl::lrn_backward::desc(algorithm, work_md, work_md,
                param.local_size(), param.alpha(), param.beta(), k),
            attr, md, md);
      })) {
    return;
  }
  dims_ = dims;
}

template class OneDNNLRNLayer<float>;

}  // namespace caffe
