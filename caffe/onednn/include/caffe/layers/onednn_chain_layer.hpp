#ifndef CAFFE_ONEDNN_CHAIN_LAYER_HPP_
#define CAFFE_ONEDNN_CHAIN_LAYER_HPP_

namespace caffe {

template <typename Dtype>
class OneDNNBatchNormLayer;

namespace onednn {

// A layer after a oneDNN BatchNorm, in place on its top, whose passes the
// BatchNorm's primitive may compute (OneDNNBatchNormLayer::Compute): the Scale
// and the ReLU of a chain. Its passes do nothing where the BatchNorm's
// computed them.
template <typename Dtype>
class ComputedByBatchNorm {
 public:
  void ComputedBy(OneDNNBatchNormLayer<Dtype>* batch_norm) {
    computed_by_ = batch_norm;
  }
  OneDNNBatchNormLayer<Dtype>* computed_by() const { return computed_by_; }

 protected:
  OneDNNBatchNormLayer<Dtype>* computed_by_ = NULL;
};

}  // namespace onednn
}  // namespace caffe

#endif  // CAFFE_ONEDNN_CHAIN_LAYER_HPP_
