#ifndef CAFFE_UTIL_ONEDNN_HPP_
#define CAFFE_UTIL_ONEDNN_HPP_

// What the layers of the ONEDNN engine share: oneDNN's CPU engine and stream,
// the scratch buffers of one layer call, and the moves of a blob between
// Caffe's layout and the layout a primitive chose. Blobs keep Caffe's layout
// between layers; a primitive that computes faster in a blocked layout gets its
// arguments reordered into scratch buffers, and its results reordered back,
// inside the layer.

#include <cstddef>
#include <string>
#include <unordered_map>

#include <oneapi/dnnl/dnnl.hpp>

namespace caffe {
namespace onednn {

typedef dnnl::memory::dims Dims;
typedef dnnl::memory::desc Desc;
typedef dnnl::memory::format_tag Tag;

// Scratch slots: every argument of one layer call that is not a blob gets a
// slot of its own, so that no two of them share memory while a primitive runs.
// A forward pass and a backward pass never run at once, so a slot may hold an
// argument of either kind where the two passes need one each.
enum Slot {
  kScratchpad,    // the primitive's own scratchpad
  kWeights,       // the weights in the primitive's layout
  kSrc,           // the bottom in the primitive's layout
  kDst,           // the top, or its diff, in the primitive's layout
  kDiffDstOther,  // the top's diff for a second primitive that wants another
                  // layout
  kWeightsOther,  // the weights in a second primitive's layout
  kDiffWeights,  // the weights' gradient in the primitive's layout, summed over
                 // the parts of a batch before it is added to the blob's diff
  kDiffWeightsPart,  // the weights' gradient of one part of the batch, before
                     // it is added to kDiffWeights
  kDiffBias,         // the bias gradient before it is added to the blob's diff
  kDiffSrc,          // the bottom's diff in the primitive's layout
  kStaged,        // a result on its way into Caffe's layout, where one reorder
                  // runs slower than two (Output)
  kTopDiffTaken,  // a top's diff from the layer after (TopDiffTaker),
  kTopDiffTakenOther,  // ... and the next one, while the layer after reads
                       // the last one as its own top's diff
  kSlots
};

dnnl::engine& Engine();
dnnl::stream& Stream();

// A buffer of at least `bytes`, aligned for vector loads. The buffers belong to
// the calling thread and are shared by all its layers: they live during one
// layer call only, so a net holds the largest of each slot once instead of one
// set per layer.
void* Scratch(Slot slot, std::size_t bytes);

// The attribute of every primitive of the engine: its scratchpad is the
// kScratchpad slot; with `accumulate`, the primitive adds its result to its
// destination (a sum post-op), as Caffe adds parameter gradients to the diffs.
dnnl::primitive_attr Attr(bool accumulate = false);

// A plain float32 descriptor in Caffe's layout (dense, row-major).
Desc Plain(const Dims& dims, Tag tag);
// The same dimensions in whatever layout the primitive prefers.
Desc Any(const Dims& dims);

// Executes a primitive on the stream, with its scratchpad, and waits for it.
void Execute(const dnnl::primitive& p, const dnnl::memory::desc& scratchpad,
    std::unordered_map<int, dnnl::memory> args);

// Copies `from` into `to`, each in its own layout (added to what `to` holds,
// with `accumulate`), on the calling thread's thread count. The primitive is
// made once per pair of layouts and thread count and kept for the thread.
void Reorder(
    const dnnl::memory& from, const dnnl::memory& to, bool accumulate = false);

// A blob's buffer as an argument that the primitive wants in `want`: the blob
// itself when that is Caffe's layout, else a reorder of it into `slot`.
dnnl::memory Input(
    const Desc& want, const Desc& plain, const void* data, Slot slot);
// Where the primitive writes a result that belongs in `data`: `data` itself
// when `want` is Caffe's layout, else `slot`; Output() then moves it into
// `data`.
dnnl::memory OutputBuffer(
    const Desc& want, const Desc& plain, void* data, Slot slot);
// Moves a result into the blob buffer `data`, in Caffe's layout: overwriting
// it, or added to it where Caffe accumulates (parameter gradients). A layout
// blocked in two dimensions whose innermost block runs over the outer of the
// two (the weights' layout that oneDNN's convolutions choose, OIhw16i16o)
// goes through the layout blocked in the other dimension alone: oneDNN's
// reorder of it into Caffe's layout in one step is its generic kernel, several
// times slower than the two steps (6.5 against 1.1 ms for 2048 x 1024 weights
// on one core).
void Output(
    const dnnl::memory& result, const Desc& plain, void* data, bool accumulate);

class TopGiver;

// A layer whose forward pass can take its bottom in the layout of its
// primitives straight from the layer that computes it (a TopGiver), which
// then leaves the bottom's blob unwritten, and whose backward pass can give
// that layer the bottom's diff in the same layout, besides writing the blob's
// diff. The net lets the two do so (FuseLayers in
// caffe/util/onednn_fusion.hpp) where the taker is the next layer, the first
// to read the blob, and works in place: its top overwrites the blob, and no one
// reads it between the two in a pass that runs both (no callbacks).
class BottomTaker {
 public:
  virtual ~BottomTaker() {}
  // Where the layer before puts this layer's bottom for the next forward pass,
  // in `md`: a buffer of md.get_size() bytes, or NULL where this layer does
  // not take it in `md` (another shape or layout, Caffe's code).
  virtual void* TakeBottom(const Desc& md) = 0;
  // Forgets a bottom given and not read (a pass that starts at this layer).
  virtual void DropBottom() = 0;
  // The layer before, and whether the next backward pass gives it the
  // bottom's diff (TopGiver::TakeTopDiff).
  void SetGiver(TopGiver* giver) { giver_ = giver; }
  void GiveDiffInPass(bool give) { give_diff_ = giver_ && give; }

 protected:
  TopGiver* giver_ = NULL;
  bool give_diff_ = false;
};

// A layer whose forward pass can give its top to a BottomTaker (the next
// layer) in the layout of its primitives, leaving the top's blob unwritten,
// and whose backward pass can take the top's diff from it in that layout.
class TopGiver {
 public:
  virtual ~TopGiver() {}
  // The taker, the layer `index` of the net, for every forward pass that runs
  // both (GiveInPass).
  void GiveTopTo(BottomTaker* taker, int index) {
    taker_ = taker;
    taker_index_ = index;
  }
  int taker_index() const { return taker_ ? taker_index_ : -1; }
  // Whether the next forward pass gives its top to the taker.
  void GiveInPass(bool give) { give_ = taker_ && give; }
  // The top's diff for the next backward pass, in `md`, from the taker's
  // backward pass just before; the buffer is the taker's scratch slot kDst,
  // which lives until this layer's backward pass reads it.
  void TakeTopDiff(const void* data, const Desc& md) {
    diff_ = data;
    diff_md_ = md;
  }
  void DropTopDiff() { diff_ = NULL; }

 protected:
  BottomTaker* taker_ = NULL;
  int taker_index_ = -1;
  bool give_ = false;
  const void* diff_ = NULL;
  Desc diff_md_;
};

// A layer whose backward pass can take its top's diff in the layout of its
// primitives from the layer after it, which computes it in that layout (a
// BottomDiffGiver) and leaves the blob's diff unwritten. The net lets the two
// do so (FuseLayers in caffe/util/onednn_fusion.hpp) where this layer works in
// place and overwrites the blob's diff with its bottom's diff, and the layers
// between the two change nothing of the diff: a Clip in place, whose gradient
// passes everywhere (its bottom is its top, within its bounds), and the Scale
// that this layer computes.
class TopDiffTaker {
 public:
  virtual ~TopDiffTaker() {}
  // Where the layer after writes this layer's top diff for the current
  // backward pass, in `md`: a buffer of md.get_size() bytes, or NULL where
  // this layer does not take it in `md` in this pass.
  virtual void* TakeTopDiff(const Desc& md) = 0;
  // Forgets a diff given and not read (a pass that ends before this layer).
  virtual void DropTopDiffTaken() = 0;
};

// A layer whose backward pass can give its bottom's diff to a TopDiffTaker
// (a layer before it) in the layout of its primitives, leaving the blob's diff
// unwritten.
class BottomDiffGiver {
 public:
  virtual ~BottomDiffGiver() {}
  // The taker, the layer `index` of the net, for every backward pass that runs
  // both (GiveBottomDiffInPass).
  void GiveBottomDiffTo(TopDiffTaker* taker, int index) {
    diff_taker_ = taker;
    diff_taker_index_ = index;
  }
  int diff_taker_index() const { return diff_taker_ ? diff_taker_index_ : -1; }
  // Whether the next backward pass gives the bottom's diff to the taker.
  void GiveBottomDiffInPass(bool give) { give_down_ = diff_taker_ && give; }

 protected:
  TopDiffTaker* diff_taker_ = NULL;
  int diff_taker_index_ = -1;
  bool give_down_ = false;
};

// Whether a layer of the engine computes its current shapes with the code of
// Caffe's own layer (its base class), because oneDNN cannot or, with `faster`,
// because Caffe's code is faster: set by Use, with a log line that names the
// layer and the reason once per layer; cleared by Clear.
class Fallback {
 public:
  Fallback() : active_(false), logged_(false) {}
  bool active() const { return active_; }
  void Use(const std::string& layer, const std::string& why, bool faster);
  void Clear() { active_ = false; }

 private:
  bool active_;
  bool logged_;
};

}  // namespace onednn
}  // namespace caffe

#endif  // CAFFE_UTIL_ONEDNN_HPP_
