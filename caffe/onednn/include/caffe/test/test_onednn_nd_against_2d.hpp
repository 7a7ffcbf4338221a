#ifndef CAFFE_TEST_TEST_ONEDNN_ND_AGAINST_2D_HPP_
#define CAFFE_TEST_TEST_ONEDNN_ND_AGAINST_2D_HPP_

// The test TestNDAgainst2D that Caffe's convolution and deconvolution tests
// share (test_convolution_layer.cpp, test_deconvolution_layer.cpp), for a layer
// class: with force_nd_im2col, from the same weights, bottom and top diff, the
// layer gives the top, the bottom's diff and the weights' diff that it gives
// without. Only Caffe's code reads force_nd_im2col: on oneDNN both layers run
// the same primitives, so the results are the same to the bit.

#include <vector>

#include "gtest/gtest.h"

#include "caffe/blob.hpp"
#include "caffe/filler.hpp"
#include "caffe/proto/caffe.pb.h"
#include "caffe/util/math_functions.hpp"

namespace caffe {

// A batch of 15 images of `channels` channels into `outputs` outputs, six
// groups, an 11x13 kernel, no bias.
template <template <typename> class LayerClass, typename Dtype>
void ExpectNDAgainst2D(
    Blob<Dtype>* bottom, Blob<Dtype>* top, int channels, int outputs) {
  const int kernel_h = 11;
  const int kernel_w = 13;
  vector<int> bottom_shape(4);
  bottom_shape[0] = 15;
  bottom_shape[1] = channels;
  bottom_shape[2] = kernel_h * 2;
  bottom_shape[3] = kernel_w * 2;
  FillerParameter filler_param;
  GaussianFiller<Dtype> filler(filler_param);
  bottom->Reshape(bottom_shape);
  filler.Fill(bottom);
  const vector<Blob<Dtype>*> bottom_vec(1, bottom), top_vec(1, top);
  LayerParameter layer_param;
  ConvolutionParameter* convolution_param =
      layer_param.mutable_convolution_param();
  convolution_param->set_num_output(outputs);
  convolution_param->set_bias_term(false);
  convolution_param->set_group(6);
  convolution_param->set_kernel_h(kernel_h);
  convolution_param->set_kernel_w(kernel_w);
  convolution_param->mutable_weight_filler()->set_type("gaussian");
  Blob<Dtype> weights;
  Blob<Dtype> top_diff;
  // Shape and fill weights and top_diff.
  {
    LayerClass<Dtype> layer(layer_param);
    layer.SetUp(bottom_vec, top_vec);
    top_diff.ReshapeLike(*top);
    filler.Fill(&top_diff);
    ASSERT_EQ(1, layer.blobs().size());
    weights.CopyFrom(*layer.blobs()[0], false, true);
  }
  const vector<bool> propagate_down(1, true);
  // The results with 2D im2col ([0]) and with ND im2col ([1]).
  Blob<Dtype> result[2], backward_result[2], backward_weight_result[2];
  for (int nd = 0; nd < 2; ++nd) {
    caffe_set(top->count(), Dtype(0), top->mutable_cpu_data());
    caffe_set(bottom->count(), Dtype(0), bottom->mutable_cpu_diff());
    caffe_set(weights.count(), Dtype(0), weights.mutable_cpu_diff());
    convolution_param->set_force_nd_im2col(nd);
    LayerClass<Dtype> layer(layer_param);
    layer.SetUp(bottom_vec, top_vec);
    ASSERT_EQ(1, layer.blobs().size());
    layer.blobs()[0]->CopyFrom(weights, false, false);
    layer.Forward(bottom_vec, top_vec);
    result[nd].CopyFrom(*top, false, true);
    // Copy pre-generated top diff into actual top diff; do Backward and save
    // the results.
    ASSERT_EQ(top->shape(), top_diff.shape());
    caffe_copy(top_diff.count(), top_diff.cpu_data(), top->mutable_cpu_diff());
    layer.Backward(top_vec, propagate_down, bottom_vec);
    backward_result[nd].CopyFrom(*bottom, true, true);
    backward_weight_result[nd].CopyFrom(*layer.blobs()[0], true, true);
  }
  ASSERT_EQ(result[1].count(), result[0].count());
  for (int i = 0; i < result[0].count(); ++i) {
    EXPECT_EQ(result[0].cpu_data()[i], result[1].cpu_data()[i]);
  }
  ASSERT_EQ(backward_result[1].count(), backward_result[0].count());
  for (int i = 0; i < backward_result[0].count(); ++i) {
    EXPECT_EQ(
        backward_result[0].cpu_diff()[i], backward_result[1].cpu_diff()[i]);
  }
  ASSERT_EQ(
      backward_weight_result[1].count(), backward_weight_result[0].count());
  for (int i = 0; i < backward_weight_result[0].count(); ++i) {
    EXPECT_EQ(backward_weight_result[0].cpu_diff()[i],
        backward_weight_result[1].cpu_diff()[i]);
  }
}

}  // namespace caffe

#endif  // CAFFE_TEST_TEST_ONEDNN_ND_AGAINST_2D_HPP_
