// The machine's floating-point peak for the engines section: independent fused
// multiply-adds on registers, nothing loaded or stored in the loop, on THREADS
// threads at once (pinned by the caller), in the vector width of ISA: avx512
// (16 floats) or avx2 (8 floats). Prints one JSON object:
//   {"isa": ..., "threads": N, "gflops": best of the trials, "supported": bool}
//
//   fmapeak ISA THREADS [SECONDS]
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Twelve independent chains, each in a register of its own (written out, and
// tied to registers by an empty asm statement each round, so that no compiler
// keeps them in memory or merges them): enough to cover the FMA units' latency
// times their number (4 cycles x 2 units on current x86 cores).
constexpr int kChains = 12;
constexpr long kRepeats = 1 << 14;

#define FMA_CHAINS(fma, x)  \
  x##0 = fma(x##0, a, b);   \
  x##1 = fma(x##1, a, b);   \
  x##2 = fma(x##2, a, b);   \
  x##3 = fma(x##3, a, b);   \
  x##4 = fma(x##4, a, b);   \
  x##5 = fma(x##5, a, b);   \
  x##6 = fma(x##6, a, b);   \
  x##7 = fma(x##7, a, b);   \
  x##8 = fma(x##8, a, b);   \
  x##9 = fma(x##9, a, b);   \
  x##10 = fma(x##10, a, b); \
  x##11 = fma(x##11, a, b)

#define KEEP_CHAINS(x)                                                       \
  asm volatile(""                                                            \
               : "+v"(x##0), "+v"(x##1), "+v"(x##2), "+v"(x##3), "+v"(x##4), \
               "+v"(x##5), "+v"(x##6), "+v"(x##7), "+v"(x##8), "+v"(x##9),   \
               "+v"(x##10), "+v"(x##11))

#define SUM_CHAINS(add, x)                        \
  add(add(add(add(x##0, x##1), add(x##2, x##3)),  \
          add(add(x##4, x##5), add(x##6, x##7))), \
      add(add(x##8, x##9), add(x##10, x##11)))

template <typename V>
float Total(const V& v) {
  float lanes[sizeof(V) / sizeof(float)];
  std::memcpy(lanes, &v, sizeof(V));
  float total = 0;
  for (float x : lanes) total += x;
  return total;
}

// Rounds of the twelve chains in vectors of type V, on the ISA `isa`.
#define PEAK_LOOP(name, isa, V, set1, fma, add)                              \
  __attribute__((target(isa))) float name(long rounds) {                    \
    V c0 = set1(1.f), c1 = set1(1.1f), c2 = set1(1.2f), c3 = set1(1.3f),     \
      c4 = set1(1.4f), c5 = set1(1.5f), c6 = set1(1.6f), c7 = set1(1.7f),    \
      c8 = set1(1.8f), c9 = set1(1.9f), c10 = set1(2.f), c11 = set1(2.1f);   \
    const V a = set1(0.999999f), b = set1(1e-7f);                            \
    for (long r = 0; r < rounds; ++r) {                                      \
      FMA_CHAINS(fma, c);                                                    \
      KEEP_CHAINS(c);                                                        \
    }                                                                        \
    return Total(SUM_CHAINS(add, c));                                        \
  }

PEAK_LOOP(Avx512, "avx512f", __m512, _mm512_set1_ps, _mm512_fmadd_ps,
    _mm512_add_ps)
PEAK_LOOP(Avx2, "avx2,fma", __m256, _mm256_set1_ps, _mm256_fmadd_ps,
    _mm256_add_ps)

double Seconds() {
  return std::chrono::duration<double>(
      std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fmapeak avx512|avx2 THREADS [SECONDS]\n");
    return 2;
  }
  const bool wide = std::strcmp(argv[1], "avx512") == 0;
  if (!wide && std::strcmp(argv[1], "avx2") != 0) {
    std::fprintf(stderr, "fmapeak: unknown ISA %s\n", argv[1]);
    return 2;
  }
  const int threads = std::max(1, std::atoi(argv[2]));
  const double seconds = argc > 3 ? std::atof(argv[3]) : 0.2;
  __builtin_cpu_init();
  const bool supported =
      wide ? __builtin_cpu_supports("avx512f")
           : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (!supported) {
    std::printf("{\"isa\": \"%s\", \"threads\": %d, \"supported\": false}\n",
        argv[1], threads);
    return 0;
  }
  const int lanes = wide ? 16 : 8;
  // Rounds per trial: about `seconds` on one thread, from a first short run.
  long rounds = kRepeats;
  for (;;) {
    const double t = Seconds();
    volatile float sink = wide ? Avx512(rounds) : Avx2(rounds);
    (void)sink;
    if (Seconds() - t > seconds / 4 || rounds > (1L << 40)) break;
    rounds *= 2;
  }
  rounds *= 4;
  double best = 0;
  for (int trial = 0; trial < 5; ++trial) {
    std::vector<std::thread> pool;
    std::vector<float> sinks(threads);
    const double t = Seconds();
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back(
          [&, i] { sinks[i] = wide ? Avx512(rounds) : Avx2(rounds); });
    }
    for (std::thread& th : pool) th.join();
    const double elapsed = Seconds() - t;
    const double flops = 2.0 * lanes * kChains * rounds * threads;
    best = std::max(best, flops / elapsed / 1e9);
    if (sinks[0] == 12345.f) std::printf("#");  // keeps the results live
  }
  std::printf(
      "{\"isa\": \"%s\", \"threads\": %d, \"supported\": true, \"gflops\": "
      "%.1f}\n",
      argv[1], threads, best);
  return 0;
}
