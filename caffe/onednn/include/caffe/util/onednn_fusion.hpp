#ifndef CAFFE_UTIL_ONEDNN_FUSION_HPP_
#define CAFFE_UTIL_ONEDNN_FUSION_HPP_

namespace caffe {

template <typename Dtype>
class Net;

namespace onednn {

// Lets each oneDNN BatchNorm of a net that Init has set up compute the Scale
// that follows it where nothing else can see the blob between the two (both
// in place, no other layer using it between them), with a log line for each
// BatchNorm whose top a Scale reads: fused, or why not; and the ReLU
// (negative_slope 0) that reads the blob next in place, after the fused Scale
// or after a BatchNorm in place without one, on the same terms, with the
// line of the chain saying whether the ReLU is in it; and each oneDNN
// convolution give its top to a BatchNorm that is the next layer and works in
// place on it, in the layout of the convolution's primitives
// (onednn::TopGiver), with a log line for each. The net knows who reads a
// blob; a layer only sees its own bottoms and tops.
void FuseLayers(const Net<float>& net);
// Before the net's forward pass of the layers start to end: a fused chain
// runs as one where the pass runs its layers, else as separate layers; a
// convolution gives its top where the pass runs the BatchNorm too and the net
// has no callbacks around the layers' forward passes.
void BeforeForward(const Net<float>& net, int start, int end);
// Before the net's backward pass of the layers start down to end: as one
// where the pass runs them after a forward pass that ran them as one.
void BeforeBackward(const Net<float>& net, int start, int end);
// Gives each convolution and deconvolution of a net that Init has set up the
// scratch memory that one argument of a chunk of its batch may take
// (onednn::Chunked): a thirty-second of the bytes of the net's blobs, or a
// megabyte where that is more. A convolution fills four scratch slots with
// such arguments at most (its bottom, its top or the top's diff, the top's
// diff in a second layout, the bottom's diff), which all layers share: an
// eighth of the blobs' data, that a training holds twice (data and diff) on
// Caffe's engine. A net of large blobs runs its convolutions on whole batches,
// one of small blobs in chunks of a megabyte.
void ChunkLayers(const Net<float>& net);

// A callback around a net's layers' passes (Net::Callback) for which the
// fused chains need not run as separate layers: it reads and writes no blob of
// the layers' between them, and takes the results of a layer of a chain only
// after the layer whose pass computes them (ComputedAt): the parameter
// gradients of a Scale after its BatchNorm's backward pass. The gradient sums
// of an MPI job's ranks are one.
class ChainAwareCallback {
 public:
  virtual ~ChainAwareCallback() {}
};
// The index of the layer whose passes compute the results of the layer
// `index` of a net that FuseLayers has seen: the BatchNorm of a chain for its
// Scale and its ReLU, else `index`. (A pass that runs the chain's layers apart
// computes them earlier, at their own index, in backward: never later.)
int ComputedAt(const Net<float>& net, int index);

// Double precision runs on Caffe's own layers: nothing to fuse.
inline int ComputedAt(const Net<double>&, int index) {
  return index;
}
inline void FuseLayers(const Net<double>&) {}
inline void ChunkLayers(const Net<double>&) {}
inline void BeforeForward(const Net<double>&, int, int) {}
inline void BeforeBackward(const Net<double>&, int, int) {}

}  // namespace onednn
}  // namespace caffe

#endif  // CAFFE_UTIL_ONEDNN_FUSION_HPP_
