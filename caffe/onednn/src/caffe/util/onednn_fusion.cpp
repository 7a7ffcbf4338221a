#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "caffe/common.hpp"
#include "caffe/layers/onednn_base_conv_layer.hpp"
#include "caffe/layers/onednn_batch_norm_layer.hpp"
#include "caffe/layers/onednn_relu_layer.hpp"
#include "caffe/layers/onednn_scale_layer.hpp"
#include "caffe/net.hpp"
#include "caffe/util/onednn_fusion.hpp"

namespace caffe {
namespace onednn {

namespace {

bool Uses(const Net<float>& net, int layer, int blob) {
  const vector<int>& bottoms = net.bottom_ids(layer);
  const vector<int>& tops = net.top_ids(layer);
  return std::count(bottoms.begin(), bottoms.end(), blob) > 0 ||
         std::count(tops.begin(), tops.end(), blob) > 0;
}

// Why the BatchNorm `bn` and the Scale `scale` that reads its top cannot run
// as one primitive, or an empty string where they can.
std::string WhyNotFused(const Net<float>& net, int bn, int scale) {
  const int blob = net.top_ids(bn)[0];
  const string& name = net.blob_names()[blob];
  if (net.bottom_ids(bn)[0] != blob) return "the BatchNorm is not in place";
  if (net.top_ids(scale).size() != 1 || net.top_ids(scale)[0] != blob) {
    return "the Scale is not in place";
  }
  for (int i = bn + 1; i < scale; ++i) {
    if (Uses(net, i, blob)) {
      return "layer " + net.layer_names()[i] + " uses blob " + name +
             " between them";
    }
  }
  if (net.bottom_ids(scale).size() != 1) {
    return "the Scale's factor is its second bottom";
  }
  const Layer<float>& layer = *net.layers()[scale];
  const ScaleParameter& param = layer.layer_param().scale_param();
  const Blob<float>& data = *net.blobs()[blob];
  if (data.CanonicalAxisIndex(param.axis()) != 1 || param.num_axes() != 1) {
    return "the Scale's factor is not one value per channel";
  }
  if (!dynamic_cast<OneDNNBatchNormLayer<float>*>(net.layers()[bn].get()) ||
      !dynamic_cast<OneDNNScaleLayer<float>*>(net.layers()[scale].get())) {
    return "not both on the ONEDNN engine";
  }
  // The BatchNorm's backward pass gives the Scale's parameter gradients.
  if (net.layer_need_backward()[scale] && !net.layer_need_backward()[bn]) {
    return "the BatchNorm has no backward pass";
  }
  return "";
}

// The first layer from `from` on that reads `blob`, and, with `type`, the
// first layer of that type that reads it as its first bottom; -1 where there
// is none.
int FirstReader(
    const Net<float>& net, int from, int blob, const char* type = NULL) {
  const vector<shared_ptr<Layer<float> > >& layers = net.layers();
  for (int i = from; i < static_cast<int>(layers.size()); ++i) {
    const vector<int>& bottoms = net.bottom_ids(i);
    if (type ? string(layers[i]->type()) == type && bottoms[0] == blob
             : std::count(bottoms.begin(), bottoms.end(), blob) > 0) {
      return i;
    }
  }
  return -1;
}

// Caffe splits a blob that several layers read: the first layer of `type`
// that reads one of the tops of the Split `split` as its first bottom, among
// the others that share the blob; -1 where there is none.
int FirstAfterSplit(const Net<float>& net, int split, const char* type) {
  int found = -1;
  for (int top : net.top_ids(split)) {
    const int i = FirstReader(net, split + 1, top, type);
    if (i >= 0 && (found < 0 || i < found)) found = i;
  }
  return found;
}

// The first reader of `blob` after the layer `from` where it is a layer of
// `type`, or where a Split of the blob comes first, the first layer of `type`
// that reads one of the Split's tops (`*split` then says so); -1 where there is
// none.
int NextOfType(
    const Net<float>& net, int from, int blob, const char* type, bool* split) {
  *split = false;
  const int reader = FirstReader(net, from + 1, blob);
  if (reader < 0) return -1;
  const string reader_type = net.layers()[reader]->type();
  if (reader_type == type) return reader;
  if (reader_type != "Split") return -1;
  const int found = FirstAfterSplit(net, reader, type);
  *split = found >= 0;
  return found;
}

// Why the ReLU `relu`, the first reader of the BatchNorm `bn`'s top after the
// layer `last` (the BatchNorm, or the Scale that it computes), cannot run in
// the BatchNorm's primitive, or an empty string where it can.
std::string WhyNotWithReLU(const Net<float>& net, int bn, int last, int relu) {
  const int blob = net.top_ids(bn)[0];
  if (net.bottom_ids(bn)[0] != blob) return "the BatchNorm is not in place";
  if (net.bottom_ids(relu)[0] != blob || net.top_ids(relu)[0] != blob) {
    return "the ReLU is not in place";
  }
  for (int i = last + 1; i < relu; ++i) {
    if (Uses(net, i, blob)) {
      return "layer " + net.layer_names()[i] + " uses blob " +
             net.blob_names()[blob] + " before the ReLU";
    }
  }
  const Layer<float>& layer = *net.layers()[relu];
  if (layer.layer_param().relu_param().negative_slope() != 0) {
    return "the ReLU's negative_slope is not 0";
  }
  if (!dynamic_cast<OneDNNBatchNormLayer<float>*>(net.layers()[bn].get()) ||
      !dynamic_cast<OneDNNReLULayer<float>*>(net.layers()[relu].get())) {
    return "not all on the ONEDNN engine";
  }
  // The BatchNorm's backward pass gives the ReLU's gradient, and the ReLU's
  // own would leave its bottom's diff for the BatchNorm's.
  if (net.layer_need_backward()[relu] != net.layer_need_backward()[bn]) {
    return "not both with a backward pass";
  }
  return "";
}

}  // namespace

namespace {

// Lets each convolution of the net give its top to the BatchNorm after it in
// the layout of its primitives (TopGiver, BottomTaker) where the BatchNorm is
// the next layer, the first to read the convolution's top, and works in place
// on it, with a log line for each.
void GiveTops(const Net<float>& net) {
  const vector<shared_ptr<Layer<float> > >& layers = net.layers();
  for (int i = 0; i + 1 < static_cast<int>(layers.size()); ++i) {
    TopGiver* giver = dynamic_cast<TopGiver*>(layers[i].get());
    BottomTaker* taker = dynamic_cast<BottomTaker*>(layers[i + 1].get());
    if (!giver || !taker || net.bottom_ids(i).size() != 1 ||
        net.top_ids(i).size() != 1) {
      continue;
    }
    const int blob = net.top_ids(i)[0];
    const vector<int>& bottoms = net.bottom_ids(i + 1);
    const vector<int>& tops = net.top_ids(i + 1);
    if (bottoms.size() != 1 || bottoms[0] != blob || tops.size() != 1 ||
        tops[0] != blob) {
      continue;
    }
    giver->GiveTopTo(taker, i + 1);
    taker->SetGiver(giver);
    LOG_IF(INFO, Caffe::root_solver())
        << "Layer " << net.layer_names()[i] << " (" << layers[i]->type()
        << ") gives its top to " << net.layer_names()[i + 1] << " ("
        << layers[i + 1]->type() << ") in oneDNN's layout";
  }
}

// Whether the layer `i` works in place on `blob` alone.
bool InPlaceOn(const Net<float>& net, int i, int blob) {
  return net.bottom_ids(i).size() == 1 && net.bottom_ids(i)[0] == blob &&
         net.top_ids(i).size() == 1 && net.top_ids(i)[0] == blob;
}

// Lets each convolution of the net give its bottom's diff to the BatchNorm of
// the chain before it in the layout of its primitives (BottomDiffGiver,
// TopDiffTaker), where the layer before the convolution is a Clip in place on
// its bottom, with min <= max, after the BatchNorm in place on the same blob
// or the Scale that the BatchNorm computes: the Clip's bottom is its top,
// within its bounds, where its gradient passes everywhere; the BatchNorm's
// backward pass writes the blob's diff. The convolution is the blob's only
// reader after the Clip (Caffe splits a blob of several). A log line for each.
void GiveBottomDiffs(const Net<float>& net) {
  const vector<shared_ptr<Layer<float> > >& layers = net.layers();
  for (int i = 2; i < static_cast<int>(layers.size()); ++i) {
    BottomDiffGiver* giver = dynamic_cast<BottomDiffGiver*>(layers[i].get());
    if (!giver || net.bottom_ids(i).size() != 1) continue;
    const int blob = net.bottom_ids(i)[0];
    const int clip = i - 1;
    if (string(layers[clip]->type()) != "Clip" || !InPlaceOn(net, clip, blob) ||
        FirstReader(net, i + 1, blob) >= 0) {
      continue;
    }
    const ClipParameter& param = layers[clip]->layer_param().clip_param();
    if (!(param.min() <= param.max())) continue;
    int bn = clip - 1;
    const OneDNNScaleLayer<float>* scale =
        dynamic_cast<const OneDNNScaleLayer<float>*>(layers[bn].get());
    if (scale) {
      if (!scale->computed_by() || !InPlaceOn(net, bn, blob)) continue;
      --bn;
    }
    OneDNNBatchNormLayer<float>* batch_norm =
        bn >= 0 ? dynamic_cast<OneDNNBatchNormLayer<float>*>(layers[bn].get())
                : NULL;
    if (!batch_norm || !InPlaceOn(net, bn, blob) ||
        (scale && scale->computed_by() != batch_norm)) {
      continue;
    }
    giver->GiveBottomDiffTo(batch_norm, bn);
    LOG_IF(INFO, Caffe::root_solver())
        << "Layer " << net.layer_names()[i] << " (" << layers[i]->type()
        << ") gives its bottom's diff to " << net.layer_names()[bn]
        << " (BatchNorm) in oneDNN's layout, across " << net.layer_names()[clip]
        << " (Clip)";
  }
}

}  // namespace

void FuseLayers(const Net<float>& net) {
  GiveTops(net);
  const vector<shared_ptr<Layer<float> > >& layers = net.layers();
  for (int bn = 0; bn < static_cast<int>(layers.size()); ++bn) {
    if (string(layers[bn]->type()) != "BatchNorm") continue;
    const int blob = net.top_ids(bn)[0];
    const int reader = FirstReader(net, bn + 1, blob);
    if (reader < 0) continue;
    int scale = -1;
    string why;
    if (string(layers[reader]->type()) == "Split") {
      scale = FirstAfterSplit(net, reader, "Scale");
      why = "the BatchNorm's top has readers besides the Scale";
    } else {
      scale = FirstReader(net, bn + 1, blob, "Scale");
      if (scale >= 0) why = WhyNotFused(net, bn, scale);
    }
    const string& bn_name = net.layer_names()[bn];
    if (scale >= 0 && !why.empty()) {
      LOG_IF(INFO, Caffe::root_solver())
          << "Layers " << bn_name << " (BatchNorm) and "
          << net.layer_names()[scale]
          << " (Scale) run one after the other: " << why;
      continue;
    }
    // The ReLU that reads the blob next, after the Scale where there is one.
    const int last = scale >= 0 ? scale : bn;
    bool split = false;
    const int relu = NextOfType(net, last, blob, "ReLU", &split);
    const string why_relu = relu < 0 ? ""
                            : split  ? "the blob has readers besides the ReLU"
                                     : WhyNotWithReLU(net, bn, last, relu);
    if (scale < 0 && relu < 0) continue;
    const bool with_relu = relu >= 0 && why_relu.empty();
    std::ostringstream line;
    line << "Layers " << bn_name << " (BatchNorm)";
    if (scale >= 0) {
      line << (with_relu ? ", " : " and ") << net.layer_names()[scale]
           << " (Scale)";
    }
    if (scale < 0 && !with_relu) {
      line << " and " << net.layer_names()[relu]
           << " (ReLU) run one after the other: " << why_relu;
    } else {
      OneDNNBatchNormLayer<float>* batch_norm =
          static_cast<OneDNNBatchNormLayer<float>*>(layers[bn].get());
      OneDNNScaleLayer<float>* scale_layer =
          scale >= 0
              ? static_cast<OneDNNScaleLayer<float>*>(layers[scale].get())
              : NULL;
      OneDNNReLULayer<float>* relu_layer =
          with_relu ? static_cast<OneDNNReLULayer<float>*>(layers[relu].get())
                    : NULL;
      batch_norm->Compute(
          scale_layer, scale, relu_layer, with_relu ? relu : -1);
      if (scale_layer) scale_layer->ComputedBy(batch_norm);
      if (relu_layer) {
        relu_layer->ComputedBy(batch_norm);
        line << " and " << net.layer_names()[relu] << " (ReLU)";
      }
      line << " run as one oneDNN batch normalisation with "
           << (scale < 0      ? "the ReLU"
                  : with_relu ? "its scale and shift and the ReLU"
                              : "its scale and shift");
      if (relu >= 0 && !with_relu) {
        line << "; the ReLU " << net.layer_names()[relu]
             << " runs after it: " << why_relu;
      }
      // Its primitives with the other layers', before the first pass: a
      // convolution before it gives its top only to the primitives of the
      // current shapes.
      batch_norm->Reshape(net.bottom_vecs()[bn], net.top_vecs()[bn]);
    }
    LOG_IF(INFO, Caffe::root_solver()) << line.str();
  }
  GiveBottomDiffs(net);
}

void ChunkLayers(const Net<float>& net) {
  std::size_t bytes = 0;
  for (const shared_ptr<Blob<float> >& blob : net.blobs()) {
    bytes += sizeof(float) * blob->count();
  }
  for (const shared_ptr<Layer<float> >& layer : net.layers()) {
    Chunked* chunked = dynamic_cast<Chunked*>(layer.get());
    if (chunked) chunked->SetChunkBytes(bytes / 32);
  }
}

namespace {

// Whether anything besides the layers can read a blob between two layers of a
// pass: a callback around the layers' forward passes (`forward`) or backward
// passes (`backward`), or the net's log of every layer's blobs (debug_info,
// which the solver sets for the iterations it displays).
// Whether `callbacks` holds one that is not a ChainAwareCallback.
bool AnyUnaware(const vector<Net<float>::Callback*>& callbacks) {
  for (Net<float>::Callback* callback : callbacks) {
    if (!dynamic_cast<ChainAwareCallback*>(callback)) return true;
  }
  return false;
}

bool Watched(const Net<float>& net, bool forward, bool backward) {
  return net.debug_info() ||
         (forward && (AnyUnaware(net.before_forward()) ||
                         AnyUnaware(net.after_forward()))) ||
         (backward && (AnyUnaware(net.before_backward()) ||
                          AnyUnaware(net.after_backward())));
}

// Tells the BatchNorm of each fused chain (its Scale, its ReLU) that a pass
// over the layers `first` to `last` (first <= last) runs, through `fuse`,
// whether the pass runs the Scale and the ReLU with it: the BatchNorm of a
// Scale or a ReLU in the pass first hears no, then a BatchNorm in the pass
// hears which of them are in it too. A net with callbacks around its layers'
// passes (NCCL's gradient sums, pycaffe's) other than chain-aware ones (an MPI
// rank's sums), or that logs every layer's blobs, runs the chains as separate
// layers: a callback after the Scale's backward pass may take its parameters'
// gradients at once, and one after the BatchNorm's forward pass may read its
// top.
template <typename Fuse>
void FuseInPass(const Net<float>& net, int first, int last, Fuse fuse) {
  const bool watched = Watched(net, true, true);
  const vector<shared_ptr<Layer<float> > >& layers = net.layers();
  for (int i = first; i <= last; ++i) {
    const OneDNNScaleLayer<float>* scale =
        dynamic_cast<const OneDNNScaleLayer<float>*>(layers[i].get());
    if (scale && scale->computed_by()) fuse(scale->computed_by(), false, false);
    const OneDNNReLULayer<float>* relu =
        dynamic_cast<const OneDNNReLULayer<float>*>(layers[i].get());
    if (relu && relu->computed_by()) fuse(relu->computed_by(), false, false);
  }
  for (int i = first; i <= last; ++i) {
    OneDNNBatchNormLayer<float>* batch_norm =
        dynamic_cast<OneDNNBatchNormLayer<float>*>(layers[i].get());
    if (batch_norm &&
        (batch_norm->scale_index() >= 0 || batch_norm->relu_index() >= 0)) {
      fuse(batch_norm, !watched && batch_norm->scale_index() <= last,
          !watched && batch_norm->relu_index() <= last);
    }
  }
}

}  // namespace

int ComputedAt(const Net<float>& net, int index) {
  const Layer<float>* layer = net.layers()[index].get();
  const OneDNNBatchNormLayer<float>* batch_norm = NULL;
  if (const OneDNNScaleLayer<float>* scale =
          dynamic_cast<const OneDNNScaleLayer<float>*>(layer)) {
    batch_norm = scale->computed_by();
  } else if (const OneDNNReLULayer<float>* relu =
                 dynamic_cast<const OneDNNReLULayer<float>*>(layer)) {
    batch_norm = relu->computed_by();
  }
  for (int i = 0; batch_norm && i < index; ++i) {
    if (net.layers()[i].get() == batch_norm) return i;
  }
  return index;
}

void BeforeForward(const Net<float>& net, int start, int end) {
  // A convolution gives its top where the pass runs its taker too, and
  // nothing else can read the blob between them.
  const bool watched = Watched(net, true, false);
  const vector<shared_ptr<Layer<float> > >& layers = net.layers();
  for (int i = start; i <= end; ++i) {
    TopGiver* giver = dynamic_cast<TopGiver*>(layers[i].get());
    if (giver) giver->GiveInPass(!watched && giver->taker_index() <= end);
    BottomTaker* taker = dynamic_cast<BottomTaker*>(layers[i].get());
    if (taker) taker->DropBottom();
  }
  FuseInPass(net, start, end,
      [](OneDNNBatchNormLayer<float>* batch_norm, bool scale, bool relu) {
        batch_norm->FuseForward(scale, relu);
      });
}

void BeforeBackward(const Net<float>& net, int start, int end) {
  // A BatchNorm gives the bottom's diff where the pass runs the convolution
  // before it too, and nothing else can take the convolution's diff between
  // them.
  const bool watched = Watched(net, false, true);
  const vector<shared_ptr<Layer<float> > >& layers = net.layers();
  for (int i = end; i <= start; ++i) {
    TopGiver* giver = dynamic_cast<TopGiver*>(layers[i].get());
    if (giver) giver->DropTopDiff();
    BottomTaker* taker = dynamic_cast<BottomTaker*>(layers[i].get());
    if (taker) taker->GiveDiffInPass(!watched && i - 1 >= end);
    // A convolution gives its bottom's diff where the pass runs the
    // BatchNorm before it too.
    BottomDiffGiver* down = dynamic_cast<BottomDiffGiver*>(layers[i].get());
    if (down) {
      down->GiveBottomDiffInPass(!watched && down->diff_taker_index() >= end);
    }
    TopDiffTaker* up = dynamic_cast<TopDiffTaker*>(layers[i].get());
    if (up) up->DropTopDiffTaken();
  }
  FuseInPass(net, end, start,
      [](OneDNNBatchNormLayer<float>* batch_norm, bool scale, bool relu) {
        batch_norm->FuseBackward(scale, relu);
      });
}

}  // namespace onednn
}  // namespace caffe
