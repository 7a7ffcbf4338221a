/*
 * Checks the shapes, values and gradients of a oneDNN layer that joins its bottoms along one axis.
 * The typed tests draw on a fixture with two bottom lists, one whose blobs differ in channels and
 * one in num, and run them through a subclass that forces the oneDNN path. They compare the top
 * with each bottom at its offset, or pass the layer to a finite-difference checker. Two untyped
 * CPU tests compare the layer with Caffe's ConcatLayer over a table of shapes and cover bottoms
 * without elements.
 */
#include <vector>

#include "gtest/gtest.h"

#include "caffe/blob.hpp"
#include "caffe/common.hpp"
#include "caffe/filler.hpp"
#include "caffe/layers/concat_layer.hpp"
#include "caffe/layers/onednn_concat_layer.hpp"

#include "caffe/test/test_caffe_main.hpp"
#include "caffe/test/test_gradient_check_util.hpp"
#include "caffe/test/test_onednn.hpp"
#include "caffe/test/test_onednn_agreement.hpp"

namespace caffe {

// The layer copying on oneDNN whatever its work: on the small blobs of these
// tests the layer would leave both passes to Caffe's copies.
template <typename Dtype>
class OneDNNConcatCopies : public OneDNNConcatLayer<Dtype> {
 public:
  explicit OneDNNConcatCopies(const LayerParameter& param)
      : OneDNNConcatLayer<Dtype>(param) {}

 protected:
  // Ignores both arguments. The parameter types and the const must match the base declaration, or
  // this would be a new function and not an override.
  virtual bool CopiesOnOneDNN(double, int) const { return true; }
};

// blob_bottom_0_ is in both lists. Its partner in list 0 differs only in channels, so joining on
// axis 1 gives a 2x8x6x5 top; its partner in list 1 differs only in num, so axis 0 gives 7x3x6x5.
template <typename TypeParam>
class OneDNNConcatLayerTest : public MultiDeviceTest<TypeParam> {
  typedef typename TypeParam::Dtype Dtype;

 protected:
  OneDNNConcatLayerTest()
      : blob_bottom_0_(new Blob<Dtype>(2, 3, 6, 5)),
        blob_bottom_1_(new Blob<Dtype>(2, 5, 6, 5)),
        blob_bottom_2_(new Blob<Dtype>(5, 3, 6, 5)),
        blob_top_(new Blob<Dtype>()) {}
  // googletest calls this on a new fixture for each test, so a test may shorten a list without
  // affecting others. Each bottom gets its own constant, so a value in the top shows which bottom
  // it came from.
  virtual void SetUp() {
    // fill the values
    shared_ptr<ConstantFiller<Dtype> > filler;
    FillerParameter filler_param;
    filler_param.set_value(1.);
    filler.reset(new ConstantFiller<Dtype>(filler_param));
    filler->Fill(this->blob_bottom_0_);
    filler_param.set_value(2.);
    filler.reset(new ConstantFiller<Dtype>(filler_param));
    filler->Fill(this->blob_bottom_1_);
    filler_param.set_value(3.);
    filler.reset(new ConstantFiller<Dtype>(filler_param));
    filler->Fill(this->blob_bottom_2_);
    blob_bottom_vec_0_.push_back(blob_bottom_0_);
    blob_bottom_vec_0_.push_back(blob_bottom_1_);
    blob_bottom_vec_1_.push_back(blob_bottom_0_);
    blob_bottom_vec_1_.push_back(blob_bottom_2_);
    blob_top_vec_.push_back(blob_top_);
  }

  virtual ~OneDNNConcatLayerTest() {
    delete blob_bottom_0_;
    delete blob_bottom_1_;
    delete blob_bottom_2_;
    delete blob_top_;
  }

  Blob<Dtype>* const blob_bottom_0_;
  Blob<Dtype>* const blob_bottom_1_;
  Blob<Dtype>* const blob_bottom_2_;
  Blob<Dtype>* const blob_top_;
  vector<Blob<Dtype>*> blob_bottom_vec_0_, blob_bottom_vec_1_;
  vector<Blob<Dtype>*> blob_top_vec_;
};

TYPED_TEST_CASE(OneDNNConcatLayerTest, TestOneDNNDevices);

// Sets axis 0 because Caffe joins along axis 1 by default. num becomes 2 + 5 = 7, and the other
// axes must keep their lengths.
TYPED_TEST(OneDNNConcatLayerTest, TestSetupNum) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  layer_param.mutable_concat_param()->set_axis(0);
  OneDNNConcatCopies<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_1_, this->blob_top_vec_);
  EXPECT_EQ(this->blob_top_->num(),
      this->blob_bottom_0_->num() + this->blob_bottom_2_->num());
  EXPECT_EQ(this->blob_top_->channels(), this->blob_bottom_0_->channels());
  EXPECT_EQ(this->blob_top_->height(), this->blob_bottom_0_->height());
  EXPECT_EQ(this->blob_top_->width(), this->blob_bottom_0_->width());
}

TYPED_TEST(OneDNNConcatLayerTest, TestSetupChannels) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  OneDNNConcatCopies<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_0_, this->blob_top_vec_);
  EXPECT_EQ(this->blob_top_->num(), this->blob_bottom_0_->num());
  EXPECT_EQ(this->blob_top_->channels(),
      this->blob_bottom_0_->channels() + this->blob_bottom_1_->channels());
  EXPECT_EQ(this->blob_top_->height(), this->blob_bottom_0_->height());
  EXPECT_EQ(this->blob_top_->width(), this->blob_bottom_0_->width());
}

TYPED_TEST(OneDNNConcatLayerTest, TestSetupChannelsNegativeIndexing) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  OneDNNConcatCopies<Dtype> layer(layer_param);
  // "channels" index is the third one from the end -- test negative indexing
  // by setting axis to -3 and checking that we get the same results as above in
  // TestSetupChannels.
  layer_param.mutable_concat_param()->set_axis(-3);
  layer.SetUp(this->blob_bottom_vec_0_, this->blob_top_vec_);
  EXPECT_EQ(this->blob_top_->num(), this->blob_bottom_0_->num());
  EXPECT_EQ(this->blob_top_->channels(),
      this->blob_bottom_0_->channels() + this->blob_bottom_1_->channels());
  EXPECT_EQ(this->blob_top_->height(), this->blob_bottom_0_->height());
  EXPECT_EQ(this->blob_top_->width(), this->blob_bottom_0_->width());
}

// A single bottom must come through unchanged. The list is cut before SetUp, so the layer is set
// up for one input.
TYPED_TEST(OneDNNConcatLayerTest, TestForwardTrivial) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  OneDNNConcatCopies<Dtype> layer(layer_param);
  this->blob_bottom_vec_0_.resize(1);
  layer.SetUp(this->blob_bottom_vec_0_, this->blob_top_vec_);
  layer.Forward(this->blob_bottom_vec_0_, this->blob_top_vec_);
  for (int i = 0; i < this->blob_bottom_0_->count(); ++i) {
    EXPECT_EQ(
        this->blob_bottom_0_->cpu_data()[i], this->blob_top_->cpu_data()[i]);
  }
}

TYPED_TEST(OneDNNConcatLayerTest, TestForwardNum) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  layer_param.mutable_concat_param()->set_axis(0);
  OneDNNConcatCopies<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_1_, this->blob_top_vec_);
  layer.Forward(this->blob_bottom_vec_1_, this->blob_top_vec_);
  for (int n = 0; n < this->blob_bottom_vec_1_[0]->num(); ++n) {
    for (int c = 0; c < this->blob_top_->channels(); ++c) {
      for (int h = 0; h < this->blob_top_->height(); ++h) {
        for (int w = 0; w < this->blob_top_->width(); ++w) {
          EXPECT_EQ(this->blob_top_->data_at(n, c, h, w),
              this->blob_bottom_vec_1_[0]->data_at(n, c, h, w));
        }
      }
    }
  }
  for (int n = 0; n < this->blob_bottom_vec_1_[1]->num(); ++n) {
    for (int c = 0; c < this->blob_top_->channels(); ++c) {
      for (int h = 0; h < this->blob_top_->height(); ++h) {
        for (int w = 0; w < this->blob_top_->width(); ++w) {
          // The second bottom starts after the two items of the first, so its item 4 is item 6 of
          // the top, the last of 7.
          EXPECT_EQ(this->blob_top_->data_at(n + 2, c, h, w),
              this->blob_bottom_vec_1_[1]->data_at(n, c, h, w));
        }
      }
    }
  }
}

TYPED_TEST(OneDNNConcatLayerTest, TestForwardChannels) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  OneDNNConcatCopies<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_0_, this->blob_top_vec_);
  layer.Forward(this->blob_bottom_vec_0_, this->blob_top_vec_);
  // Joining on channels interleaves the bottoms in memory: each item of the batch holds 3 channels
  // of the first bottom and then 5 of the second.
  for (int n = 0; n < this->blob_top_->num(); ++n) {
    for (int c = 0; c < this->blob_bottom_0_->channels(); ++c) {
      for (int h = 0; h < this->blob_top_->height(); ++h) {
        for (int w = 0; w < this->blob_top_->width(); ++w) {
          EXPECT_EQ(this->blob_top_->data_at(n, c, h, w),
              this->blob_bottom_vec_0_[0]->data_at(n, c, h, w));
        }
      }
    }
    for (int c = 0; c < this->blob_bottom_1_->channels(); ++c) {
      for (int h = 0; h < this->blob_top_->height(); ++h) {
        for (int w = 0; w < this->blob_top_->width(); ++w) {
          // Skips the first bottom's 3 channels, so channel 4 of the second bottom is channel 7 of
          // the top.
          EXPECT_EQ(this->blob_top_->data_at(n, c + 3, h, w),
              this->blob_bottom_vec_0_[1]->data_at(n, c, h, w));
        }
      }
    }
  }
}

// The checker's element-wise mode needs a top with as many elements as each bottom, which holds
// here only because one bottom is left.
TYPED_TEST(OneDNNConcatLayerTest, TestGradientTrivial) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  OneDNNConcatCopies<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-2);
  this->blob_bottom_vec_0_.resize(1);
  checker.CheckGradientEltwise(
      &layer, this->blob_bottom_vec_0_, this->blob_top_vec_);
}

// CheckGradient builds one objective from all top elements and perturbs each of the 180 + 450
// input values against it.
TYPED_TEST(OneDNNConcatLayerTest, TestGradientNum) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  layer_param.mutable_concat_param()->set_axis(0);
  OneDNNConcatCopies<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-2);
  checker.CheckGradient(&layer, this->blob_bottom_vec_1_, this->blob_top_vec_);
}

TYPED_TEST(OneDNNConcatLayerTest, TestGradientChannels) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  OneDNNConcatCopies<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-2);
  checker.CheckGradient(&layer, this->blob_bottom_vec_0_, this->blob_top_vec_);
}

// The last argument limits the check to bottom 1. Backward must still step over the 3 channels of
// bottom 0 to find the right part of the top's diff.
TYPED_TEST(OneDNNConcatLayerTest, TestGradientChannelsBottomOneOnly) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  OneDNNConcatCopies<Dtype> layer(layer_param);
  GradientChecker<Dtype> checker(1e-2, 1e-2);
  checker.CheckGradient(
      &layer, this->blob_bottom_vec_0_, this->blob_top_vec_, 1);
}

// The layer against Caffe's own, forward and backward, along every axis Caffe
// allows (negative ones, the deprecated concat_dim), blobs of two to five
// axes, two to four bottoms; and the layer as the factory makes it, which
// leaves blobs this small to Caffe's copies.
TEST(OneDNNConcatAgreementTest, TestAgreesWithCaffe) {
  struct Case {
    int axis;  // concat_dim where `deprecated`
    bool deprecated;
    int axes;        // of every bottom
    int shape[5];    // of the first bottom
    int sizes[4];    // along the axis, of each bottom (0: no more bottoms)
    bool on_onednn;  // OneDNNConcatCopies, else the factory's class
  } cases[] = {
      {1, false, 4, {2, 3, 6, 5}, {3, 5}, true},
      {0, false, 4, {2, 3, 6, 5}, {2, 5}, true},
      {2, false, 4, {2, 3, 6, 5}, {6, 1, 4}, true},
      {-1, false, 4, {2, 3, 6, 5}, {5, 2, 3, 7}, true},
      {3, true, 4, {2, 3, 6, 5}, {5, 4}, true},
      {1, false, 2, {7, 10}, {10, 3, 1000}, true},
      {-2, false, 5, {2, 3, 4, 2, 3}, {4, 1}, true},
      {1, false, 4, {2, 3, 6, 5}, {3, 5}, false},
  };
  Caffe::set_mode(Caffe::CPU);
  for (int i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    LayerParameter param;
    ConcatParameter* concat = param.mutable_concat_param();
    // Caffe rejects a layer that sets both axis and concat_dim, so just one of them is written.
    if (c.deprecated) {
      concat->set_concat_dim(c.axis);
    } else {
      concat->set_axis(c.axis);
    }
    // The layers get the negative axis as it is, but building the shapes needs a plain index: -2
    // with five axes becomes 3.
    const int axis = c.axis < 0 ? c.axis + c.axes : c.axis;
    vector<vector<int> > shapes;
    // The bound is tested before the entry, as a row with four sizes has no zero to stop at. Each
    // bottom copies the base shape and gets its own length along the axis: 2x3x6x5 on axis 2 with
    // sizes 6, 1 and 4 makes a top of length 11 there.
    for (int j = 0; j < 4 && c.sizes[j]; ++j) {
      shapes.push_back(vector<int>(c.shape, c.shape + c.axes));
      shapes.back()[axis] = c.sizes[j];
    }
    ConcatLayer<float> caffe(param);
    if (c.on_onednn) {
      Observed<OneDNNConcatCopies<float> > onednn(param);
      ExpectAgreement(&onednn, &caffe, shapes);
    } else {
      Observed<OneDNNConcatLayer<float> > onednn(param, true);
      ExpectAgreement(&onednn, &caffe, shapes);
    }
  }
}

// A bottom with no elements along the axis takes no part in oneDNN's concat:
// the top and the other bottoms' diffs are those of the bottoms that have.
TEST(OneDNNConcatAgreementTest, TestEmptyBottom) {
  Caffe::set_mode(Caffe::CPU);
  LayerParameter param;
  Observed<OneDNNConcatCopies<float> > layer(param);
  // On the default axis 1 the top gets 0 + 4 + 0 = 4 channels, so it has the shape of full and can
  // be compared index by index.
  Blob<float> empty(2, 0, 3, 1), full(2, 4, 3, 1), top;
  FillerParameter filler_param;
  GaussianFiller<float> filler(filler_param);
  filler.Fill(&full);
  vector<Blob<float>*> bottom, tops(1, &top);
  // The empty blob stands both before and after full, and neither position may shift full's offset
  // in the top.
  bottom.push_back(&empty);
  bottom.push_back(&full);
  bottom.push_back(&empty);
  layer.SetUp(bottom, tops);
  ASSERT_EQ(full.shape(), top.shape());
  layer.Forward(bottom, tops);
  // Confirms that the pass did not run on Caffe's code, as the comparison below would then say
  // nothing about oneDNN.
  EXPECT_FALSE(layer.on_caffe_code());
  for (int i = 0; i < full.count(); ++i) {
    EXPECT_EQ(full.cpu_data()[i], top.cpu_data()[i]);
  }
  // Uses full's data as the top's gradient, so Backward should reproduce it in full's diff. That
  // diff is cleared first, so leftover values cannot pass for a result.
  caffe_copy(top.count(), full.cpu_data(), top.mutable_cpu_diff());
  caffe_set(full.count(), 0.f, full.mutable_cpu_diff());
  layer.Backward(tops, vector<bool>(3, true), bottom);
  for (int i = 0; i < full.count(); ++i) {
    EXPECT_EQ(full.cpu_data()[i], full.cpu_diff()[i]);
  }
}

}  // namespace caffe
