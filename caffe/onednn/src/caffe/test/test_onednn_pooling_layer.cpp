// Caffe's tests of PoolingLayer (test_pooling_layer.cpp), run against the layer
// of the ONEDNN engine; the cases with max pooling's mask top check its
// fallback to PoolingLayer's code.

#include <vector>

#include "gtest/gtest.h"

#include "caffe/blob.hpp"
#include "caffe/common.hpp"
#include "caffe/filler.hpp"
#include "caffe/layers/onednn_pooling_layer.hpp"

#include "caffe/test/test_caffe_main.hpp"
#include "caffe/test/test_gradient_check_util.hpp"
#include "caffe/test/test_onednn.hpp"

namespace caffe {

// Checks the layer's top shapes, forward values and gradients on small bottoms whose results can
// be worked out by hand. The fixture owns a bottom, a top and a mask blob, and hands them to the
// layers through two vectors of plain pointers. The three forward helpers are shared: they write a
// known bottom, set up a layer, check the shapes it gives the tops, then run Forward and compare
// values. They look at the mask when the top vector holds a second blob, so a test turns those
// checks on by pushing the mask before it calls them. The gradient tests instead use the Gaussian
// bottom filled before each test.
template <typename TypeParam>
class OneDNNPoolingLayerTest : public MultiDeviceTest<TypeParam> {
  typedef typename TypeParam::Dtype Dtype;

 protected:
  // All three blobs start without a shape. SetUp() below shapes the bottom, and the layer's own
  // SetUp shapes the tops, so no test may read a top before that call.
  OneDNNPoolingLayerTest()
      : blob_bottom_(new Blob<Dtype>()),
        blob_top_(new Blob<Dtype>()),
        blob_top_mask_(new Blob<Dtype>()) {}
  // googletest calls this on a fresh fixture after the constructor and before each test body, so
  // whatever a test reshapes or pushes does not reach the next test.
  virtual void SetUp() {
    // Seeding comes before the fill, so that each test sees the same Gaussian values and a
    // gradient check does not pass or fail by chance.
    Caffe::set_random_seed(1701);
    // The filler writes as many values as the blob holds, so the shape has to come first: 2 * 3 *
    // 6 * 5 = 180 values. Height and width differ, which lets the shape tests notice the two being
    // swapped.
    blob_bottom_->Reshape(2, 3, 6, 5);
    // fill the values
    FillerParameter filler_param;
    GaussianFiller<Dtype> filler(filler_param);
    filler.Fill(this->blob_bottom_);
    blob_bottom_vec_.push_back(blob_bottom_);
    // The mask is left out here, so one top is the default; the mask tests push it themselves.
    blob_top_vec_.push_back(blob_top_);
  }
  // The vectors hold copies of these pointers and free nothing, so each blob is deleted once,
  // here.
  virtual ~OneDNNPoolingLayerTest() {
    delete blob_bottom_;
    delete blob_top_;
    delete blob_top_mask_;
  }
  // The pointers are const, so they stay equal to those in the vectors; a test changes the blob
  // with Reshape or a filler, and the layer sees the change through the vector.
  Blob<Dtype>* const blob_bottom_;
  Blob<Dtype>* const blob_top_;
  // For max pooling's optional second top: for each output, the position of the maximum within its
  // channel's plane, counted from 0 in row order and stored as Dtype.
  Blob<Dtype>* const blob_top_mask_;
  vector<Blob<Dtype>*> blob_bottom_vec_;
  vector<Blob<Dtype>*> blob_top_vec_;
  // Test for 2x 2 square pooling layer
  void TestForwardSquare() {
    LayerParameter layer_param;
    PoolingParameter* pooling_param = layer_param.mutable_pooling_param();
    // Sets both sides of the kernel. The stride is left at Caffe's default of 1, so a 3x5 plane
    // gives (3 - 2 + 1) x (5 - 2 + 1) = 2x4 outputs.
    pooling_param->set_kernel_size(2);
    pooling_param->set_pool(PoolingParameter_PoolMethod_MAX);
    const int num = 2;
    const int channels = 2;
    // Reshapes the blob that the vector already points to, replacing the fixture's 2x3x6x5
    // Gaussian bottom; the loop below then writes all 60 values.
    blob_bottom_->Reshape(num, channels, 3, 5);
    // Input: 2x 2 channels of:
    //     [1 2 5 2 3]
    //     [9 4 1 4 8]
    //     [1 2 5 2 3]
    for (int i = 0; i < 15 * num * channels; i += 15) {
      // i is the start of one channel's plane of 3 * 5 = 15 values, and the loop gives all four
      // planes the same content. The value at row r and column c is at i + 5 * r + c, so the 8 in
      // row 1, column 4 is at i + 9.
      blob_bottom_->mutable_cpu_data()[i + 0] = 1;
      blob_bottom_->mutable_cpu_data()[i + 1] = 2;
      blob_bottom_->mutable_cpu_data()[i + 2] = 5;
      blob_bottom_->mutable_cpu_data()[i + 3] = 2;
      blob_bottom_->mutable_cpu_data()[i + 4] = 3;
      blob_bottom_->mutable_cpu_data()[i + 5] = 9;
      blob_bottom_->mutable_cpu_data()[i + 6] = 4;
      blob_bottom_->mutable_cpu_data()[i + 7] = 1;
      blob_bottom_->mutable_cpu_data()[i + 8] = 4;
      blob_bottom_->mutable_cpu_data()[i + 9] = 8;
      blob_bottom_->mutable_cpu_data()[i + 10] = 1;
      blob_bottom_->mutable_cpu_data()[i + 11] = 2;
      blob_bottom_->mutable_cpu_data()[i + 12] = 5;
      blob_bottom_->mutable_cpu_data()[i + 13] = 2;
      blob_bottom_->mutable_cpu_data()[i + 14] = 3;
    }
    OneDNNPoolingLayer<Dtype> layer(layer_param);
    // SetUp also reshapes the tops, which is why their shapes can be checked before Forward has
    // run.
    layer.SetUp(blob_bottom_vec_, blob_top_vec_);
    EXPECT_EQ(blob_top_->num(), num);
    EXPECT_EQ(blob_top_->channels(), channels);
    EXPECT_EQ(blob_top_->height(), 2);
    EXPECT_EQ(blob_top_->width(), 4);
    // True when the test has pushed the mask. Without it the mask blob was never given to the
    // layer and has no shape to check.
    if (blob_top_vec_.size() > 1) {
      EXPECT_EQ(blob_top_mask_->num(), num);
      EXPECT_EQ(blob_top_mask_->channels(), channels);
      EXPECT_EQ(blob_top_mask_->height(), 2);
      EXPECT_EQ(blob_top_mask_->width(), 4);
    }
    layer.Forward(blob_bottom_vec_, blob_top_vec_);
    // Expected output: 2x 2 channels of:
    //     [9 5 5 8]
    //     [9 5 5 8]
    for (int i = 0; i < 8 * num * channels; i += 8) {
      // Max pooling copies one of its inputs, so the values are compared exactly. The first window
      // holds 1, 2, 9 and 4 and gives 9; the last one holds 4, 8, 2 and 3 and gives 8.
      EXPECT_EQ(blob_top_->cpu_data()[i + 0], 9);
      EXPECT_EQ(blob_top_->cpu_data()[i + 1], 5);
      EXPECT_EQ(blob_top_->cpu_data()[i + 2], 5);
      EXPECT_EQ(blob_top_->cpu_data()[i + 3], 8);
      EXPECT_EQ(blob_top_->cpu_data()[i + 4], 9);
      EXPECT_EQ(blob_top_->cpu_data()[i + 5], 5);
      EXPECT_EQ(blob_top_->cpu_data()[i + 6], 5);
      EXPECT_EQ(blob_top_->cpu_data()[i + 7], 8);
    }
    if (blob_top_vec_.size() > 1) {
      // Expected mask output: 2x 2 channels of:
      //     [5  2  2 9]
      //     [5 12 12 9]
      for (int i = 0; i < 8 * num * channels; i += 8) {
        // Positions count from 0 within the channel's own plane, so they are the same for every i.
        // The 9 is in row 1, column 0: 1 * 5 + 0 = 5.
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 0], 5);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 1], 2);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 2], 2);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 3], 9);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 4], 5);
        // The 5 occurs in rows 0 and 2, at positions 2 and 12. A window two rows high never covers
        // both, so each mask value has one right answer: 2 in the upper row of outputs, 12 in the
        // lower.
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 5], 12);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 6], 12);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 7], 9);
      }
    }
  }
  // Test for 3x 2 rectangular pooling layer with kernel_h > kernel_w
  void TestForwardRectHigh() {
    LayerParameter layer_param;
    PoolingParameter* pooling_param = layer_param.mutable_pooling_param();
    // The sides are set one by one, in place of kernel_size, which would make them equal. Three
    // rows by two columns over a 6x6 plane at stride 1 give 4x5 outputs.
    pooling_param->set_kernel_h(3);
    pooling_param->set_kernel_w(2);
    pooling_param->set_pool(PoolingParameter_PoolMethod_MAX);
    const int num = 2;
    const int channels = 2;
    blob_bottom_->Reshape(num, channels, 6, 6);
    // Input: 2x 2 channels of:
    // [35     1     6    26    19    24]
    // [ 3    32     7    21    23    25]
    // [31     9     2    22    27    20]
    // [ 8    28    33    17    10    15]
    // [30     5    34    12    14    16]
    // [ 4    36    29    13    18    11]
    // (this is generated by magic(6) in MATLAB)
    for (int i = 0; i < 36 * num * channels; i += 36) {
      // The plane holds each number from 1 to 36 once, so each window has a single maximum and its
      // mask position is never a tie. Planes are 6 * 6 = 36 values apart.
      blob_bottom_->mutable_cpu_data()[i + 0] = 35;
      blob_bottom_->mutable_cpu_data()[i + 1] = 1;
      blob_bottom_->mutable_cpu_data()[i + 2] = 6;
      blob_bottom_->mutable_cpu_data()[i + 3] = 26;
      blob_bottom_->mutable_cpu_data()[i + 4] = 19;
      blob_bottom_->mutable_cpu_data()[i + 5] = 24;
      blob_bottom_->mutable_cpu_data()[i + 6] = 3;
      blob_bottom_->mutable_cpu_data()[i + 7] = 32;
      blob_bottom_->mutable_cpu_data()[i + 8] = 7;
      blob_bottom_->mutable_cpu_data()[i + 9] = 21;
      blob_bottom_->mutable_cpu_data()[i + 10] = 23;
      blob_bottom_->mutable_cpu_data()[i + 11] = 25;
      blob_bottom_->mutable_cpu_data()[i + 12] = 31;
      blob_bottom_->mutable_cpu_data()[i + 13] = 9;
      blob_bottom_->mutable_cpu_data()[i + 14] = 2;
      blob_bottom_->mutable_cpu_data()[i + 15] = 22;
      blob_bottom_->mutable_cpu_data()[i + 16] = 27;
      blob_bottom_->mutable_cpu_data()[i + 17] = 20;
      blob_bottom_->mutable_cpu_data()[i + 18] = 8;
      blob_bottom_->mutable_cpu_data()[i + 19] = 28;
      blob_bottom_->mutable_cpu_data()[i + 20] = 33;
      blob_bottom_->mutable_cpu_data()[i + 21] = 17;
      blob_bottom_->mutable_cpu_data()[i + 22] = 10;
      blob_bottom_->mutable_cpu_data()[i + 23] = 15;
      blob_bottom_->mutable_cpu_data()[i + 24] = 30;
      blob_bottom_->mutable_cpu_data()[i + 25] = 5;
      blob_bottom_->mutable_cpu_data()[i + 26] = 34;
      blob_bottom_->mutable_cpu_data()[i + 27] = 12;
      blob_bottom_->mutable_cpu_data()[i + 28] = 14;
      blob_bottom_->mutable_cpu_data()[i + 29] = 16;
      blob_bottom_->mutable_cpu_data()[i + 30] = 4;
      blob_bottom_->mutable_cpu_data()[i + 31] = 36;
      blob_bottom_->mutable_cpu_data()[i + 32] = 29;
      blob_bottom_->mutable_cpu_data()[i + 33] = 13;
      blob_bottom_->mutable_cpu_data()[i + 34] = 18;
      blob_bottom_->mutable_cpu_data()[i + 35] = 11;
    }
    OneDNNPoolingLayer<Dtype> layer(layer_param);
    layer.SetUp(blob_bottom_vec_, blob_top_vec_);
    EXPECT_EQ(blob_top_->num(), num);
    EXPECT_EQ(blob_top_->channels(), channels);
    // 6 - 3 + 1 = 4 rows and 6 - 2 + 1 = 5 columns. The wide test below expects 5x4, so a layer
    // that swapped the kernel's sides would fail both.
    EXPECT_EQ(blob_top_->height(), 4);
    EXPECT_EQ(blob_top_->width(), 5);
    if (blob_top_vec_.size() > 1) {
      EXPECT_EQ(blob_top_mask_->num(), num);
      EXPECT_EQ(blob_top_mask_->channels(), channels);
      EXPECT_EQ(blob_top_mask_->height(), 4);
      EXPECT_EQ(blob_top_mask_->width(), 5);
    }
    layer.Forward(blob_bottom_vec_, blob_top_vec_);
    // Expected output: 2x 2 channels of:
    // [35    32    26    27    27]
    // [32    33    33    27    27]
    // [31    34    34    27    27]
    // [36    36    34    18    18]
    for (int i = 0; i < 20 * num * channels; i += 20) {
      // Rows 0 to 2 of columns 0 and 1 hold 35, 1, 3, 32, 31 and 9, hence 35. One column further,
      // the 35 has left the window and 32 is the largest.
      EXPECT_EQ(blob_top_->cpu_data()[i + 0], 35);
      EXPECT_EQ(blob_top_->cpu_data()[i + 1], 32);
      EXPECT_EQ(blob_top_->cpu_data()[i + 2], 26);
      EXPECT_EQ(blob_top_->cpu_data()[i + 3], 27);
      EXPECT_EQ(blob_top_->cpu_data()[i + 4], 27);
      EXPECT_EQ(blob_top_->cpu_data()[i + 5], 32);
      EXPECT_EQ(blob_top_->cpu_data()[i + 6], 33);
      EXPECT_EQ(blob_top_->cpu_data()[i + 7], 33);
      EXPECT_EQ(blob_top_->cpu_data()[i + 8], 27);
      EXPECT_EQ(blob_top_->cpu_data()[i + 9], 27);
      EXPECT_EQ(blob_top_->cpu_data()[i + 10], 31);
      EXPECT_EQ(blob_top_->cpu_data()[i + 11], 34);
      EXPECT_EQ(blob_top_->cpu_data()[i + 12], 34);
      EXPECT_EQ(blob_top_->cpu_data()[i + 13], 27);
      EXPECT_EQ(blob_top_->cpu_data()[i + 14], 27);
      // The last row of outputs covers rows 3 to 5. In columns 0 and 1 these hold 8, 28, 30, 5, 4
      // and 36, so the maximum is in the window's bottom right corner.
      EXPECT_EQ(blob_top_->cpu_data()[i + 15], 36);
      EXPECT_EQ(blob_top_->cpu_data()[i + 16], 36);
      EXPECT_EQ(blob_top_->cpu_data()[i + 17], 34);
      EXPECT_EQ(blob_top_->cpu_data()[i + 18], 18);
      EXPECT_EQ(blob_top_->cpu_data()[i + 19], 18);
    }
    if (blob_top_vec_.size() > 1) {
      // [ 1     8     4    17    17]
      // [ 8    21    21    17    17]
      // [13    27    27    17    17]
      // [32    32    27    35    35]
      for (int i = 0; i < 20 * num * channels; i += 20) {
        // The table above counts positions from 1, the checks from 0, so each expected value is
        // one less than its entry. The 32 in row 1, column 1 is at 1 * 6 + 1 = 7, listed as 8.
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 0], 0);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 1], 7);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 2], 3);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 3], 16);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 4], 16);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 5], 7);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 6], 20);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 7], 20);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 8], 16);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 9], 16);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 10], 12);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 11], 26);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 12], 26);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 13], 16);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 14], 16);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 15], 31);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 16], 31);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 17], 26);
        // The 18 in row 5, column 4 is at 5 * 6 + 4 = 34. It wins in both of the last two windows,
        // which share column 4, so the position occurs twice.
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 18], 34);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 19], 34);
      }
    }
  }
  // Test for rectangular pooling layer with kernel_w > kernel_h
  void TestForwardRectWide() {
    LayerParameter layer_param;
    PoolingParameter* pooling_param = layer_param.mutable_pooling_param();
    // The kernel of the previous helper turned on its side, over the same plane, so a mix-up of
    // height and width shows in the values as well as in the shape.
    pooling_param->set_kernel_h(2);
    pooling_param->set_kernel_w(3);
    pooling_param->set_pool(PoolingParameter_PoolMethod_MAX);
    const int num = 2;
    const int channels = 2;
    blob_bottom_->Reshape(num, channels, 6, 6);
    // Input: 2x 2 channels of:
    // [35     1     6    26    19    24]
    // [ 3    32     7    21    23    25]
    // [31     9     2    22    27    20]
    // [ 8    28    33    17    10    15]
    // [30     5    34    12    14    16]
    // [ 4    36    29    13    18    11]
    // (this is generated by magic(6) in MATLAB)
    for (int i = 0; i < 36 * num * channels; i += 36) {
      // The bottom is written in full again rather than taken over from the previous helper, so
      // each helper can run alone or in another order.
      blob_bottom_->mutable_cpu_data()[i + 0] = 35;
      blob_bottom_->mutable_cpu_data()[i + 1] = 1;
      blob_bottom_->mutable_cpu_data()[i + 2] = 6;
      blob_bottom_->mutable_cpu_data()[i + 3] = 26;
      blob_bottom_->mutable_cpu_data()[i + 4] = 19;
      blob_bottom_->mutable_cpu_data()[i + 5] = 24;
      blob_bottom_->mutable_cpu_data()[i + 6] = 3;
      blob_bottom_->mutable_cpu_data()[i + 7] = 32;
      blob_bottom_->mutable_cpu_data()[i + 8] = 7;
      blob_bottom_->mutable_cpu_data()[i + 9] = 21;
      blob_bottom_->mutable_cpu_data()[i + 10] = 23;
      blob_bottom_->mutable_cpu_data()[i + 11] = 25;
      blob_bottom_->mutable_cpu_data()[i + 12] = 31;
      blob_bottom_->mutable_cpu_data()[i + 13] = 9;
      blob_bottom_->mutable_cpu_data()[i + 14] = 2;
      blob_bottom_->mutable_cpu_data()[i + 15] = 22;
      blob_bottom_->mutable_cpu_data()[i + 16] = 27;
      blob_bottom_->mutable_cpu_data()[i + 17] = 20;
      blob_bottom_->mutable_cpu_data()[i + 18] = 8;
      blob_bottom_->mutable_cpu_data()[i + 19] = 28;
      blob_bottom_->mutable_cpu_data()[i + 20] = 33;
      blob_bottom_->mutable_cpu_data()[i + 21] = 17;
      blob_bottom_->mutable_cpu_data()[i + 22] = 10;
      blob_bottom_->mutable_cpu_data()[i + 23] = 15;
      blob_bottom_->mutable_cpu_data()[i + 24] = 30;
      blob_bottom_->mutable_cpu_data()[i + 25] = 5;
      blob_bottom_->mutable_cpu_data()[i + 26] = 34;
      blob_bottom_->mutable_cpu_data()[i + 27] = 12;
      blob_bottom_->mutable_cpu_data()[i + 28] = 14;
      blob_bottom_->mutable_cpu_data()[i + 29] = 16;
      blob_bottom_->mutable_cpu_data()[i + 30] = 4;
      blob_bottom_->mutable_cpu_data()[i + 31] = 36;
      blob_bottom_->mutable_cpu_data()[i + 32] = 29;
      blob_bottom_->mutable_cpu_data()[i + 33] = 13;
      blob_bottom_->mutable_cpu_data()[i + 34] = 18;
      blob_bottom_->mutable_cpu_data()[i + 35] = 11;
    }
    OneDNNPoolingLayer<Dtype> layer(layer_param);
    layer.SetUp(blob_bottom_vec_, blob_top_vec_);
    EXPECT_EQ(blob_top_->num(), num);
    EXPECT_EQ(blob_top_->channels(), channels);
    // 6 - 2 + 1 = 5 rows and 6 - 3 + 1 = 4 columns.
    EXPECT_EQ(blob_top_->height(), 5);
    EXPECT_EQ(blob_top_->width(), 4);
    if (blob_top_vec_.size() > 1) {
      EXPECT_EQ(blob_top_mask_->num(), num);
      EXPECT_EQ(blob_top_mask_->channels(), channels);
      EXPECT_EQ(blob_top_mask_->height(), 5);
      EXPECT_EQ(blob_top_mask_->width(), 4);
    }
    layer.Forward(blob_bottom_vec_, blob_top_vec_);
    // Expected output: 2x 2 channels of:
    // [35    32    26    26]
    // [32    32    27    27]
    // [33    33    33    27]
    // [34    34    34    17]
    // [36    36    34    18]
    for (int i = 0; i < 20 * num * channels; i += 20) {
      // Rows 0 and 1 of columns 0 to 2 hold 35, 1, 6, 3, 32 and 7, hence 35.
      EXPECT_EQ(blob_top_->cpu_data()[i + 0], 35);
      EXPECT_EQ(blob_top_->cpu_data()[i + 1], 32);
      EXPECT_EQ(blob_top_->cpu_data()[i + 2], 26);
      EXPECT_EQ(blob_top_->cpu_data()[i + 3], 26);
      EXPECT_EQ(blob_top_->cpu_data()[i + 4], 32);
      EXPECT_EQ(blob_top_->cpu_data()[i + 5], 32);
      EXPECT_EQ(blob_top_->cpu_data()[i + 6], 27);
      EXPECT_EQ(blob_top_->cpu_data()[i + 7], 27);
      EXPECT_EQ(blob_top_->cpu_data()[i + 8], 33);
      EXPECT_EQ(blob_top_->cpu_data()[i + 9], 33);
      EXPECT_EQ(blob_top_->cpu_data()[i + 10], 33);
      EXPECT_EQ(blob_top_->cpu_data()[i + 11], 27);
      EXPECT_EQ(blob_top_->cpu_data()[i + 12], 34);
      EXPECT_EQ(blob_top_->cpu_data()[i + 13], 34);
      EXPECT_EQ(blob_top_->cpu_data()[i + 14], 34);
      // Rows 3 and 4 of columns 3 to 5 hold 17, 10, 15, 12, 14 and 16. The 34 in column 2 is just
      // outside, so 17 wins here although the three outputs before it are 34.
      EXPECT_EQ(blob_top_->cpu_data()[i + 15], 17);
      EXPECT_EQ(blob_top_->cpu_data()[i + 16], 36);
      EXPECT_EQ(blob_top_->cpu_data()[i + 17], 36);
      EXPECT_EQ(blob_top_->cpu_data()[i + 18], 34);
      EXPECT_EQ(blob_top_->cpu_data()[i + 19], 18);
    }
    if (blob_top_vec_.size() > 1) {
      // [ 1     8     4     4]
      // [ 8     8    17    17]
      // [21    21    21    17]
      // [27    27    27    22]
      // [32    32    27    35]
      for (int i = 0; i < 20 * num * channels; i += 20) {
        // As in the previous helper, the table above counts from 1 and the checks from 0.
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 0], 0);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 1], 7);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 2], 3);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 3], 3);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 4], 7);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 5], 7);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 6], 16);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 7], 16);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 8], 20);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 9], 20);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 10], 20);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 11], 16);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 12], 26);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 13], 26);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 14], 26);
        // The 17 is in row 3, column 3: 3 * 6 + 3 = 21.
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 15], 21);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 16], 31);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 17], 31);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 18], 26);
        EXPECT_EQ(blob_top_mask_->cpu_data()[i + 19], 34);
      }
    }
  }
};

// Registers the device types that each TYPED_TEST below is instantiated for; googletest needs it
// before the first of them.
TYPED_TEST_CASE(OneDNNPoolingLayerTest, TestOneDNNDevices);

TYPED_TEST(OneDNNPoolingLayerTest, TestSetup) {
  // The fixture's own typedef sits in a base class that depends on TypeParam, where plain names
  // are not looked up, so each test repeats it and reaches the fixture's members through this->.
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  PoolingParameter* pooling_param = layer_param.mutable_pooling_param();
  pooling_param->set_kernel_size(3);
  pooling_param->set_stride(2);
  OneDNNPoolingLayer<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  EXPECT_EQ(this->blob_top_->num(), this->blob_bottom_->num());
  EXPECT_EQ(this->blob_top_->channels(), this->blob_bottom_->channels());
  // Caffe rounds the output size up: ceil((6 - 3) / 2) + 1 = 3 rows, where rounding down would
  // give 2. The last window starts at row 4 and reaches one row past the bottom. The width divides
  // evenly: (5 - 3) / 2 + 1 = 2.
  EXPECT_EQ(this->blob_top_->height(), 3);
  EXPECT_EQ(this->blob_top_->width(), 2);
}

TYPED_TEST(OneDNNPoolingLayerTest, TestSetupPadded) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  PoolingParameter* pooling_param = layer_param.mutable_pooling_param();
  pooling_param->set_kernel_size(3);
  pooling_param->set_stride(2);
  pooling_param->set_pad(1);
  pooling_param->set_pool(PoolingParameter_PoolMethod_AVE);
  OneDNNPoolingLayer<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  EXPECT_EQ(this->blob_top_->num(), this->blob_bottom_->num());
  EXPECT_EQ(this->blob_top_->channels(), this->blob_bottom_->channels());
  // The padding counts on both sides: ceil((6 + 2 - 3) / 2) + 1 = 4 rows and (5 + 2 - 3) / 2 + 1 =
  // 3 columns.
  EXPECT_EQ(this->blob_top_->height(), 4);
  EXPECT_EQ(this->blob_top_->width(), 3);
}

TYPED_TEST(OneDNNPoolingLayerTest, TestSetupGlobalPooling) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  PoolingParameter* pooling_param = layer_param.mutable_pooling_param();
  // No kernel is set, because global pooling takes the bottom's whole 6x5 plane as its kernel;
  // this leaves one output for each channel.
  pooling_param->set_global_pooling(true);
  pooling_param->set_pool(PoolingParameter_PoolMethod_AVE);
  OneDNNPoolingLayer<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  EXPECT_EQ(this->blob_top_->num(), this->blob_bottom_->num());
  EXPECT_EQ(this->blob_top_->channels(), this->blob_bottom_->channels());
  EXPECT_EQ(this->blob_top_->height(), 1);
  EXPECT_EQ(this->blob_top_->width(), 1);
}

TYPED_TEST(OneDNNPoolingLayerTest, TestForwardMax) {
  // The helpers run one after another on the same blobs. Each reshapes and refills the bottom and
  // builds a new layer, whose SetUp reshapes the top, so nothing carries over between them.
  this->TestForwardSquare();
  this->TestForwardRectHigh();
  this->TestForwardRectWide();
}

TYPED_TEST(OneDNNPoolingLayerTest, TestForwardMaxTopMask) {
  // The second top is what makes the helpers check the mask. It has to be pushed before the first
  // helper, since the layer sees the number of tops in SetUp. No pop is needed, as the fixture
  // ends with this test.
  this->blob_top_vec_.push_back(this->blob_top_mask_);
  this->TestForwardSquare();
  this->TestForwardRectHigh();
  this->TestForwardRectWide();
}

TYPED_TEST(OneDNNPoolingLayerTest, TestGradientMax) {
  typedef typename TypeParam::Dtype Dtype;
  // Kernels of 3 and 4 on each axis give four combinations, two of them not square. With stride 2,
  // neighbouring windows overlap, so one bottom value can receive gradient from several outputs.
  for (int kernel_h = 3; kernel_h <= 4; kernel_h++) {
    for (int kernel_w = 3; kernel_w <= 4; kernel_w++) {
      LayerParameter layer_param;
      PoolingParameter* pooling_param = layer_param.mutable_pooling_param();
      pooling_param->set_kernel_h(kernel_h);
      pooling_param->set_kernel_w(kernel_w);
      pooling_param->set_stride(2);
      pooling_param->set_pad(1);
      pooling_param->set_pool(PoolingParameter_PoolMethod_MAX);
      OneDNNPoolingLayer<Dtype> layer(layer_param);
      // The checker compares Backward with a difference quotient over a step of 1e-4. The step is
      // small because max pooling is smooth only while each window keeps its maximum: a larger
      // step could make another value win and spoil the quotient.
      GradientChecker<Dtype> checker(1e-4, 1e-2);
      // The checker calls the layer's SetUp itself and then takes each top value in turn as the
      // objective, so the test calls neither SetUp nor Forward.
      checker.CheckGradientExhaustive(
          &layer, this->blob_bottom_vec_, this->blob_top_vec_);
    }
  }
}

TYPED_TEST(OneDNNPoolingLayerTest, TestForwardMaxPadded) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  PoolingParameter* pooling_param = layer_param.mutable_pooling_param();
  pooling_param->set_kernel_size(3);
  pooling_param->set_stride(2);
  // The windows start at -2, 0 and 2 on each axis, so they cover row or column 0 alone, then all
  // three, then 2 alone. The size is (3 + 4 - 3) / 2 + 1 = 3.
  pooling_param->set_pad(2);
  pooling_param->set_pool(PoolingParameter_PoolMethod_MAX);
  this->blob_bottom_->Reshape(1, 1, 3, 3);
  // Input:
  //     [ 1 2 4 ]
  //     [ 2 3 2 ]
  //     [ 4 2 1 ]
  this->blob_bottom_->mutable_cpu_data()[0] = 1;
  this->blob_bottom_->mutable_cpu_data()[1] = 2;
  this->blob_bottom_->mutable_cpu_data()[2] = 4;
  this->blob_bottom_->mutable_cpu_data()[3] = 2;
  this->blob_bottom_->mutable_cpu_data()[4] = 3;
  this->blob_bottom_->mutable_cpu_data()[5] = 2;
  this->blob_bottom_->mutable_cpu_data()[6] = 4;
  this->blob_bottom_->mutable_cpu_data()[7] = 2;
  this->blob_bottom_->mutable_cpu_data()[8] = 1;
  OneDNNPoolingLayer<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  EXPECT_EQ(this->blob_top_->num(), 1);
  EXPECT_EQ(this->blob_top_->channels(), 1);
  EXPECT_EQ(this->blob_top_->height(), 3);
  EXPECT_EQ(this->blob_top_->width(), 3);
  layer.Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  // Float values near 1 lie further apart than this, so for float the checks below amount to
  // equality.
  Dtype epsilon = 1e-8;
  // Output:
  //     [ 1 4 4 ]
  //     [ 4 4 4 ]
  //     [ 4 4 1 ]
  EXPECT_NEAR(this->blob_top_->cpu_data()[0], 1, epsilon);
  // Row 0 with all three columns: the largest of 1, 2 and 4. The corner outputs see a single input
  // each, so the first and the last are the bottom's own corner values, 1 and 1.
  EXPECT_NEAR(this->blob_top_->cpu_data()[1], 4, epsilon);
  EXPECT_NEAR(this->blob_top_->cpu_data()[2], 4, epsilon);
  EXPECT_NEAR(this->blob_top_->cpu_data()[3], 4, epsilon);
  EXPECT_NEAR(this->blob_top_->cpu_data()[4], 4, epsilon);
  EXPECT_NEAR(this->blob_top_->cpu_data()[5], 4, epsilon);
  EXPECT_NEAR(this->blob_top_->cpu_data()[6], 4, epsilon);
  EXPECT_NEAR(this->blob_top_->cpu_data()[7], 4, epsilon);
  EXPECT_NEAR(this->blob_top_->cpu_data()[8], 1, epsilon);
}

TYPED_TEST(OneDNNPoolingLayerTest, TestGradientMaxTopMask) {
  typedef typename TypeParam::Dtype Dtype;
  for (int kernel_h = 3; kernel_h <= 4; kernel_h++) {
    for (int kernel_w = 3; kernel_w <= 4; kernel_w++) {
      LayerParameter layer_param;
      PoolingParameter* pooling_param = layer_param.mutable_pooling_param();
      pooling_param->set_kernel_h(kernel_h);
      pooling_param->set_kernel_w(kernel_w);
      pooling_param->set_stride(2);
      pooling_param->set_pool(PoolingParameter_PoolMethod_MAX);
      // The mask is pushed inside the loop and popped at its end, so that each of the four layers
      // gets exactly two tops.
      this->blob_top_vec_.push_back(this->blob_top_mask_);
      OneDNNPoolingLayer<Dtype> layer(layer_param);
      GradientChecker<Dtype> checker(1e-4, 1e-2);
      // The checker goes through the mask's values as well. A mask value is a position and does
      // not move while its window keeps the same maximum, so the gradient expected for it is 0.
      checker.CheckGradientExhaustive(
          &layer, this->blob_bottom_vec_, this->blob_top_vec_);
      // Without this the next round would pass three tops to the layer.
      this->blob_top_vec_.pop_back();
    }
  }
}

TYPED_TEST(OneDNNPoolingLayerTest, TestForwardAve) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter layer_param;
  PoolingParameter* pooling_param = layer_param.mutable_pooling_param();
  pooling_param->set_kernel_size(3);
  pooling_param->set_stride(1);
  // Padding of 1 with a 3x3 kernel at stride 1 keeps the 3x3 size and centres each window on one
  // input.
  pooling_param->set_pad(1);
  pooling_param->set_pool(PoolingParameter_PoolMethod_AVE);
  this->blob_bottom_->Reshape(1, 1, 3, 3);
  FillerParameter filler_param;
  // With a constant bottom, each average depends just on how many real inputs its window covers,
  // which brings out the divisor.
  filler_param.set_value(Dtype(2));
  ConstantFiller<Dtype> filler(filler_param);
  filler.Fill(this->blob_bottom_);
  OneDNNPoolingLayer<Dtype> layer(layer_param);
  layer.SetUp(this->blob_bottom_vec_, this->blob_top_vec_);
  EXPECT_EQ(this->blob_top_->num(), 1);
  EXPECT_EQ(this->blob_top_->channels(), 1);
  EXPECT_EQ(this->blob_top_->height(), 3);
  EXPECT_EQ(this->blob_top_->width(), 3);
  layer.Forward(this->blob_bottom_vec_, this->blob_top_vec_);
  Dtype epsilon = 1e-5;
  // The padding adds 0 to the sum but counts in the divisor. A corner window covers 4 inputs: 4 *
  // 2 / 9 = 8/9. An edge window covers 6: 12 / 9 = 4/3. The centre covers all 9 and gives 2.
  // Dividing by the real inputs alone would give 2 everywhere.
  EXPECT_NEAR(this->blob_top_->cpu_data()[0], 8.0 / 9, epsilon);
  EXPECT_NEAR(this->blob_top_->cpu_data()[1], 4.0 / 3, epsilon);
  EXPECT_NEAR(this->blob_top_->cpu_data()[2], 8.0 / 9, epsilon);
  EXPECT_NEAR(this->blob_top_->cpu_data()[3], 4.0 / 3, epsilon);
  EXPECT_NEAR(this->blob_top_->cpu_data()[4], 2.0, epsilon);
  EXPECT_NEAR(this->blob_top_->cpu_data()[5], 4.0 / 3, epsilon);
  EXPECT_NEAR(this->blob_top_->cpu_data()[6], 8.0 / 9, epsilon);
  EXPECT_NEAR(this->blob_top_->cpu_data()[7], 4.0 / 3, epsilon);
  EXPECT_NEAR(this->blob_top_->cpu_data()[8], 8.0 / 9, epsilon);
}

TYPED_TEST(OneDNNPoolingLayerTest, TestGradientAve) {
  typedef typename TypeParam::Dtype Dtype;
  for (int kernel_h = 3; kernel_h <= 4; kernel_h++) {
    for (int kernel_w = 3; kernel_w <= 4; kernel_w++) {
      LayerParameter layer_param;
      PoolingParameter* pooling_param = layer_param.mutable_pooling_param();
      pooling_param->set_kernel_h(kernel_h);
      pooling_param->set_kernel_w(kernel_w);
      pooling_param->set_stride(2);
      pooling_param->set_pool(PoolingParameter_PoolMethod_AVE);
      OneDNNPoolingLayer<Dtype> layer(layer_param);
      // An average is linear in its inputs, so a step of 1e-2, larger than in the max tests, adds
      // no error of its own and loses less to rounding.
      GradientChecker<Dtype> checker(1e-2, 1e-2);
      checker.CheckGradientExhaustive(
          &layer, this->blob_bottom_vec_, this->blob_top_vec_);
    }
  }
}

TYPED_TEST(OneDNNPoolingLayerTest, TestGradientAvePadded) {
  typedef typename TypeParam::Dtype Dtype;
  for (int kernel_h = 3; kernel_h <= 4; kernel_h++) {
    for (int kernel_w = 3; kernel_w <= 4; kernel_w++) {
      LayerParameter layer_param;
      PoolingParameter* pooling_param = layer_param.mutable_pooling_param();
      pooling_param->set_kernel_h(kernel_h);
      pooling_param->set_kernel_w(kernel_w);
      pooling_param->set_stride(2);
      // The widest padding a kernel of 3 allows, as Caffe requires it to be smaller than the
      // kernel. The first window then covers one real row or column with a kernel of 3, two with a
      // kernel of 4.
      pooling_param->set_pad(2);
      pooling_param->set_pool(PoolingParameter_PoolMethod_AVE);
      OneDNNPoolingLayer<Dtype> layer(layer_param);
      GradientChecker<Dtype> checker(1e-2, 1e-2);
      // For a kernel height of 3 the rounded size is ceil((6 + 4 - 3) / 2) + 1 = 5, but the fifth
      // window would start at row 4 * 2 - 2 = 6, past the last real row. Caffe's size rule drops
      // such a window, which leaves 4 rows.
      checker.CheckGradientExhaustive(
          &layer, this->blob_bottom_vec_, this->blob_top_vec_);
    }
  }
}

}  // namespace caffe
