// The ONEDNN engine as a whole: which layer the factory makes for each engine,
// and a training step of the benchmark's net, CIFAR-10 "quick" of
// examples/cifar10, on both engines (the tests run from the top of the source
// tree).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "caffe/blob.hpp"
#include "caffe/common.hpp"
#include "caffe/filler.hpp"
#include "caffe/layer_factory.hpp"
#include "caffe/layers/onednn_base_conv_layer.hpp"
#include "caffe/layers/onednn_batch_norm_layer.hpp"
#include "caffe/layers/onednn_bias_layer.hpp"
#include "caffe/layers/onednn_concat_layer.hpp"
#include "caffe/layers/onednn_conv_layer.hpp"
#include "caffe/layers/onednn_deconv_layer.hpp"
#include "caffe/layers/onednn_eltwise_layer.hpp"
#include "caffe/layers/onednn_inner_product_layer.hpp"
#include "caffe/layers/onednn_lrn_layer.hpp"
#include "caffe/layers/onednn_pooling_layer.hpp"
#include "caffe/layers/onednn_relu_layer.hpp"
#include "caffe/layers/onednn_scale_layer.hpp"
#include "caffe/layers/onednn_sigmoid_layer.hpp"
#include "caffe/layers/onednn_softmax_layer.hpp"
#include "caffe/layers/onednn_tanh_layer.hpp"
#include "caffe/net.hpp"
#include "caffe/util/math_functions.hpp"
#include "caffe/util/upgrade_proto.hpp"

#include "caffe/test/test_caffe_main.hpp"
#include "caffe/test/test_onednn_agreement.hpp"

namespace caffe {

// Every layer of the net that offers an engine gets `engine` (DEFAULT, CAFFE,
// ONEDNN: the same values in all the parameters).
void SetEngine(NetParameter* net, int engine) {
  for (int i = 0; i < net->layer_size(); ++i) {
    LayerParameter* layer = net->mutable_layer(i);
    if (layer->type() == "Convolution" || layer->type() == "Deconvolution") {
      layer->mutable_convolution_param()->set_engine(
          static_cast<ConvolutionParameter_Engine>(engine));
    } else if (layer->type() == "Pooling") {
      layer->mutable_pooling_param()->set_engine(
          static_cast<PoolingParameter_Engine>(engine));
    } else if (layer->type() == "ReLU") {
      layer->mutable_relu_param()->set_engine(
          static_cast<ReLUParameter_Engine>(engine));
    } else if (layer->type() == "InnerProduct") {
      layer->mutable_inner_product_param()->set_engine(
          static_cast<InnerProductParameter_Engine>(engine));
    } else if (layer->type() == "LRN") {
      layer->mutable_lrn_param()->set_engine(
          static_cast<LRNParameter_Engine>(engine));
    } else if (layer->type() == "BatchNorm") {
      layer->mutable_batch_norm_param()->set_engine(
          static_cast<BatchNormParameter_Engine>(engine));
    } else if (layer->type() == "Scale") {
      layer->mutable_scale_param()->set_engine(
          static_cast<ScaleParameter_Engine>(engine));
    } else if (layer->type() == "Bias") {
      layer->mutable_bias_param()->set_engine(
          static_cast<BiasParameter_Engine>(engine));
    } else if (layer->type() == "Sigmoid") {
      layer->mutable_sigmoid_param()->set_engine(
          static_cast<SigmoidParameter_Engine>(engine));
    } else if (layer->type() == "TanH") {
      layer->mutable_tanh_param()->set_engine(
          static_cast<TanHParameter_Engine>(engine));
    } else if (layer->type() == "Eltwise") {
      layer->mutable_eltwise_param()->set_engine(
          static_cast<EltwiseParameter_Engine>(engine));
    } else if (layer->type() == "Concat") {
      layer->mutable_concat_param()->set_engine(
          static_cast<ConcatParameter_Engine>(engine));
    } else if (layer->type() == "Softmax" ||
               layer->type() == "SoftmaxWithLoss") {
      // SoftmaxWithLoss makes its Softmax with its own softmax_param.
      layer->mutable_softmax_param()->set_engine(
          static_cast<SoftmaxParameter_Engine>(engine));
    }
  }
}

// One layer's engine, as SetEngine sets it.
void SetEngineOf(LayerParameter* layer, int engine) {
  NetParameter net;
  net.add_layer()->CopyFrom(*layer);
  SetEngine(&net, engine);
  layer->CopyFrom(net.layer(0));
}

template <typename Dtype>
bool IsOneDNN(const Layer<Dtype>* layer) {
  return dynamic_cast<const OneDNNConvolutionLayer<Dtype>*>(layer) ||
         dynamic_cast<const OneDNNDeconvolutionLayer<Dtype>*>(layer) ||
         dynamic_cast<const OneDNNPoolingLayer<Dtype>*>(layer) ||
         dynamic_cast<const OneDNNReLULayer<Dtype>*>(layer) ||
         dynamic_cast<const OneDNNInnerProductLayer<Dtype>*>(layer) ||
         dynamic_cast<const OneDNNLRNLayer<Dtype>*>(layer) ||
         dynamic_cast<const OneDNNBatchNormLayer<Dtype>*>(layer) ||
         dynamic_cast<const OneDNNScaleLayer<Dtype>*>(layer) ||
         dynamic_cast<const OneDNNBiasLayer<Dtype>*>(layer) ||
         dynamic_cast<const OneDNNSigmoidLayer<Dtype>*>(layer) ||
         dynamic_cast<const OneDNNTanHLayer<Dtype>*>(layer) ||
         dynamic_cast<const OneDNNEltwiseLayer<Dtype>*>(layer) ||
         dynamic_cast<const OneDNNConcatLayer<Dtype>*>(layer) ||
         dynamic_cast<const OneDNNSoftmaxLayer<Dtype>*>(layer);
}

LayerParameter OneLayer(const string& type, int engine) {
  NetParameter net;
  LayerParameter* layer = net.add_layer();
  layer->set_name(type);
  layer->set_type(type);
  layer->add_bottom("x");
  layer->add_top("y");
  layer->mutable_convolution_param()->add_kernel_size(3);
  layer->mutable_convolution_param()->set_num_output(2);
  layer->mutable_inner_product_param()->set_num_output(2);
  layer->mutable_pooling_param()->set_kernel_size(2);
  SetEngine(&net, engine);
  return net.layer(0);
}

class OneDNNEngineTest : public ::testing::Test {
 protected:
  virtual void SetUp() { Caffe::set_mode(Caffe::CPU); }
};

TEST_F(OneDNNEngineTest, TestFactoryChoosesTheEngine) {
  const char* types[] = {"Convolution", "Deconvolution", "Pooling", "ReLU",
      "InnerProduct", "LRN", "BatchNorm", "Scale", "Bias", "Sigmoid", "TanH",
      "Eltwise", "Concat", "Softmax"};
  for (int i = 0; i < sizeof(types) / sizeof(types[0]); ++i) {
    SCOPED_TRACE(types[i]);
    // float: oneDNN by default and when asked for; Caffe's code when asked for.
    EXPECT_TRUE(IsOneDNN(
        LayerRegistry<float>::CreateLayer(OneLayer(types[i], 0)).get()));
    EXPECT_TRUE(IsOneDNN(
        LayerRegistry<float>::CreateLayer(OneLayer(types[i], 3)).get()));
    EXPECT_FALSE(IsOneDNN(
        LayerRegistry<float>::CreateLayer(OneLayer(types[i], 1)).get()));
    // double: Caffe's code whatever the engine says, oneDNN computes float
    // only.
    EXPECT_FALSE(IsOneDNN(
        LayerRegistry<double>::CreateLayer(OneLayer(types[i], 0)).get()));
    EXPECT_FALSE(IsOneDNN(
        LayerRegistry<double>::CreateLayer(OneLayer(types[i], 3)).get()));
  }
}

TEST_F(OneDNNEngineTest, TestFactoryKeepsCaffesPooling) {
  // Max pooling's mask top and stochastic pooling are Caffe's alone.
  LayerParameter mask = OneLayer("Pooling", 0);
  mask.add_top("mask");
  EXPECT_FALSE(IsOneDNN(LayerRegistry<float>::CreateLayer(mask).get()));
  LayerParameter stochastic = OneLayer("Pooling", 3);
  stochastic.mutable_pooling_param()->set_pool(
      PoolingParameter_PoolMethod_STOCHASTIC);
  EXPECT_FALSE(IsOneDNN(LayerRegistry<float>::CreateLayer(stochastic).get()));
  LayerParameter average = OneLayer("Pooling", 0);
  average.mutable_pooling_param()->set_pool(PoolingParameter_PoolMethod_AVE);
  EXPECT_TRUE(IsOneDNN(LayerRegistry<float>::CreateLayer(average).get()));
}

TEST_F(OneDNNEngineTest, TestFactoryKeepsCaffesEltwiseMax) {
  // MAX's gradient goes where Caffe's forward pass recorded each maximum.
  for (int engine = 0; engine <= 3; engine += 3) {
    LayerParameter max = OneLayer("Eltwise", engine);
    max.mutable_eltwise_param()->set_operation(EltwiseParameter_EltwiseOp_MAX);
    EXPECT_FALSE(IsOneDNN(LayerRegistry<float>::CreateLayer(max).get()));
  }
  LayerParameter prod = OneLayer("Eltwise", 0);
  prod.mutable_eltwise_param()->set_operation(EltwiseParameter_EltwiseOp_PROD);
  EXPECT_TRUE(IsOneDNN(LayerRegistry<float>::CreateLayer(prod).get()));
}

TEST_F(OneDNNEngineTest, TestScalesBiasTakesTheScalesEngine) {
  // The Bias layer of a Scale's bias_term gets the Scale's parameter: the
  // Scale's engine, unless its own bias_param names one.
  const struct {
    int scale, bias;
    bool onednn;
  } cases[] = {{0, 0, true}, {3, 0, true}, {1, 0, false}, {1, 3, true},
      {3, 1, false}, {0, 1, false}};
  for (int i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    LayerParameter bias = OneLayer("Bias", cases[i].bias);
    bias.mutable_scale_param()->set_engine(
        static_cast<ScaleParameter_Engine>(cases[i].scale));
    EXPECT_EQ(cases[i].onednn,
        IsOneDNN(LayerRegistry<float>::CreateLayer(bias).get()));
  }
}

// One layer of `param` on Caffe's engine and on oneDNN's, from the same
// weights and inputs: the top, the bottom's diff and the parameters' diffs
// (added to diffs that hold other values already, as Caffe accumulates them)
// agree to 1e-4 relative. With `chunk_bytes`, the oneDNN layer (a
// convolution or a deconvolution) runs over the batch in chunks of that
// budget, and with `chunk_images` its chunks are of that many images.
void ExpectLayersAgree(LayerParameter param, const vector<int>& shape,
    std::size_t chunk_bytes = 0, int chunk_images = 0) {
  LayerParameter caffe_param = param, onednn_param = param;
  SetEngineOf(&caffe_param, 1);
  SetEngineOf(&onednn_param, 3);
  shared_ptr<Layer<float> > caffe_layer =
      LayerRegistry<float>::CreateLayer(caffe_param);
  shared_ptr<Layer<float> > onednn_layer =
      LayerRegistry<float>::CreateLayer(onednn_param);
  ASSERT_FALSE(IsOneDNN(caffe_layer.get()));
  ASSERT_TRUE(IsOneDNN(onednn_layer.get()));
  onednn::Chunked* chunked = dynamic_cast<onednn::Chunked*>(onednn_layer.get());
  if (chunk_bytes) {
    ASSERT_TRUE(chunked);
    chunked->SetChunkBytes(chunk_bytes);
  }
  FillerParameter filler_param;
  filler_param.set_std(1);
  GaussianFiller<float> filler(filler_param);
  Blob<float> caffe_bottom(shape), onednn_bottom(shape), caffe_top, onednn_top;
  filler.Fill(&caffe_bottom);
  onednn_bottom.CopyFrom(caffe_bottom);
  vector<Blob<float>*> caffe_bottoms(1, &caffe_bottom),
      onednn_bottoms(1, &onednn_bottom);
  vector<Blob<float>*> caffe_tops(1, &caffe_top), onednn_tops(1, &onednn_top);
  caffe_layer->SetUp(caffe_bottoms, caffe_tops);
  onednn_layer->SetUp(onednn_bottoms, onednn_tops);
  if (chunk_images) {
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunk_images, chunked->chunk_images());
  }
  const vector<shared_ptr<Blob<float> > >& params = caffe_layer->blobs();
  ASSERT_EQ(params.size(), onednn_layer->blobs().size());
  for (int i = 0; i < params.size(); ++i) {
    filler.Fill(params[i].get());
    caffe_copy(params[i]->count(), params[i]->cpu_data(),
        params[i]->mutable_cpu_diff());
    onednn_layer->blobs()[i]->CopyFrom(*params[i]);
    onednn_layer->blobs()[i]->CopyFrom(*params[i], true);
  }
  caffe_layer->Forward(caffe_bottoms, caffe_tops);
  onednn_layer->Forward(onednn_bottoms, onednn_tops);
  EXPECT_LE(RelativeDifference(
                caffe_top.count(), onednn_top.cpu_data(), caffe_top.cpu_data()),
      1e-4);
  filler.Fill(&caffe_top);
  caffe_copy(
      caffe_top.count(), caffe_top.cpu_data(), caffe_top.mutable_cpu_diff());
  onednn_top.CopyFrom(caffe_top, true);
  const vector<bool> propagate_down(1, true);
  caffe_layer->Backward(caffe_tops, propagate_down, caffe_bottoms);
  onednn_layer->Backward(onednn_tops, propagate_down, onednn_bottoms);
  EXPECT_LE(RelativeDifference(caffe_bottom.count(), onednn_bottom.cpu_diff(),
                caffe_bottom.cpu_diff()),
      1e-4);
  for (int i = 0; i < params.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(RelativeDifference(params[i]->count(),
                  onednn_layer->blobs()[i]->cpu_diff(), params[i]->cpu_diff()),
        1e-4);
  }
}

// The shapes where the layers take other paths than on the small blobs of
// Caffe's own tests: convolutions and deconvolutions over several chunks of a
// batch, with a shorter last one or not, or over the whole batch where the
// budget of a chunk holds it, weights in a blocked layout, groups; inner
// products whose gradients run on oneDNN's GEMM (weights of 2 MB or more), both
// ways round.
TEST_F(OneDNNEngineTest, TestLargerShapesAgreeWithCaffe) {
  struct Case {
    const char* type;
    int outputs, kernel, group;
    bool transpose;
    int shape[4];
    std::size_t chunk_bytes;  // 0: the layer's own budget, a megabyte
    int chunk_images;         // 0: not checked
  };
  const std::size_t kMB = 1 << 20;
  const Case cases[] = {
      // 288 kB images: chunks of 3 images, the last of 1.
      {"Convolution", 32, 3, 1, false, {10, 32, 48, 48}, 0, 3},
      {"Convolution", 32, 3, 2, false, {7, 32, 48, 48}, 0, 3},
      // A budget below a megabyte is a megabyte.
      {"Convolution", 32, 3, 1, false, {10, 32, 48, 48}, kMB / 4, 3},
      // Chunks of 5 images and no shorter one; the whole batch of 10 (2.8
      // MB) in one.
      {"Convolution", 32, 3, 1, false, {10, 32, 48, 48}, 3 * kMB / 2, 5},
      {"Convolution", 32, 3, 2, false, {10, 32, 48, 48}, 3 * kMB, 10},
      // Weights larger than the images of a chunk.
      {"Convolution", 256, 1, 1, false, {3, 512, 14, 14}, 0, 0},
      // Tops of 295 kB: chunks of 3 images, the last of 2; groups.
      {"Deconvolution", 32, 3, 1, false, {8, 32, 48, 48}, 0, 3},
      {"Deconvolution", 32, 3, 4, false, {5, 32, 48, 48}, 0, 3},
      // The whole batch in one.
      {"Deconvolution", 32, 3, 4, false, {8, 32, 48, 48}, 3 * kMB, 8},
      {"InnerProduct", 600, 0, 1, false, {4, 1024, 1, 1}, 0, 0},
      {"InnerProduct", 600, 0, 1, true, {4, 1024, 1, 1}, 0, 0},
      {"InnerProduct", 20, 0, 1, true, {5, 300, 1, 1}, 0, 0},
  };
  for (int i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    LayerParameter param = OneLayer(c.type, 0);
    ConvolutionParameter* conv = param.mutable_convolution_param();
    conv->set_num_output(c.outputs);
    conv->set_kernel_size(0, c.kernel);
    conv->add_pad(c.kernel / 2);
    conv->set_group(c.group);
    param.mutable_inner_product_param()->set_num_output(c.outputs);
    param.mutable_inner_product_param()->set_transpose(c.transpose);
    ExpectLayersAgree(param, vector<int>(c.shape, c.shape + 4), c.chunk_bytes,
        c.chunk_images);
  }
}

// `to` gets the weights of `from`, and both the same gaussian numbers in their
// first input.
void SameWeightsAndImages(Net<float>* from, Net<float>* to) {
  NetParameter weights;
  from->ToProto(&weights);
  to->CopyTrainedLayersFrom(weights);
  FillerParameter filler_param;
  filler_param.set_std(1);
  GaussianFiller<float> filler(filler_param);
  filler.Fill(from->input_blobs()[0]);
  to->input_blobs()[0]->CopyFrom(*from->input_blobs()[0]);
}

// The budget of a convolution's chunks is a thirty-second of the bytes of the
// net's blobs, a megabyte at least: a convolution of 12 images of 128 kB, 1.5
// MB in all, followed by `copies` layers of a blob of its top's size each,
// runs in chunks of 8 images and a shorter one of 4 in a net of a few blobs,
// on the whole batch in a net of 33 such blobs (49.5 MB: a budget of 1.55 MB).
// Forward and backward agree with Caffe's engine either way.
TEST_F(OneDNNEngineTest, TestNetSizesTheChunks) {
  struct Case {
    int copies, chunk_images;
  };
  const Case cases[] = {{1, 8}, {31, 12}};
  for (int k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k) {
    SCOPED_TRACE(cases[k].copies);
    NetParameter param;
    param.set_force_backward(true);
    LayerParameter* input = param.add_layer();
    input->set_name("input");
    input->set_type("Input");
    input->add_top("data");
    BlobShape* shape = input->mutable_input_param()->add_shape();
    const int dims[] = {12, 32, 32, 32};
    for (int d : dims) shape->add_dim(d);
    LayerParameter* conv = param.add_layer();
    conv->set_name("conv");
    conv->set_type("Convolution");
    conv->add_bottom("data");
    conv->add_top("conv");
    ConvolutionParameter* conv_param = conv->mutable_convolution_param();
    conv_param->set_num_output(32);
    conv_param->add_kernel_size(3);
    conv_param->add_pad(1);
    conv_param->mutable_weight_filler()->set_type("gaussian");
    conv_param->mutable_weight_filler()->set_std(0.1);
    conv_param->mutable_bias_filler()->set_type("gaussian");
    string bottom = "conv";
    for (int i = 0; i < cases[k].copies; ++i) {
      LayerParameter* copy = param.add_layer();
      copy->set_name("copy" + std::to_string(i));
      copy->set_type("Power");
      copy->add_bottom(bottom);
      bottom = copy->name();
      copy->add_top(bottom);
    }
    NetParameter caffe_param = param, onednn_param = param;
    SetEngine(&caffe_param, 1);
    SetEngine(&onednn_param, 0);
    Net<float> caffe_net(caffe_param), onednn_net(onednn_param);
    onednn::Chunked* chunked =
        dynamic_cast<onednn::Chunked*>(onednn_net.layers()[1].get());
    ASSERT_TRUE(chunked);
    SameWeightsAndImages(&caffe_net, &onednn_net);
    caffe_net.Forward();
    onednn_net.Forward();
    // The net's Init gives the budget, the next Reshape (of the forward
    // pass) the chunks.
    EXPECT_EQ(cases[k].chunk_images, chunked->chunk_images());
    const Blob<float>& top = *caffe_net.blob_by_name("conv");
    EXPECT_LE(RelativeDifference(top.count(),
                  onednn_net.blob_by_name("conv")->cpu_data(), top.cpu_data()),
        1e-4);
    // The gradients of a top's diff of Caffe's random numbers.
    FillerParameter filler_param;
    filler_param.set_std(1);
    GaussianFiller<float> filler(filler_param);
    Blob<float>& last = *caffe_net.blob_by_name(bottom);
    filler.Fill(&last);
    caffe_copy(last.count(), last.cpu_data(), last.mutable_cpu_diff());
    onednn_net.blob_by_name(bottom)->CopyFrom(last, true);
    caffe_net.ClearParamDiffs();
    onednn_net.ClearParamDiffs();
    caffe_net.Backward();
    onednn_net.Backward();
    const Blob<float>& data = *caffe_net.blob_by_name("data");
    EXPECT_LE(RelativeDifference(data.count(),
                  onednn_net.blob_by_name("data")->cpu_diff(), data.cpu_diff()),
        1e-4);
    for (int j = 0; j < 2; ++j) {
      const Blob<float>& want = *caffe_net.layers()[1]->blobs()[j];
      EXPECT_LE(
          RelativeDifference(want.count(),
              onednn_net.layers()[1]->blobs()[j]->cpu_diff(), want.cpu_diff()),
          1e-4);
    }
  }
}

// The net of `file` in its TRAIN phase with its data layers replaced by an
// Input layer of the given shapes, and every engine set to `engine`.
NetParameter TrainNet(
    const string& file, const vector<vector<int> >& shapes, int engine) {
  NetParameter read;
  ReadNetParamsFromTextFileOrDie(file, &read);
  NetParameter net;
  net.set_name(read.name());
  LayerParameter* input = net.add_layer();
  input->set_name("input");
  input->set_type("Input");
  input->add_top("data");
  input->add_top("label");
  for (int i = 0; i < shapes.size(); ++i) {
    BlobShape* shape = input->mutable_input_param()->add_shape();
    for (int j = 0; j < shapes[i].size(); ++j) shape->add_dim(shapes[i][j]);
  }
  for (int i = 0; i < read.layer_size(); ++i) {
    const string& type = read.layer(i).type();
    if (type != "Data" && type != "HDF5Data")
      net.add_layer()->CopyFrom(read.layer(i));
  }
  net.mutable_state()->set_phase(TRAIN);
  SetEngine(&net, engine);
  return net;
}

TEST_F(OneDNNEngineTest, TestCifar10QuickAgreesWithCaffe) {
  vector<vector<int> > shapes(2);
  const int batch = 100;
  shapes[0].push_back(batch);
  shapes[0].push_back(3);
  shapes[0].push_back(32);
  shapes[0].push_back(32);
  shapes[1].push_back(batch);
  const string file = "examples/cifar10/cifar10_quick_train_test.prototxt";
  Net<float> caffe_net(TrainNet(file, shapes, 1));
  Net<float> onednn_net(TrainNet(file, shapes, 0));
  int onednn_layers = 0;
  for (int i = 0; i < onednn_net.layers().size(); ++i) {
    EXPECT_FALSE(IsOneDNN(caffe_net.layers()[i].get()));
    onednn_layers += IsOneDNN(onednn_net.layers()[i].get());
  }
  EXPECT_EQ(11, onednn_layers);  // 3 convolutions, 3 poolings, 3 ReLUs, 2 IPs
  // Random images and labels, the same for both.
  SameWeightsAndImages(&caffe_net, &onednn_net);
  float* label = caffe_net.input_blobs()[1]->mutable_cpu_data();
  for (int i = 0; i < batch; ++i) label[i] = caffe_rng_rand() % 10;
  for (int i = 0; i < 2; ++i) {
    onednn_net.input_blobs()[i]->CopyFrom(*caffe_net.input_blobs()[i]);
  }
  caffe_net.ClearParamDiffs();
  onednn_net.ClearParamDiffs();
  // Layer by layer, each oneDNN layer fed what Caffe's engine gave the same
  // layer (its bottoms' data, then its tops' diffs): what is compared is each
  // layer's own arithmetic, not where a sum near zero lands on either side of
  // ReLU's kink.
  const double tolerance = 1e-4;
  const int layers = caffe_net.layers().size();
  for (int i = 0; i < layers; ++i) {
    SCOPED_TRACE(caffe_net.layer_names()[i]);
    for (int j = 0; j < caffe_net.bottom_vecs()[i].size(); ++j) {
      onednn_net.bottom_vecs()[i][j]->CopyFrom(*caffe_net.bottom_vecs()[i][j]);
    }
    caffe_net.ForwardFromTo(i, i);
    onednn_net.ForwardFromTo(i, i);
    for (int j = 0; j < caffe_net.top_vecs()[i].size(); ++j) {
      const Blob<float>& want = *caffe_net.top_vecs()[i][j];
      EXPECT_LE(RelativeDifference(want.count(),
                    onednn_net.top_vecs()[i][j]->cpu_data(), want.cpu_data()),
          tolerance);
    }
  }
  for (int i = layers - 1; i >= 0; --i) {
    SCOPED_TRACE(caffe_net.layer_names()[i]);
    for (int j = 0; j < caffe_net.top_vecs()[i].size(); ++j) {
      onednn_net.top_vecs()[i][j]->CopyFrom(*caffe_net.top_vecs()[i][j], true);
    }
    for (int j = 0; j < caffe_net.bottom_vecs()[i].size(); ++j) {
      onednn_net.bottom_vecs()[i][j]->CopyFrom(*caffe_net.bottom_vecs()[i][j]);
    }
    caffe_net.BackwardFromTo(i, i);
    onednn_net.BackwardFromTo(i, i);
    for (int j = 0; j < caffe_net.bottom_vecs()[i].size(); ++j) {
      if (!caffe_net.bottom_need_backward()[i][j]) continue;
      const Blob<float>& want = *caffe_net.bottom_vecs()[i][j];
      EXPECT_LE(
          RelativeDifference(want.count(),
              onednn_net.bottom_vecs()[i][j]->cpu_diff(), want.cpu_diff()),
          tolerance);
    }
    const vector<shared_ptr<Blob<float> > >& params =
        caffe_net.layers()[i]->blobs();
    for (int j = 0; j < params.size(); ++j) {
      const Blob<float>& want = *params[j];
      EXPECT_LE(
          RelativeDifference(want.count(),
              onednn_net.layers()[i]->blobs()[j]->cpu_diff(), want.cpu_diff()),
          tolerance);
    }
  }
}

}  // namespace caffe
