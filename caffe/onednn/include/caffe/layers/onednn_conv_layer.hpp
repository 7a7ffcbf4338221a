#ifndef CAFFE_ONEDNN_CONV_LAYER_HPP_
#define CAFFE_ONEDNN_CONV_LAYER_HPP_

#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/conv_layer.hpp"
#include "caffe/layers/onednn_layer.hpp"

namespace caffe {

/**
 * @brief Convolution on oneDNN: the forward pass with its bias, the gradients
 * of the data, of the weights and of the bias. Blobs keep Caffe's layout (NCHW,
 * the weights OIHW); inside, the primitives work in the layouts they choose.
 *
 * Two spatial axes after the channel axis 1, float only (the factory gives
 * other types Caffe's own layer). A shape oneDNN cannot compute is left to
 * ConvolutionLayer's code, with a log line.
 */
template <typename Dtype>
class OneDNNConvolutionLayer : public OneDNNLayer<ConvolutionLayer, Dtype> {
  ONEDNN_LAYER_MEMBERS(OneDNNConvolutionLayer, ConvolutionLayer)

  // The primitives for a chunk of `images` images of the batch. The layer runs
  // over the batch in chunks, so that the arguments it reorders into the
  // primitives' layouts take about a megabyte of scratch memory each, whatever
  // the batch size.
  struct Chunk {
    int images;
    dnnl::memory::desc src_md, dst_md;  // Caffe's layouts
    dnnl::convolution_forward::primitive_desc fwd_pd;
    dnnl::convolution_backward_data::primitive_desc bwd_data_pd;
    dnnl::convolution_backward_weights::primitive_desc bwd_weights_pd;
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

#endif  // CAFFE_ONEDNN_CONV_LAYER_HPP_
