#include <vector>

#include "caffe/layers/onednn_batch_norm_layer.hpp"
#include "caffe/layers/onednn_relu_layer.hpp"
#include "caffe/layers/onednn_scale_layer.hpp"
#include "caffe/util/math_functions.hpp"
#include "caffe/util/onednn.hpp"

namespace caffe {

using onednn::Dims;

template <typename Dtype>
void OneDNNBatchNormLayer<Dtype>::Make(
    dnnl::normalization_flags flags, bool scale, bool relu, Primitives* p) {
  if (scale) {
    flags |= dnnl::normalization_flags::use_scale;
    if (scale_->blobs().size() > 1) {
      flags |= dnnl::normalization_flags::use_shift;
    }
  }
  // In training, the workspace of the forward pass holds where the output is
  // above 0, and the backward pass passes the top's diff there.
  if (relu) flags |= dnnl::normalization_flags::fuse_norm_relu;
  p->scale = scale;
  p->relu = relu;
  const dnnl::primitive_attr attr = onednn::Attr();
  // Training in either phase: a net may run backward in its TEST phase too
  // (force_backward); with use_global_stats the statistics are inputs.
  dnnl::batch_normalization_forward::desc fwd(
      dnnl::prop_kind::forward_training, work_md_, this->eps_, flags);
  p->fwd_pd = dnnl::batch_normalization_forward::primitive_desc(
      fwd, attr, onednn::Engine());
  dnnl::batch_normalization_backward::desc bwd(
      // With the factor's and the bias's gradients.
      scale ? dnnl::prop_kind::backward : dnnl::prop_kind::backward_data,
      work_md_, work_md_, this->eps_, flags);
  p->bwd_pd = dnnl::batch_normalization_backward::primitive_desc(
      bwd, attr, onednn::Engine(), p->fwd_pd);
  p->fwd = dnnl::batch_normalization_forward(p->fwd_pd);
  p->bwd = dnnl::batch_normalization_backward(p->bwd_pd);
}

template <typename Dtype>
void OneDNNBatchNormLayer<Dtype>::Reshape(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  BatchNormLayer<Dtype>::Reshape(bottom, top);
  computed_scale_ = false;
  computed_relu_ = false;
  in_place_ = bottom[0] == top[0];
  const int num = bottom[0]->shape(0);
  const Dims dims = {
      num, this->channels_, bottom[0]->count() / (num * this->channels_), 1};
  const bool global = this->use_global_stats_;
  const bool with_scale = scale_ != NULL;
  const bool with_relu = relu_ != NULL;
  if (dims == dims_ && global == global_ && with_scale == with_scale_ &&
      with_relu == with_relu_) {
    return;
  }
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
        Make(flags, false, false, &plain_);
        if (with_scale) Make(flags, true, false, &scaled_);
        if (with_relu) Make(flags, with_scale, true, &relu_chain_);
      })) {
    dims_ = dims;
    global_ = global;
    with_scale_ = with_scale;
    with_relu_ = with_relu;
    const std::size_t workspace =
        with_relu ? relu_chain_.fwd_pd.workspace_desc().get_size() : 0;
    if (workspace && (!workspace_ || workspace_->size() < workspace)) {
      workspace_.reset(new SyncedMemory(workspace));
    }
  }
}

template <typename Dtype>
void OneDNNBatchNormLayer<Dtype>::Compute(OneDNNScaleLayer<Dtype>* scale,
    int scale_index, OneDNNReLULayer<Dtype>* relu, int relu_index) {
  scale_ = scale;
  scale_index_ = scale_index;
  relu_ = relu;
  relu_index_ = relu_index;
  dims_.clear();
}

template <typename Dtype>
void OneDNNBatchNormLayer<Dtype>::Keep() {
  if (!kept_ || kept_->size() < work_md_.get_size()) {
    kept_.reset(new SyncedMemory(work_md_.get_size()));
  }
}

template <typename Dtype>
void* OneDNNBatchNormLayer<Dtype>::TakeBottom(const dnnl::memory::desc& md) {
  if (!in_place_ || this->on_caffe_code() || dims_.empty()) return NULL;
  // A convolution's top of N x C x H x W in the blocks of work_md_ holds the
  // bytes of work_md_'s N x C x HW x 1.
  try {
    if (md.reshape(dims_) != work_md_) return NULL;
  } catch (const dnnl::error&) {
    return NULL;
  }
  Keep();
  bottom_taken_ = true;
  return kept_->mutable_cpu_data();
}

template <typename Dtype>
void* OneDNNBatchNormLayer<Dtype>::TakeTopDiff(const dnnl::memory::desc& md) {
  if (!in_place_ || this->on_caffe_code() || dims_.empty()) return NULL;
  // A Scale that runs its own backward pass reads the blob's diff.
  if (scale_ && !computes_scale_gradients()) return NULL;
  try {
    if (md.reshape(dims_) != work_md_) return NULL;
  } catch (const dnnl::error&) {
    return NULL;
  }
  // Two scratch slots in turn: the layer after reads its own top's diff from
  // the one that the BatchNorm after it took last, while it writes this one.
  static thread_local bool other = false;
  other = !other;
  top_diff_taken_ = onednn::Scratch(
      other ? onednn::kTopDiffTakenOther : onednn::kTopDiffTaken,
      work_md_.get_size());
  return top_diff_taken_;
}

namespace {

// A Scale's parameter as an argument of the normalisation: one value per
// channel.
dnnl::memory ChannelValues(int channels, const float* data) {
  return dnnl::memory(onednn::Plain(Dims{channels}, onednn::Tag::a),
      onednn::Engine(), const_cast<float*>(data));
}

}  // namespace

template <typename Dtype>
void OneDNNBatchNormLayer<Dtype>::Normalise(
    const Primitives& p, const dnnl::memory& src, Dtype* top_data) {
  const dnnl::engine& engine = onednn::Engine();
  const dnnl::memory dst =
      onednn::OutputBuffer(work_md_, md_, top_data, onednn::kDst);
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = src;
  args[DNNL_ARG_DST] = dst;
  args[DNNL_ARG_MEAN] = dnnl::memory(
      p.fwd_pd.mean_desc(), engine, this->mean_.mutable_cpu_data());
  args[DNNL_ARG_VARIANCE] = dnnl::memory(
      p.fwd_pd.variance_desc(), engine, this->variance_.mutable_cpu_data());
  if (p.relu) {
    args[DNNL_ARG_WORKSPACE] = dnnl::memory(
        p.fwd_pd.workspace_desc(), engine, workspace_->mutable_cpu_data());
  }
  if (p.scale) {
    const vector<shared_ptr<Blob<Dtype> > >& params = scale_->blobs();
    args[DNNL_ARG_SCALE] =
        ChannelValues(this->channels_, params[0]->cpu_data());
    if (params.size() > 1) {
      args[DNNL_ARG_SHIFT] =
          ChannelValues(this->channels_, params[1]->cpu_data());
    }
  }
  onednn::Execute(p.fwd, p.fwd_pd.scratchpad_desc(), args);
  onednn::Output(dst, md_, top_data, false);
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
  // The layer before may have written it there already (TakeBottom).
  dnnl::memory src;
  if (bottom[0] == top[0]) {
    Keep();
    src = dnnl::memory(work_md_, engine, kept_->mutable_cpu_data());
    if (!bottom_taken_) {
      onednn::Reorder(
          dnnl::memory(md_, engine, const_cast<Dtype*>(bottom[0]->cpu_data())),
          src);
    }
  } else {
    src = onednn::Input(work_md_, md_, bottom[0]->cpu_data(), onednn::kSrc);
  }
  bottom_taken_ = false;
  computed_scale_ = forward_fused_ && with_scale_;
  computed_relu_ = forward_relu_ && with_relu_;
  Normalise(computed_relu_    ? relu_chain_
            : computed_scale_ ? scaled_
                              : plain_,
      src, top[0]->mutable_cpu_data());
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
void OneDNNBatchNormLayer<Dtype>::Normalised(Dtype* normalised) {
  // A pair is in place: the bottom is kept. The statistics are those of the
  // last forward pass, which the normalisation alone computes again from the
  // same bottom, or takes as they are with use_global_stats.
  const threads::Scope scope(this->threads());
  Normalise(plain_,
      dnnl::memory(work_md_, onednn::Engine(), kept_->mutable_cpu_data()),
      normalised);
}

template <typename Dtype>
void OneDNNBatchNormLayer<Dtype>::BackwardOneDNN(
    const vector<Blob<Dtype>*>& top, const vector<bool>& propagate_down,
    const vector<Blob<Dtype>*>& bottom) {
  // The ReLU's gradient from the workspace of the last forward pass, which
  // computed the Scale's too where there is one.
  const bool relu = computes_relu_gradient();
  const Primitives& p = relu                         ? relu_chain_
                        : computes_scale_gradients() ? scaled_
                                                     : plain_;
  const dnnl::engine& engine = onednn::Engine();
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] =
      bottom[0] == top[0]
          ? dnnl::memory(work_md_, engine, kept_->mutable_cpu_data())
          : onednn::Input(work_md_, md_, bottom[0]->cpu_data(), onednn::kSrc);
  args[DNNL_ARG_MEAN] = dnnl::memory(
      p.bwd_pd.mean_desc(), engine, this->mean_.mutable_cpu_data());
  args[DNNL_ARG_VARIANCE] = dnnl::memory(
      p.bwd_pd.variance_desc(), engine, this->variance_.mutable_cpu_data());
  // The top's diff that the layer after wrote in the blocked layout
  // (TakeTopDiff), or the blob's.
  const dnnl::memory diff_dst =
      top_diff_taken_
          ? dnnl::memory(work_md_, engine, top_diff_taken_)
          : onednn::Input(work_md_, md_, top[0]->cpu_diff(), onednn::kDst);
  top_diff_taken_ = NULL;
  args[DNNL_ARG_DIFF_DST] = diff_dst;
  Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
  // The bottom's diff that the layer before takes in the blocked layout
  // (BottomTaker) stays there, in place of the top's diff (the primitive
  // works in place), after it is written into the blob.
  const bool give = this->give_diff_ && in_place_ &&
                    diff_dst.get_data_handle() != top[0]->cpu_diff();
  const dnnl::memory diff_src =
      give ? diff_dst
           : onednn::OutputBuffer(work_md_, md_, bottom_diff, onednn::kDiffSrc);
  args[DNNL_ARG_DIFF_SRC] = diff_src;
  if (relu) {
    args[DNNL_ARG_WORKSPACE] = dnnl::memory(
        p.bwd_pd.workspace_desc(), engine, workspace_->mutable_cpu_data());
  }
  const int channels = this->channels_;
  float* diff_scale = NULL;
  float* diff_shift = NULL;
  if (p.scale) {
    const vector<shared_ptr<Blob<Dtype> > >& params = scale_->blobs();
    args[DNNL_ARG_SCALE] = ChannelValues(channels, params[0]->cpu_data());
    // oneDNN 2.6 wants the shift in the backward pass too, though its
    // gradients do not depend on it.
    if (params.size() > 1) {
      args[DNNL_ARG_SHIFT] = ChannelValues(channels, params[1]->cpu_data());
    }
    const std::size_t bytes = sizeof(float) * channels;
    diff_scale =
        static_cast<float*>(onednn::Scratch(onednn::kDiffWeights, bytes));
    diff_shift = static_cast<float*>(onednn::Scratch(onednn::kDiffBias, bytes));
    args[DNNL_ARG_DIFF_SCALE] = ChannelValues(channels, diff_scale);
    args[DNNL_ARG_DIFF_SHIFT] = ChannelValues(channels, diff_shift);
  }
  onednn::Execute(p.bwd, p.bwd_pd.scratchpad_desc(), args);
  onednn::Output(diff_src, md_, bottom_diff, false);
  if (give) this->giver_->TakeTopDiff(diff_src.get_data_handle(), work_md_);
  if (!p.scale) return;
  // The Scale's parameter gradients where its own code would give them: the
  // factor's as the Scale puts it, the bias's always added, as Caffe's Bias
  // layer adds it.
  const vector<shared_ptr<Blob<Dtype> > >& params = scale_->blobs();
  if (scale_->param_propagate_down(0)) {
    scale_->PutFactorDiff(diff_scale, params[0].get(), bottom[0]->count());
  }
  if (params.size() > 1 && scale_->param_propagate_down(1)) {
    caffe_axpy(channels, Dtype(1), diff_shift, params[1]->mutable_cpu_diff());
  }
}

template class OneDNNBatchNormLayer<float>;

}  // namespace caffe
