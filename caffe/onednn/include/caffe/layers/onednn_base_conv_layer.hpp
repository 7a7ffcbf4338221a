#ifndef CAFFE_ONEDNN_BASE_CONV_LAYER_HPP_
#define CAFFE_ONEDNN_BASE_CONV_LAYER_HPP_

#include <cstddef>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/onednn_layer.hpp"
#include "caffe/util/onednn.hpp"

namespace caffe {

namespace onednn {

// The primitives of a convolution, and how Caffe's ConvolutionLayer lays out
// its weights: [outputs, inputs / group, kh, kw].
struct ConvolutionPrimitives {
  typedef dnnl::convolution_forward Forward;
  typedef dnnl::convolution_backward_data BackwardData;
  typedef dnnl::convolution_backward_weights BackwardWeights;
  static dnnl::algorithm Algorithm() {
    return dnnl::algorithm::convolution_direct;
  }
  static Tag Weights(bool grouped) { return grouped ? Tag::goihw : Tag::oihw; }
  // Whether the top is the larger side, the one the kernel runs over.
  static bool Transposed() { return false; }
};

// The primitives of a deconvolution (a convolution's gradient of the data as
// the forward pass), and how Caffe's DeconvolutionLayer lays out its weights:
// [inputs, outputs / group, kh, kw], the convolution's that it transposes.
struct DeconvolutionPrimitives {
  typedef dnnl::deconvolution_forward Forward;
  typedef dnnl::deconvolution_backward_data BackwardData;
  typedef dnnl::deconvolution_backward_weights BackwardWeights;
  static dnnl::algorithm Algorithm() {
    return dnnl::algorithm::deconvolution_direct;
  }
  static Tag Weights(bool grouped) { return grouped ? Tag::giohw : Tag::iohw; }
  static bool Transposed() { return true; }
};

// A layer that runs over the batch in chunks: the scratch memory that each
// argument it reorders for one chunk may take, at least kChunkBytes; the net
// gives more where its own blobs make that a small part of its memory
// (ChunkLayers in caffe/util/onednn_fusion.hpp).
class Chunked {
 public:
  // A megabyte keeps the engine's memory close to Caffe's own on any net
  // (each slot of the scratch buffers holds one such argument) while every
  // chunk is large enough for the kernels to run at full speed (on CIFAR-10
  // "quick", 4 MB chunks were no faster and took 7 MB more; 512 KB chunks were
  // slower).
  static const std::size_t kChunkBytes = 1 << 20;
  virtual ~Chunked() {}
  // Takes effect at the next Reshape.
  void SetChunkBytes(std::size_t bytes) {
    if (bytes < kChunkBytes) bytes = kChunkBytes;
    chunk_bytes_ = bytes;
  }
  std::size_t chunk_bytes() const { return chunk_bytes_; }
  // The images of a chunk, of the current shapes (0 before a Reshape that
  // made primitives).
  virtual int chunk_images() const = 0;

 private:
  std::size_t chunk_bytes_ = kChunkBytes;
};

}  // namespace onednn

/**
 * @brief What the convolution and the deconvolution on oneDNN share: Caffe's
 * layer `CaffeLayer` (a BaseConvolutionLayer) with the forward pass and its
 * bias, the gradients of the data, of the weights and of the bias computed by
 * the oneDNN primitives of `Primitives`. Blobs keep Caffe's layout (NCHW, the
 * weights as `Primitives` says); inside, the primitives work in the layouts
 * they choose.
 *
 * Two spatial axes after the channel axis 1, float only (the factory gives
 * other types Caffe's own layer). A shape oneDNN cannot compute is left to
 * CaffeLayer's code, with a log line.
 */
template <template <typename> class CaffeLayer, class Primitives,
    typename Dtype>
class OneDNNBaseConvolutionLayer : public OneDNNLayer<CaffeLayer, Dtype>,
                                   public onednn::Chunked,
                                   public onednn::TopGiver,
                                   public onednn::BottomDiffGiver {
  ONEDNN_LAYER_MEMBERS(OneDNNBaseConvolutionLayer, CaffeLayer)

 public:
  virtual int chunk_images() const {
    return src_dims_.empty() ? 0 : chunk_images_;
  }

 private:
  // The primitives for a chunk of `images` images of the batch. The layer runs
  // over the batch in chunks, so that the arguments it reorders into the
  // primitives' layouts take no more than chunk_bytes() of scratch memory
  // each (one image at least), whatever the batch size.
  struct Chunk {
    int images;
    dnnl::memory::desc src_md, dst_md;  // Caffe's layouts
    typename Primitives::Forward::primitive_desc fwd_pd;
    typename Primitives::BackwardData::primitive_desc bwd_data_pd;
    typename Primitives::BackwardWeights::primitive_desc bwd_weights_pd;
    dnnl::primitive fwd, bwd_data, bwd_weights;
  };
  // With `like`, the weights and their gradient in the layouts of `like`'s
  // primitives.
  Chunk MakeChunk(int images, const dnnl::memory::dims& src,
      const dnnl::memory::dims& dst, const dnnl::memory::dims& weights,
      const Chunk* like) const;
  const Chunk& ChunkAt(int image) const;

  dnnl::memory::dims
      src_dims_;  // the shape the primitives were made for, if any
  dnnl::memory::desc weights_md_, bias_md_;  // Caffe's layouts
  dnnl::memory::dims strides_, dilates_, pad_l_, pad_r_;
  int chunk_images_ = 0;  // images per chunk; chunks_[1] is the last, shorter
                          // one, if any
  vector<Chunk> chunks_;
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_BASE_CONV_LAYER_HPP_
