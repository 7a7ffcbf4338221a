/*
 * Runs softmax on oneDNN when no elements lie inside the softmax axis, and hands other shapes to
 * Caffe's code. Reshape folds the bottom into three dimensions and builds a forward and a backward
 * primitive over the one layout md_. Both passes then only wrap the blobs' buffers in that layout
 * and execute, so they depend on a Reshape that succeeded for the current shape.
 */
#include <vector>

#include "caffe/layers/onednn_softmax_layer.hpp"
#include "caffe/util/onednn.hpp"

namespace caffe {

using onednn::Dims;

template <typename Dtype>
void OneDNNSoftmaxLayer<Dtype>::Reshape(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  SoftmaxLayer<Dtype>::Reshape(bottom, top);
  // A bottom of 8x10 with softmax axis 1 gives {8, 10, 1}.
  const Dims dims = {this->outer_num_, bottom[0]->shape(this->softmax_axis_),
      this->inner_num_};
  if (dims == dims_) return;
  // Stays empty until the primitives exist, so that after a refusal or a failed build the next
  // Reshape tries again, even for the same shape.
  dims_.clear();
  if (this->inner_num_ != 1) {
    this->UseFasterCaffeCode(
        "the axis has inner elements, over which oneDNN's softmax is slower");
    return;
  }
  md_ = onednn::Plain(dims, onednn::Tag::abc);
  // The backward pass, the larger, reads the top's data and diff and writes
  // the bottom's diff.
  const double work =
      threads::BytesWork(3.0 * sizeof(Dtype) * bottom[0]->count());
  if (this->MakePrimitives(work, [&] {
        const dnnl::engine& engine = onednn::Engine();
        const dnnl::primitive_attr attr = onednn::Attr();
        // Training in either phase: a net may run backward in its TEST
        // phase too (force_backward).
        fwd_pd_ = dnnl::softmax_forward::primitive_desc(
            dnnl::softmax_forward::desc(
                dnnl::prop_kind::forward_training, md_, 1),
            attr, engine);
        // oneDNN takes fwd_pd_ as a hint here, so the forward descriptor must be made first. The 1
        // is the softmax axis within md_, not the blob's own axis.
        bwd_pd_ = dnnl::softmax_backward::primitive_desc(
            dnnl::softmax_backward::desc(md_, md_, 1), attr, engine, fwd_pd_);
        fwd_ = dnnl::softmax_forward(fwd_pd_);
        bwd_ = dnnl::softmax_backward(bwd_pd_);
      })) {
    dims_ = dims;
  }
}

template <typename Dtype>
void OneDNNSoftmaxLayer<Dtype>::ForwardOneDNN(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  const dnnl::engine& engine = onednn::Engine();
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] =
      dnnl::memory(md_, engine, const_cast<Dtype*>(bottom[0]->cpu_data()));
  args[DNNL_ARG_DST] = dnnl::memory(md_, engine, top[0]->mutable_cpu_data());
  onednn::Execute(fwd_, fwd_pd_.scratchpad_desc(), args);
}

template <typename Dtype>
void OneDNNSoftmaxLayer<Dtype>::BackwardOneDNN(const vector<Blob<Dtype>*>& top,
    const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  const dnnl::engine& engine = onednn::Engine();
  std::unordered_map<int, dnnl::memory> args;
  // The softmax gradient depends on the outputs alone, so the bottom's data is not passed.
  args[DNNL_ARG_DST] =
      dnnl::memory(md_, engine, const_cast<Dtype*>(top[0]->cpu_data()));
  args[DNNL_ARG_DIFF_DST] =
      dnnl::memory(md_, engine, const_cast<Dtype*>(top[0]->cpu_diff()));
  args[DNNL_ARG_DIFF_SRC] =
      dnnl::memory(md_, engine, bottom[0]->mutable_cpu_diff());
  onednn::Execute(bwd_, bwd_pd_.scratchpad_desc(), args);
}

template class OneDNNSoftmaxLayer<float>;

}  // namespace caffe
