/*
 * Seven Caffe elementwise layers get oneDNN counterparts here, all stamped from one macro. Each
 * generated class adds nothing but a constructor, which hands its base the layer's parameter and
 * the address of the matching function in the onednn namespace. That function, given the parameter
 * and whether the layer runs in place, returns the operation to compute.
 */
#ifndef CAFFE_ONEDNN_NEURON_LAYERS_HPP_
#define CAFFE_ONEDNN_NEURON_LAYERS_HPP_

#include "caffe/layers/absval_layer.hpp"
#include "caffe/layers/bnll_layer.hpp"
#include "caffe/layers/clip_layer.hpp"
#include "caffe/layers/elu_layer.hpp"
#include "caffe/layers/exp_layer.hpp"
#include "caffe/layers/onednn_elementwise_layer.hpp"
#include "caffe/layers/power_layer.hpp"
#include "caffe/layers/swish_layer.hpp"

namespace caffe {
namespace onednn {

// The eltwise operations of Caffe's elementwise layers, from each layer's
// parameters (onednn_neuron_layers.cpp).
EltwiseFunction ClipFunction(const LayerParameter& param, bool in_place);
// The macro takes this function's address, so its parameter list has to stay one the base
// constructor accepts; a default argument would be lost through the pointer.
EltwiseFunction ELUFunction(const LayerParameter& param, bool in_place);
EltwiseFunction AbsValFunction(const LayerParameter& param, bool in_place);
EltwiseFunction BNLLFunction(const LayerParameter& param, bool in_place);
EltwiseFunction SwishFunction(const LayerParameter& param, bool in_place);
EltwiseFunction PowerFunction(const LayerParameter& param, bool in_place);
EltwiseFunction ExpFunction(const LayerParameter& param, bool in_place);

}  // namespace onednn

// OneDNN<Name>Layer: Caffe's <Name>Layer on the operations of
// onednn::<Name>Function.
#define ONEDNN_NEURON_LAYER(Name)                             \
  template <typename Dtype>                                   \
  class OneDNN##Name##Layer                                   \
      : public OneDNNElementwiseLayer<Name##Layer, Dtype> {   \
   public:                                                    \
    explicit OneDNN##Name##Layer(const LayerParameter& param) \
        : OneDNNElementwiseLayer<Name##Layer, Dtype>(         \
              param, &onednn::Name##Function) {}              \
  };

// The argument is pasted into three names: Clip gives OneDNNClipLayer, derived through ClipLayer
// and using onednn::ClipFunction, so all three must share that spelling. The macro's text already
// ends the class with a semicolon.
ONEDNN_NEURON_LAYER(Clip)
ONEDNN_NEURON_LAYER(ELU)
ONEDNN_NEURON_LAYER(AbsVal)
ONEDNN_NEURON_LAYER(BNLL)
ONEDNN_NEURON_LAYER(Swish)
ONEDNN_NEURON_LAYER(Power)
ONEDNN_NEURON_LAYER(Exp)

#undef ONEDNN_NEURON_LAYER

}  // namespace caffe

#endif  // CAFFE_ONEDNN_NEURON_LAYERS_HPP_
