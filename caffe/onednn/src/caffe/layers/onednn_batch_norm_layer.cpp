#include <vector>

#include "caffe/layers/onednn_batch_norm_layer.hpp"
#include "caffe/util/math_functions.hpp"
#include "caffe/util/onednn.hpp"

namespace caffe {

using onednn::Dims;

template <typename Dtype>
void OneDNNBatchNormLayer<Dtype>::Reshape(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  BatchNormLayer<Dtype>::Reshape(bottom, top);
  const int num = bottom[0]->shape(0);
  const Dims dims = {
      num, this->channels_, bottom[0]->count() / (num * this->channels_), 1};
  const bool global = this->use_global_stats_;
  if (dims == dims_ && global == global_) return;
  dims_.clear();
  md_ = onednn::Plain(dims, onednn::Tag::nchw);
  // oneDNN 2.6 normalises Caffe's layout (NCHW) with generic code, no faster
  // than Caffe's own, and blocks of channels with its JIT kernels, twice as
  // fast with the reorders into them and back (64x64x32x32, one thread: 10 ms
  // forward and 14 ms backward in NCHW, 5.3 and 6.8 ms blocked). The blocks
  // are the vector width: 16 channels on AVX-512, 8 below.
  const unsigned avx512 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core);
  const bool wide =
      (static_cast<unsigned>(dnnl::get_effective_cpu_isa()) & avx512) == avx512;
  work_md_ =
      onednn::Plain(dims, wide ? onednn::Tag::nChw16c : onednn::Tag::nChw8c);
  const dnnl::normalization_flags flags =
      global ? dnnl::normalization_flags::use_global_stats
             : dnnl::normalization_flags::none;
  // The backward pass, the larger, reads the bottom and the top's diff for
  // the statistics of the gradient, both again for the bottom's diff, and
  // writes it: five passes over the blob.
  const double work =
      threads::BytesWork(5.0 * sizeof(float) * bottom[0]->count());
  if (this->MakePrimitives(work, [&] {
        const dnnl::primitive_attr attr = onednn::Attr();
        // With use_global_stats the statistics are inputs.
        passes_.Make(
            dnnl::batch_normalization_forward::desc(
                dnnl::prop_kind::forward_training, work_md_, this->eps_, flags),
            dnnl::batch_normalization_backward::desc(
                dnnl::prop_kind::backward_data, work_md_, work_md_, this->eps_,
                flags),
            attr, md_, md_);
      })) {
    dims_ = dims;
    global_ = global;
  }
}

template <typename Dtype>
void OneDNNBatchNormLayer<Dtype>::ForwardOneDNN(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  const int channels = this->channels_;
  if (global_) {
    // Caffe's moving averages, divided by their accumulated weight.
    const Dtype weight = this->blobs_[2]->cpu_data()[0];
    const Dtype scale_factor = weight == 0 ? 0 : 1 / weight;
    caffe_cpu_scale(channels, scale_factor, this->blobs_[0]->cpu_data(),
        this->mean_.mutable_cpu_data());
    caffe_cpu_scale(channels, scale_factor, this->blobs_[1]->cpu_data(),
        this->variance_.mutable_cpu_data());
  }
  const dnnl::engine& engine = onednn::Engine();
  // In place, the bottom that the backward pass needs is kept in the blocked
  // layout (the top overwrites it).
  dnnl::memory src;
  if (bottom[0] == top[0]) {
    if (!kept_ || kept_->size() < work_md_.get_size()) {
      kept_.reset(new SyncedMemory(work_md_.get_size()));
    }
    dnnl::memory plain(md_, engine, const_cast<Dtype*>(bottom[0]->cpu_data()));
    src = dnnl::memory(work_md_, engine, kept_->mutable_cpu_data());
    dnnl::reorder(plain, src).execute(onednn::Stream(), plain, src);
    onednn::Stream().wait();
  } else {
    src = passes_.Bottom(bottom[0]->cpu_data());
  }
  passes_.Forward(src, top[0]->mutable_cpu_data(),
      Statistics(
          passes_.forward().mean_desc(), passes_.forward().variance_desc()));
  if (!global_) {
    // The moving averages of the batch statistics, as Caffe's code keeps them:
    // the variance stored unbiased, normalised with the biased one.
    const Dtype fraction = this->moving_average_fraction_;
    this->blobs_[2]->mutable_cpu_data()[0] *= fraction;
    this->blobs_[2]->mutable_cpu_data()[0] += 1;
    caffe_cpu_axpby(channels, Dtype(1), this->mean_.cpu_data(), fraction,
        this->blobs_[0]->mutable_cpu_data());
    const int m = bottom[0]->count() / channels;
    const Dtype bias_correction_factor = m > 1 ? Dtype(m) / (m - 1) : 1;
    caffe_cpu_axpby(channels, bias_correction_factor,
        this->variance_.cpu_data(), fraction,
        this->blobs_[1]->mutable_cpu_data());
  }
}

template <typename Dtype>
void OneDNNBatchNormLayer<Dtype>::BackwardOneDNN(
    const vector<Blob<Dtype>*>& top, const vector<bool>& propagate_down,
    const vector<Blob<Dtype>*>& bottom) {
  const dnnl::memory src =
      bottom[0] == top[0]
          ? dnnl::memory(work_md_, onednn::Engine(), kept_->mutable_cpu_data())
          : passes_.Bottom(bottom[0]->cpu_data());
  passes_.Backward(src, top[0]->cpu_diff(), bottom[0]->mutable_cpu_diff(),
      Statistics(
          passes_.backward().mean_desc(), passes_.backward().variance_desc()));
}

template <typename Dtype>
std::unordered_map<int, dnnl::memory> OneDNNBatchNormLayer<Dtype>::Statistics(
    const onednn::Desc& mean, const onednn::Desc& variance) {
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_MEAN] =
      dnnl::memory(mean, onednn::Engine(), this->mean_.mutable_cpu_data());
  args[DNNL_ARG_VARIANCE] = dnnl::memory(
      variance, onednn::Engine(), this->variance_.mutable_cpu_data());
  return args;
}

template class OneDNNBatchNormLayer<float>;

}  // namespace caffe
