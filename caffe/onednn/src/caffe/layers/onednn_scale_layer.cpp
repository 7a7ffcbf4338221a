#include <vector>

#include "caffe/layers/onednn_batch_norm_layer.hpp"
#include "caffe/layers/onednn_scale_layer.hpp"
#include "caffe/util/math_functions.hpp"
#include "caffe/util/onednn.hpp"

namespace caffe {

template <typename Dtype>
void OneDNNScaleLayer<Dtype>::Reshape(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  ScaleLayer<Dtype>::Reshape(bottom, top);
  // Each primitive reads the blob and writes it, or reads two blobs into the
  // sums of the gradient: two passes over the blob.
  const double work =
      threads::BytesWork(2.0 * sizeof(float) * bottom[0]->count());
  if (!this->MakePrimitives(work, [&] {
        broadcast_.Make(this->outer_dim_, this->scale_dim_, this->inner_dim_,
            true, static_cast<bool>(this->bias_layer_));
      })) {
    broadcast_.Clear();
  }
}

template <typename Dtype>
void OneDNNScaleLayer<Dtype>::Forward_cpu(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  if (this->computed_by_) {
    if (this->computed_by_->computes_scale()) return;
    // This layer's own pass after the BatchNorm's: the backward passes take
    // its bottom from this pass, not from the BatchNorm's.
    this->computed_by_->ScaleComputedApart();
  }
  OneDNNLayer<ScaleLayer, Dtype>::Forward_cpu(bottom, top);
}

template <typename Dtype>
void OneDNNScaleLayer<Dtype>::Backward_cpu(const vector<Blob<Dtype>*>& top,
    const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
  if (this->computed_by_ && this->computed_by_->computed_scale()) {
    if (this->computed_by_->computes_scale_gradients()) return;
    // A backward pass of this layer without the BatchNorm's, after a forward
    // pass that computed both: the bottom that this layer's gradients need
    // (in place, the top overwrote it) comes from the BatchNorm.
    this->computed_by_->Normalised(this->temp_.mutable_cpu_data());
  }
  OneDNNLayer<ScaleLayer, Dtype>::Backward_cpu(top, propagate_down, bottom);
}

template <typename Dtype>
void OneDNNScaleLayer<Dtype>::ForwardOneDNN(
    const vector<Blob<Dtype>*>& bottom, const vector<Blob<Dtype>*>& top) {
  if (bottom[0] == top[0]) {
    // The scale's gradient needs the bottom that the top overwrites.
    caffe_copy(bottom[0]->count(), bottom[0]->cpu_data(),
        this->temp_.mutable_cpu_data());
  }
  const Blob<Dtype>* scale =
      bottom.size() > 1 ? bottom[1] : this->blobs_[0].get();
  // The bias of bias_term, added by the same primitive: Caffe's code adds it
  // with the Bias layer, in place on the top.
  const Dtype* bias =
      this->bias_layer_ ? this->blobs_[this->bias_param_id_]->cpu_data() : NULL;
  broadcast_.Forward(bottom[0]->cpu_data(), scale->cpu_data(), bias,
      top[0]->mutable_cpu_data());
}

template <typename Dtype>
void OneDNNScaleLayer<Dtype>::BackwardOneDNN(const vector<Blob<Dtype>*>& top,
    const vector<bool>& propagate_down, const vector<Blob<Dtype>*>& bottom) {
  if (this->bias_layer_ &&
      this->param_propagate_down_[this->param_propagate_down_.size() - 1]) {
    this->bias_layer_->Backward(
        top, this->bias_propagate_down_, this->bias_bottom_vec_);
  }
  const bool scale_param = bottom.size() == 1;
  Blob<Dtype>* scale = scale_param ? this->blobs_[0].get() : bottom[1];
  if ((!scale_param && propagate_down[1]) ||
      (scale_param && this->param_propagate_down_[0])) {
    const bool in_place = bottom[0] == top[0];
    const Dtype* bottom_data =
        (in_place ? &this->temp_ : bottom[0])->cpu_data();
    Dtype* sums = this->sum_result_.mutable_cpu_data();
    broadcast_.SumOf(top[0]->cpu_diff(), bottom_data, sums);
    PutFactorDiff(sums, scale, bottom[0]->count());
  }
  if (propagate_down[0]) {
    broadcast_.Multiply(
        top[0]->cpu_diff(), scale->cpu_data(), bottom[0]->mutable_cpu_diff());
  }
}

template <typename Dtype>
void OneDNNScaleLayer<Dtype>::PutFactorDiff(
    const Dtype* sums, Blob<Dtype>* factor, int bottom_count) {
  // With a second bottom, blobs_ holds the bias if anything.
  const bool factor_param =
      !this->blobs_.empty() && factor == this->blobs_[0].get();
  const bool is_eltwise = bottom_count == factor->count();
  const bool accumulate = factor_param && !is_eltwise &&
                          (this->outer_dim_ != 1 || this->scale_dim_ == 1);
  if (accumulate) {
    caffe_axpy(this->scale_dim_, Dtype(1), sums, factor->mutable_cpu_diff());
  } else {
    caffe_copy(this->scale_dim_, sums, factor->mutable_cpu_diff());
  }
}

template class OneDNNScaleLayer<float>;

}  // namespace caffe
