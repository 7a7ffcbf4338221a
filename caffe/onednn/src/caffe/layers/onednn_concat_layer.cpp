#include <vector>

#include "caffe/layers/onednn_concat_layer.hpp"
#include "caffe/util/onednn.hpp"

namespace caffe {

using onednn::Dims;

// The least work per thread, in microseconds of one core, for which oneDNN's
// copies on several threads outrun Caffe's on one: on two threads they took
// 0.5 to 1.2 times the time of Caffe's for GoogLeNet's Concats of 6 to 26 MB
// (docs/onednn.md), and on one always longer.
static const double kCopyThreadWork = 200;

template <typename Dtype>
bool OneDNNConcatLayer<Dtype>::CopiesOnOneDNN(double work, int threads) const {
  return threads > 1 && work >= kCopyThreadWork * threads;
}

template <typename Dtype>
void OneDNNConcatLayer<Dtype>::Reshape(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  ConcatLayer<Dtype>::Reshape(bottom, top);
  // One bottom: the top shares its data and diff, and the passes do nothing.
  if (bottom.size() == 1) return;
  const int outer = this->num_concats_, inner = this->concat_input_size_;
  std::vector<int> sizes;
  for (int i = 0; i < bottom.size(); ++i) {
    sizes.push_back(bottom[i]->shape(this->concat_axis_));
  }
  if (outer == outer_ && inner == inner_ && sizes == sizes_) return;
  outer_ = -1;
  parts_.clear();
  // Either pass reads the top's size and writes it.
  const double work = threads::BytesWork(2.0 * sizeof(Dtype) * top[0]->count());
  const int threads = threads::For(work);
  if (!CopiesOnOneDNN(work, threads ? threads : threads::Current())) {
    this->UseFasterCaffeCode(
        "too few bytes for more than one thread, and on one Caffe's copies "
        "outrun oneDNN's");
    outer_ = outer;
    inner_ = inner;
    sizes_ = sizes;
    return;
  }
  const int axis_size = top[0]->shape(this->concat_axis_);
  top_md_ = onednn::Plain(Dims{outer, axis_size, inner}, onednn::Tag::abc);
  part_md_.clear();
  slice_md_.clear();
  int offset = 0;
  for (int i = 0; i < bottom.size(); ++i) {
    // A bottom of no elements along the axis takes no part in oneDNN's
    // primitives.
    if (sizes[i] > 0) {
      parts_.push_back(i);
      part_md_.push_back(
          onednn::Plain(Dims{outer, sizes[i], inner}, onednn::Tag::abc));
      slice_md_.push_back(top_md_.submemory_desc(
          Dims{outer, sizes[i], inner}, Dims{0, offset, 0}));
    }
    offset += sizes[i];
  }
  if (this->MakePrimitives(work, [&] {
        const dnnl::engine& engine = onednn::Engine();
        const dnnl::primitive_attr attr = onednn::Attr();
        concat_pd_ =
            dnnl::concat::primitive_desc(top_md_, 1, part_md_, engine, attr);
        concat_ = dnnl::concat(concat_pd_);
        slice_pd_.clear();
        slice_.clear();
        for (int j = 0; j < parts_.size(); ++j) {
          slice_pd_.push_back(dnnl::reorder::primitive_desc(
              engine, slice_md_[j], engine, part_md_[j], attr));
          slice_.push_back(dnnl::reorder(slice_pd_.back()));
        }
      })) {
    outer_ = outer;
    inner_ = inner;
    sizes_ = sizes;
  }
}

template <typename Dtype>
void OneDNNConcatLayer<Dtype>::ForwardOneDNN(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  if (parts_.empty()) return;
  const dnnl::engine& engine = onednn::Engine();
  std::unordered_map<int, dnnl::memory> args;
  for (int j = 0; j < parts_.size(); ++j) {
    args[DNNL_ARG_MULTIPLE_SRC + j] = dnnl::memory(
        part_md_[j], engine, const_cast<Dtype*>(bottom[parts_[j]]->cpu_data()));
  }
  args[DNNL_ARG_DST] =
      dnnl::memory(top_md_, engine, top[0]->mutable_cpu_data());
  onednn::Execute(concat_, concat_pd_.scratchpad_desc(), args);
}

template <typename Dtype>
void OneDNNConcatLayer<Dtype>::BackwardOneDNN(const vector<Blob<Dtype>*>& top,
    const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
  if (parts_.empty()) return;
  const dnnl::engine& engine = onednn::Engine();
  Dtype* top_diff = const_cast<Dtype*>(top[0]->cpu_diff());
  for (int j = 0; j < parts_.size(); ++j) {
    Blob<Dtype>* part = bottom[parts_[j]];
    if (!propagate_down[parts_[j]]) continue;
    std::unordered_map<int, dnnl::memory> args;
    args[DNNL_ARG_FROM] = dnnl::memory(slice_md_[j], engine, top_diff);
    args[DNNL_ARG_TO] =
        dnnl::memory(part_md_[j], engine, part->mutable_cpu_diff());
    onednn::Execute(slice_[j], slice_pd_[j].scratchpad_desc(), args);
  }
}

template class OneDNNConcatLayer<float>;

}  // namespace caffe
