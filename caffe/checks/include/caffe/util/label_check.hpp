#ifndef CAFFE_UTIL_LABEL_CHECK_HPP_
#define CAFFE_UTIL_LABEL_CHECK_HPP_

namespace caffe {

// Throws the FatalError of a label outside [0, classes).
__attribute__((noreturn, cold)) void LabelOutOfRange(const char* file, int line,
    int label, int index, int classes, bool has_ignore_label, int ignore_label);

// A layer that indexes its classes by a label checks it first: a label
// outside [0, classes) that is not the ignore_label (the caller skips that one
// before) is a FatalError that names the label, where it is in the batch and
// the range, before anything is read or written at it.
#define CHECK_LABEL(label, index, classes, has_ignore_label, ignore_label) \
  do {                                                                     \
    if (__builtin_expect((label) < 0 || (label) >= (classes), 0)) {        \
      ::caffe::LabelOutOfRange(__FILE__, __LINE__, (label), (index),       \
          (classes), (has_ignore_label), (ignore_label));                  \
    }                                                                      \
  } while (0)

}  // namespace caffe

#endif  // CAFFE_UTIL_LABEL_CHECK_HPP_
