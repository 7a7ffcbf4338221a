#ifndef CAFFE_ONEDNN_BIAS_LAYER_HPP_
#define CAFFE_ONEDNN_BIAS_LAYER_HPP_

#include <vector>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"
#include "caffe/proto/caffe.pb.h"

#include "caffe/layers/bias_layer.hpp"
#include "caffe/layers/onednn_layer.hpp"
#include "caffe/util/onednn_broadcast.hpp"

namespace caffe {

/**
 * @brief Caffe's Bias layer on oneDNN: the sum with the bias broadcast over the
 * axes around it (a parameter, or the second bottom), and the bias's gradient,
 * added to the parameter's diff (replacing the second bottom's). Float only.
 */
template <typename Dtype>
class OneDNNBiasLayer : public OneDNNLayer<BiasLayer, Dtype> {
  ONEDNN_LAYER_MEMBERS(OneDNNBiasLayer, BiasLayer)

  onednn::Broadcast broadcast_;
};

}  // namespace caffe

#endif  // CAFFE_ONEDNN_BIAS_LAYER_HPP_
