#include <algorithm>
#include <cstddef>
#include <vector>

#include "caffe/layers/conv_layer.hpp"
#include "caffe/layers/deconv_layer.hpp"
#include "caffe/layers/onednn_base_conv_layer.hpp"
#include "caffe/util/math_functions.hpp"
#include "caffe/util/onednn.hpp"

namespace caffe {

using onednn::Dims;

namespace {

// The layout `md` of a chunk's argument for the whole batch of `images`
// images, where it is a layout whose images are outermost, each one a dense
// block of the same bytes (one of the tags below): the chunks of a batch are
// then consecutive parts of the batch's buffer. An empty descriptor where `md`
// is of another layout.
onednn::Desc ForBatch(const onednn::Desc& md, int images) {
  const Dims dims = md.dims();
  if (dims.size() != 4) return onednn::Desc();
  Dims batch = dims;
  batch[0] = images;
  for (const onednn::Tag tag : {onednn::Tag::aBcd16b, onednn::Tag::aBcd8b,
           onednn::Tag::abcd, onednn::Tag::acdb}) {
    if (onednn::Plain(dims, tag) == md) return onednn::Plain(batch, tag);
  }
  return onednn::Desc();
}

}  // namespace

template <template <typename> class CaffeLayer, class Primitives,
    typename Dtype>
typename OneDNNBaseConvolutionLayer<CaffeLayer, Primitives, Dtype>::Chunk
OneDNNBaseConvolutionLayer<CaffeLayer, Primitives, Dtype>::MakeChunk(int images,
    const Dims& src_shape, const Dims& dst_shape, const Dims& weights,
    const Chunk* like) const {
  Chunk c;
  c.images = images;
  Dims src = src_shape, dst = dst_shape;
  src[0] = dst[0] = images;
  c.src_md = onednn::Plain(src, onednn::Tag::nchw);
  c.dst_md = onednn::Plain(dst, onednn::Tag::nchw);
  const dnnl::memory::desc no_bias;
  const dnnl::memory::desc& bias = this->bias_term_ ? bias_md_ : no_bias;
  const dnnl::algorithm direct = Primitives::Algorithm();
  const dnnl::primitive_attr attr = onednn::Attr();
  // The weights' layouts: the primitives' choice, or those of `like`, so that
  // all the chunks of a batch take the weights from one reorder and add their
  // gradients in one layout.
  const onednn::Desc fwd_weights =
      like ? like->fwd_pd.weights_desc() : onednn::Any(weights);
  const onednn::Desc data_weights =
      like ? like->bwd_data_pd.weights_desc() : onednn::Any(weights);
  const onednn::Desc diff_weights =
      like ? like->bwd_weights_pd.diff_weights_desc() : onednn::Any(weights);
  typename Primitives::Forward::desc fwd(dnnl::prop_kind::forward_training,
      direct, onednn::Any(src), fwd_weights, bias, onednn::Any(dst), strides_,
      dilates_, pad_l_, pad_r_);
  c.fwd_pd =
      typename Primitives::Forward::primitive_desc(fwd, attr, onednn::Engine());
  typename Primitives::BackwardData::desc bwd_data(direct, onednn::Any(src),
      data_weights, onednn::Any(dst), strides_, dilates_, pad_l_, pad_r_);
  c.bwd_data_pd = typename Primitives::BackwardData::primitive_desc(
      bwd_data, attr, onednn::Engine(), c.fwd_pd);
  typename Primitives::BackwardWeights::desc bwd_weights(direct,
      onednn::Any(src), diff_weights, bias, onednn::Any(dst), strides_,
      dilates_, pad_l_, pad_r_);
  c.bwd_weights_pd = typename Primitives::BackwardWeights::primitive_desc(
      bwd_weights, attr, onednn::Engine(), c.fwd_pd);
  c.fwd = typename Primitives::Forward(c.fwd_pd);
  c.bwd_data = typename Primitives::BackwardData(c.bwd_data_pd);
  c.bwd_weights = typename Primitives::BackwardWeights(c.bwd_weights_pd);
  return c;
}

template <template <typename> class CaffeLayer, class Primitives,
    typename Dtype>
const typename OneDNNBaseConvolutionLayer<CaffeLayer, Primitives, Dtype>::Chunk&
OneDNNBaseConvolutionLayer<CaffeLayer, Primitives, Dtype>::ChunkAt(
    int image) const {
  return src_dims_[0] - image >= chunk_images_ ? chunks_[0] : chunks_[1];
}

template <template <typename> class CaffeLayer, class Primitives,
    typename Dtype>
void OneDNNBaseConvolutionLayer<CaffeLayer, Primitives, Dtype>::Reshape(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  CaffeLayer<Dtype>::Reshape(bottom, top);
  if (this->num_spatial_axes_ != 2 || this->channel_axis_ != 1 ||
      bottom[0]->num_axes() != 4) {
    src_dims_.clear();
    this->UseCaffeCode("not two spatial axes after the channel axis");
    return;
  }
  const Dims src = {bottom[0]->shape(0), bottom[0]->shape(1),
      bottom[0]->shape(2), bottom[0]->shape(3)};
  const std::size_t image_bytes =
      sizeof(float) * std::max(bottom[0]->count(1), top[0]->count(1));
  const int images = static_cast<int>(std::max<std::size_t>(
      1, std::min<std::size_t>(
             src[0], chunk_bytes() / std::max<std::size_t>(image_bytes, 1))));
  if (src == src_dims_ && images == chunk_images_) return;
  src_dims_.clear();
  const int* kernel = this->kernel_shape_.cpu_data();
  const int* stride = this->stride_.cpu_data();
  const int* pad = this->pad_.cpu_data();
  const int* dilation = this->dilation_.cpu_data();
  const Dims dst = {
      src[0], this->num_output_, top[0]->shape(2), top[0]->shape(3)};
  // The kernel runs over the larger side (a convolution's bottom, a
  // deconvolution's top) with the stride, and each of its positions gives one
  // element of the smaller side. Caffe's size of the smaller side is
  // floor((large + 2 pad - extent) / stride) + 1 (a deconvolution's top has
  // the size from which this gives its bottom's): the padding on the far side
  // is what makes oneDNN's formula give the same sizes.
  const bool transposed = Primitives::Transposed();
  const Dims& large = transposed ? dst : src;
  const Dims& small = transposed ? src : dst;
  pad_l_.resize(2);
  pad_r_.resize(2);
  strides_.resize(2);
  dilates_.resize(2);
  for (int i = 0; i < 2; ++i) {
    const int extent = dilation[i] * (kernel[i] - 1) + 1;
    pad_l_[i] = pad[i];
    pad_r_[i] = (small[2 + i] - 1) * stride[i] + extent - large[2 + i] - pad[i];
    strides_[i] = stride[i];
    dilates_[i] = dilation[i] - 1;
  }
  const int g = this->group_;
  const Dims weights =
      g == 1 ? Dims{this->num_output_, src[1], kernel[0], kernel[1]}
             : Dims{g, this->num_output_ / g, src[1] / g, kernel[0], kernel[1]};
  weights_md_ = onednn::Plain(weights, Primitives::Weights(g != 1));
  bias_md_ = onednn::Plain(Dims{this->num_output_}, onednn::Tag::a);
  chunk_images_ = images;
  chunks_.clear();
  // The work of one pass over the largest chunk (each of the three passes does
  // about as much): a product of the kernel at each element of the smaller
  // side; where the kernel is small against the images (a first layer of one
  // or three channels), the bytes of the chunk's bottom, top and weights.
  const double flops = 2.0 * chunk_images_ * this->num_output_ * small[2] *
                       small[3] * (src[1] / g) * kernel[0] * kernel[1];
  const double bytes =
      sizeof(float) * (static_cast<double>(chunk_images_) *
                              (bottom[0]->count(1) + top[0]->count(1)) +
                          this->blobs_[0]->count());
  const double work =
      std::max(threads::FlopsWork(flops), threads::BytesWork(bytes));
  if (this->MakePrimitives(work, [&] {
        chunks_.push_back(MakeChunk(chunk_images_, src, dst, weights, NULL));
        const int last = src[0] % chunk_images_;
        if (last) {
          Chunk c;
          try {
            c = MakeChunk(last, src, dst, weights, &chunks_[0]);
          } catch (const dnnl::error&) {
            // oneDNN computes the last chunk in layouts of its own only.
            c = MakeChunk(last, src, dst, weights, NULL);
          }
          chunks_.push_back(c);
        }
      })) {
    src_dims_ = src;
  }
}

template <template <typename> class CaffeLayer, class Primitives,
    typename Dtype>
void OneDNNBaseConvolutionLayer<CaffeLayer, Primitives, Dtype>::ForwardOneDNN(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  using onednn::Input;
  const dnnl::memory weights = Input(chunks_[0].fwd_pd.weights_desc(),
      weights_md_, this->blobs_[0]->cpu_data(), onednn::kWeights);
  // The last, shorter chunk may want them in another layout.
  const dnnl::memory last_weights =
      chunks_.size() > 1 &&
              chunks_[1].fwd_pd.weights_desc() != weights.get_desc()
          ? Input(chunks_[1].fwd_pd.weights_desc(), weights_md_,
                this->blobs_[0]->cpu_data(), onednn::kWeightsOther)
          : weights;
  // The whole batch's top in the primitive's layout, to the layer that takes
  // it so (TopGiver), where this pass lets it: the top's blob is not written.
  // Each chunk writes its images' part of it, where every chunk's layout is
  // the batch's for its images.
  char* given = NULL;
  std::size_t given_image = 0;  // the bytes of one image there
  if (this->give_ && bottom.size() == 1) {
    const onednn::Desc batch =
        ForBatch(chunks_[0].fwd_pd.dst_desc(), src_dims_[0]);
    if (!batch.is_zero() &&
        (chunks_.size() == 1 ||
            ForBatch(chunks_[1].fwd_pd.dst_desc(), src_dims_[0]) == batch)) {
      given = static_cast<char*>(this->taker_->TakeBottom(batch));
      given_image = batch.get_size() / src_dims_[0];
    }
  }
  const int src_step = bottom[0]->count(1), dst_step = top[0]->count(1);
  for (int i = 0; i < bottom.size(); ++i) {
    for (int n = 0; n < src_dims_[0]; n += chunk_images_) {
      const Chunk& c = ChunkAt(n);
      std::unordered_map<int, dnnl::memory> args;
      args[DNNL_ARG_WEIGHTS] = &c == &chunks_[0] ? weights : last_weights;
      if (this->bias_term_) {
        args[DNNL_ARG_BIAS] = dnnl::memory(bias_md_, onednn::Engine(),
            const_cast<Dtype*>(this->blobs_[1]->cpu_data()));
      }
      args[DNNL_ARG_SRC] = Input(c.fwd_pd.src_desc(), c.src_md,
          bottom[i]->cpu_data() + n * src_step, onednn::kSrc);
      if (given) {
        args[DNNL_ARG_DST] = dnnl::memory(
            c.fwd_pd.dst_desc(), onednn::Engine(), given + n * given_image);
        onednn::Execute(c.fwd, c.fwd_pd.scratchpad_desc(), args);
        continue;
      }
      Dtype* top_data = top[i]->mutable_cpu_data() + n * dst_step;
      const dnnl::memory dst = onednn::OutputBuffer(
          c.fwd_pd.dst_desc(), c.dst_md, top_data, onednn::kDst);
      args[DNNL_ARG_DST] = dst;
      onednn::Execute(c.fwd, c.fwd_pd.scratchpad_desc(), args);
      onednn::Output(dst, c.dst_md, top_data, false);
    }
  }
}

template <template <typename> class CaffeLayer, class Primitives,
    typename Dtype>
void OneDNNBaseConvolutionLayer<CaffeLayer, Primitives, Dtype>::BackwardOneDNN(
    const vector<Blob<Dtype>*>& top, const vector<bool>& propagate_down,
    const vector<Blob<Dtype>*>& bottom) {
  using onednn::Input;
  const bool weights_grad = this->param_propagate_down_[0];
  const bool bias_grad = this->bias_term_ && this->param_propagate_down_[1];
  const bool data_grad = std::find(propagate_down.begin(), propagate_down.end(),
                             true) != propagate_down.end();
  // The weights as the data's gradient takes them, reordered once for the
  // whole batch (twice where the last chunk wants another layout).
  dnnl::memory weights, last_weights;
  if (data_grad) {
    weights = Input(chunks_[0].bwd_data_pd.weights_desc(), weights_md_,
        this->blobs_[0]->cpu_data(), onednn::kWeights);
    last_weights =
        chunks_.size() > 1 &&
                chunks_[1].bwd_data_pd.weights_desc() != weights.get_desc()
            ? Input(chunks_[1].bwd_data_pd.weights_desc(), weights_md_,
                  this->blobs_[0]->cpu_data(), onednn::kWeightsOther)
            : weights;
  }
  // The weights' gradient, summed over the chunks in the primitive's layout
  // and added to the blob's diff once: Caffe adds a layer's parameter
  // gradients to the diffs (shared weights, iter_size), and a reorder into
  // Caffe's layout costs more than the sum of a chunk.
  const dnnl::memory::desc& dw_md =
      chunks_[0].bwd_weights_pd.diff_weights_desc();
  dnnl::memory dw_sum;
  // The whole batch's top diff in a primitive's layout, from the layer that
  // took the top (TopGiver::TakeTopDiff), where it is in the batch's layout of
  // `want`, the layout of the chunk from image `n` on: that chunk's part of it.
  char* given = static_cast<char*>(const_cast<void*>(this->diff_));
  this->diff_ = NULL;
  if (top.size() != 1) given = NULL;
  const onednn::Desc given_md = this->diff_md_;
  const auto top_diff_in = [&](const onednn::Desc& want,
                               const onednn::Desc& plain, int n,
                               const Dtype* top_diff, onednn::Slot slot) {
    if (given) {
      const onednn::Desc batch = ForBatch(want, src_dims_[0]);
      try {
        if (!batch.is_zero() && batch.reshape(given_md.dims()) == given_md) {
          return dnnl::memory(want, onednn::Engine(),
              given + n * (given_md.get_size() / src_dims_[0]));
        }
      } catch (const dnnl::error&) {
      }
    }
    return Input(want, plain, top_diff, slot);
  };
  // The whole batch's bottom diff in the primitive's layout, to the layer
  // that takes it so (BottomDiffGiver), where this pass lets it: the bottom's
  // diff is not written. Each chunk writes its images' part of it.
  char* down = NULL;
  std::size_t down_image = 0;  // the bytes of one image there
  if (this->give_down_ && bottom.size() == 1 && propagate_down[0]) {
    const onednn::Desc batch =
        ForBatch(chunks_[0].bwd_data_pd.diff_src_desc(), src_dims_[0]);
    if (!batch.is_zero() &&
        (chunks_.size() == 1 || ForBatch(chunks_[1].bwd_data_pd.diff_src_desc(),
                                    src_dims_[0]) == batch)) {
      down = static_cast<char*>(this->diff_taker_->TakeTopDiff(batch));
      down_image = batch.get_size() / src_dims_[0];
    }
  }
  const int src_step = bottom[0]->count(1), dst_step = top[0]->count(1);
  for (int i = 0; i < top.size(); ++i) {
    for (int n = 0; n < src_dims_[0]; n += chunk_images_) {
      const Chunk& c = ChunkAt(n);
      const Dtype* top_diff = top[i]->cpu_diff() + n * dst_step;
      dnnl::memory diff_dst;  // the top's diff as the weights' gradient took it
      if (weights_grad || bias_grad) {
        std::unordered_map<int, dnnl::memory> args;
        args[DNNL_ARG_SRC] = Input(c.bwd_weights_pd.src_desc(), c.src_md,
            bottom[i]->cpu_data() + n * src_step, onednn::kSrc);
        diff_dst = top_diff_in(c.bwd_weights_pd.diff_dst_desc(), c.dst_md, n,
            top_diff, onednn::kDst);
        args[DNNL_ARG_DIFF_DST] = diff_dst;
        const dnnl::memory::desc md = c.bwd_weights_pd.diff_weights_desc();
        const bool adds = md == dw_md;
        const dnnl::memory dw(md, onednn::Engine(),
            onednn::Scratch(adds && !dw_sum ? onednn::kDiffWeights
                                            : onednn::kDiffWeightsPart,
                md.get_size()));
        args[DNNL_ARG_DIFF_WEIGHTS] = dw;
        dnnl::memory db;
        if (this->bias_term_) {
          db = dnnl::memory(bias_md_, onednn::Engine(),
              onednn::Scratch(onednn::kDiffBias, bias_md_.get_size()));
          args[DNNL_ARG_DIFF_BIAS] = db;
        }
        onednn::Execute(
            c.bwd_weights, c.bwd_weights_pd.scratchpad_desc(), args);
        if (weights_grad) {
          if (!adds) {
            // A chunk whose gradient is in a layout of its own.
            onednn::Output(
                dw, weights_md_, this->blobs_[0]->mutable_cpu_diff(), true);
          } else if (!dw_sum) {
            dw_sum = dw;
          } else {
            // One layout: the sum runs over the whole buffer, padding of a
            // blocked layout included, which no reorder reads.
            caffe_axpy<Dtype>(static_cast<int>(md.get_size() / sizeof(Dtype)),
                Dtype(1), static_cast<const Dtype*>(dw.get_data_handle()),
                static_cast<Dtype*>(dw_sum.get_data_handle()));
          }
        }
        if (bias_grad) {
          caffe_axpy<Dtype>(this->num_output_, Dtype(1),
              static_cast<const Dtype*>(db.get_data_handle()),
              this->blobs_[1]->mutable_cpu_diff());
        }
      }
      if (propagate_down[i]) {
        std::unordered_map<int, dnnl::memory> args;
        args[DNNL_ARG_WEIGHTS] = &c == &chunks_[0] ? weights : last_weights;
        // The same reorder again only when the data's gradient wants another
        // layout.
        args[DNNL_ARG_DIFF_DST] =
            diff_dst && diff_dst.get_desc() == c.bwd_data_pd.diff_dst_desc()
                ? diff_dst
                : top_diff_in(c.bwd_data_pd.diff_dst_desc(), c.dst_md, n,
                      top_diff, onednn::kDiffDstOther);
        if (down) {
          args[DNNL_ARG_DIFF_SRC] = dnnl::memory(c.bwd_data_pd.diff_src_desc(),
              onednn::Engine(), down + n * down_image);
          onednn::Execute(c.bwd_data, c.bwd_data_pd.scratchpad_desc(), args);
          continue;
        }
        Dtype* bottom_diff = bottom[i]->mutable_cpu_diff() + n * src_step;
        const dnnl::memory diff_src =
            onednn::OutputBuffer(c.bwd_data_pd.diff_src_desc(), c.src_md,
                bottom_diff, onednn::kDiffSrc);
        args[DNNL_ARG_DIFF_SRC] = diff_src;
        onednn::Execute(c.bwd_data, c.bwd_data_pd.scratchpad_desc(), args);
        onednn::Output(diff_src, c.src_md, bottom_diff, false);
      }
    }
  }
  if (dw_sum) {
    onednn::Output(
        dw_sum, weights_md_, this->blobs_[0]->mutable_cpu_diff(), true);
  }
}

// oneDNN computes in float32 only: the factory gives other types Caffe's layer.
template class OneDNNBaseConvolutionLayer<ConvolutionLayer,
    onednn::ConvolutionPrimitives, float>;
template class OneDNNBaseConvolutionLayer<DeconvolutionLayer,
    onednn::DeconvolutionPrimitives, float>;

}  // namespace caffe
