// The ceiling of a net's convolutions for the engines section: oneDNN's own
// convolution primitives for the net's shapes, each in the layouts that it
// prefers (no reorder before or after, as if every layer kept oneDNN's
// layouts), the three passes of a training step: forward, the data gradient
// where the net computes it, the weights' gradient (and the bias's). Each pass
// is timed alone, the fastest of REPEATS after two warm-up runs, on the
// threads that OMP_NUM_THREADS and the caller's pinning give.
//
// Reads one convolution a line on standard input:
//   N C H W  OC OH OW  KH KW  SH SW  PH PW  DH DW  GROUPS BIAS DATA_GRADIENT
// (DH, DW: Caffe's dilation, 1 for none) and prints one JSON object:
//   {"ms": ..., "forward_ms": ..., "data_ms": ..., "weights_ms": ...,
//    "flops": ..., "layers": [[forward, data, weights ms], ...]}
// with the flops of the three passes as a direct convolution counts them (a
// multiply-add 2, the padding's taps too).
//
//   convceil [REPEATS] < shapes
//
// It builds against oneDNN 2 (the project's, which the bench uses) and 3, so
// that the kernels of a later oneDNN can be timed on the same shapes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dnnl.hpp>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using dnnl::memory;
using Args = std::unordered_map<int, memory>;

struct Shape {
  long n, c, h, w, oc, oh, ow, kh, kw, sh, sw, ph, pw, dh, dw, groups, bias, data_gradient;
};

// The fastest of `repeats` runs of `pass` after two warm-up runs, in ms.
template <typename Pass>
double Fastest(int repeats, const Pass& pass) {
  pass();
  pass();
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

// A buffer of `md` with small values (a convolution of zeros could take
// another path through the kernels' arithmetic than one of real data).
memory Filled(const memory::desc& md, const dnnl::engine& engine) {
  memory m(md, engine);
  float* values = static_cast<float*>(m.get_data_handle());
  const size_t count = md.get_size() / sizeof(float);
  for (size_t i = 0; i < count; ++i) values[i] = 0.01f * static_cast<float>(i % 13) - 0.06f;
  return m;
}

// Runs `primitive` with `args` on `stream` until it is done.
double Time(int repeats, const dnnl::primitive& primitive, const Args& args, dnnl::stream& stream) {
  return Fastest(repeats, [&] {
    primitive.execute(stream, args);
    stream.wait();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  const auto f32 = memory::data_type::f32;
  const auto any = memory::format_tag::any;
  const auto direct = dnnl::algorithm::convolution_direct;
  double total[3] = {0, 0, 0}, flops = 0;
  std::string layers;
  Shape s;
  while (std::cin >> s.n >> s.c >> s.h >> s.w >> s.oc >> s.oh >> s.ow >> s.kh >> s.kw >> s.sh >>
         s.sw >> s.ph >> s.pw >> s.dh >> s.dw >> s.groups >> s.bias >> s.data_gradient) {
    const memory::dims weights =
        s.groups > 1 ? memory::dims{s.groups, s.oc / s.groups, s.c / s.groups, s.kh, s.kw}
                     : memory::dims{s.oc, s.c, s.kh, s.kw};
    const memory::dims strides{s.sh, s.sw}, padding{s.ph, s.pw}, dilation{s.dh - 1, s.dw - 1};
    // The padding after the image: what makes the output size Caffe's.
    const memory::dims after{(s.oh - 1) * s.sh + (s.kh - 1) * s.dh + 1 - s.h - s.ph,
                             (s.ow - 1) * s.sw + (s.kw - 1) * s.dw + 1 - s.w - s.pw};
    const memory::desc src({s.n, s.c, s.h, s.w}, f32, any), wei(weights, f32, any),
        dst({s.n, s.oc, s.oh, s.ow}, f32, any), bias({s.oc}, f32, memory::format_tag::x);
#if DNNL_VERSION_MAJOR >= 3
    const auto forward = s.bias ? dnnl::convolution_forward::primitive_desc(
                                      engine, dnnl::prop_kind::forward_training, direct, src, wei,
                                      bias, dst, strides, dilation, padding, after)
                                : dnnl::convolution_forward::primitive_desc(
                                      engine, dnnl::prop_kind::forward_training, direct, src, wei,
                                      dst, strides, dilation, padding, after);
#else
    const auto forward = dnnl::convolution_forward::primitive_desc(
        s.bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_training, direct, src,
                                                 wei, bias, dst, strides, dilation, padding, after)
               : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_training, direct, src,
                                                 wei, dst, strides, dilation, padding, after),
        engine);
#endif
    Args args{{DNNL_ARG_SRC, Filled(forward.src_desc(), engine)},
              {DNNL_ARG_WEIGHTS, Filled(forward.weights_desc(), engine)},
              {DNNL_ARG_DST, Filled(forward.dst_desc(), engine)}};
    if (s.bias) args[DNNL_ARG_BIAS] = Filled(bias, engine);
    double ms[3] = {Time(repeats, dnnl::convolution_forward(forward), args, stream), 0, 0};
    if (s.data_gradient) {
#if DNNL_VERSION_MAJOR >= 3
      const dnnl::convolution_backward_data::primitive_desc data(
          engine, direct, src, wei, dst, strides, dilation, padding, after, forward);
#else
      const dnnl::convolution_backward_data::primitive_desc data(
          dnnl::convolution_backward_data::desc(direct, src, wei, dst, strides, dilation, padding,
                                                after),
          engine, forward);
#endif
      const Args data_args{{DNNL_ARG_DIFF_DST, Filled(data.diff_dst_desc(), engine)},
                           {DNNL_ARG_WEIGHTS, Filled(data.weights_desc(), engine)},
                           {DNNL_ARG_DIFF_SRC, Filled(data.diff_src_desc(), engine)}};
      ms[1] = Time(repeats, dnnl::convolution_backward_data(data), data_args, stream);
    }
#if DNNL_VERSION_MAJOR >= 3
    const auto gradient =
        s.bias
            ? dnnl::convolution_backward_weights::primitive_desc(
                  engine, direct, src, wei, bias, dst, strides, dilation, padding, after, forward)
            : dnnl::convolution_backward_weights::primitive_desc(
                  engine, direct, src, wei, dst, strides, dilation, padding, after, forward);
#else
    const auto gradient = dnnl::convolution_backward_weights::primitive_desc(
        s.bias ? dnnl::convolution_backward_weights::desc(direct, src, wei, bias, dst, strides,
                                                          dilation, padding, after)
               : dnnl::convolution_backward_weights::desc(direct, src, wei, dst, strides, dilation,
                                                          padding, after),
        engine, forward);
#endif
    Args gradient_args{{DNNL_ARG_SRC, Filled(gradient.src_desc(), engine)},
                       {DNNL_ARG_DIFF_DST, Filled(gradient.diff_dst_desc(), engine)},
                       {DNNL_ARG_DIFF_WEIGHTS, Filled(gradient.diff_weights_desc(), engine)}};
    if (s.bias) gradient_args[DNNL_ARG_DIFF_BIAS] = Filled(bias, engine);
    ms[2] = Time(repeats, dnnl::convolution_backward_weights(gradient), gradient_args, stream);
    const double pass = 2.0 * s.n * s.oc * s.oh * s.ow * (s.c / s.groups) * s.kh * s.kw;
    flops += pass * (s.data_gradient ? 3 : 2);
    char layer[96];
    std::snprintf(layer, sizeof(layer), "%s[%.4f, %.4f, %.4f]", layers.empty() ? "" : ", ", ms[0],
                  ms[1], ms[2]);
    layers += layer;
    for (int i = 0; i < 3; ++i) total[i] += ms[i];
  }
  std::printf(
      "{\"ms\": %.4f, \"forward_ms\": %.4f, \"data_ms\": %.4f, \"weights_ms\": %.4f, "
      "\"flops\": %.0f, \"layers\": [%s]}\n",
      total[0] + total[1] + total[2], total[0], total[1], total[2], flops, layers.c_str());
  return 0;
}
