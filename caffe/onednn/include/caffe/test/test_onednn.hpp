#ifndef CAFFE_TEST_TEST_ONEDNN_HPP_
#define CAFFE_TEST_TEST_ONEDNN_HPP_

#include "caffe/test/test_caffe_main.hpp"

namespace caffe {

// The layers of the ONEDNN engine compute float32 on the CPU: their tests
// (Caffe's own tests of each layer, run against the oneDNN class) take this
// list.
typedef ::testing::Types<CPUDevice<float> > TestOneDNNDevices;

}  // namespace caffe

#endif  // CAFFE_TEST_TEST_ONEDNN_HPP_
