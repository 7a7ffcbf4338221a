#ifndef CAFFE_UTIL_THREADS_HPP_
#define CAFFE_UTIL_THREADS_HPP_

// How many OpenMP threads each piece of Caffe's CPU work runs on. oneDNN and
// OpenBLAS (its OpenMP build) share libgomp's one pool, and both size a call by
// omp_get_max_threads() of the calling thread; a Scope sets that count around
// one layer's primitives or one BLAS call.
//
// With OMP_NUM_THREADS in the environment every call keeps that count, as
// libgomp and OpenBLAS give it. Without it Caffe chooses: the pool is the CPUs
// the process may run on (its affinity mask, and a cgroup's CPU quota where one
// is set), and a piece of work runs on the whole pool where its work repays the
// wake-up of the pool's threads, else on the calling thread alone. A training
// of small layers then never waits at the barriers of many threads, one of
// which may sit on a core that another process keeps busy; and no count between
// one and the pool is used, because libgomp ends the surplus threads of its
// pool whenever a team smaller than the last one starts, and starts them again
// for the next larger one.
//
// The choice depends on the shapes alone (never on timings), so a training
// with the same pool gives the same results every time.

#include <string>

namespace caffe {
namespace threads {

// The policy of the process, fixed at its first use (which logs it, one line).
struct Policy {
  bool chosen;      // Caffe chooses the count of each piece of work
  int pool;         // the largest count
  std::string why;  // the log line's account of the pool and the wait policy
};
const Policy& Get();

// The work of a piece of computation as the time it takes one core, roughly,
// in microseconds: from its floating-point operations, and from the bytes it
// moves where memory bounds it.
double FlopsWork(double flops);
double BytesWork(double bytes);

// The thread count for a piece of work of `work` microseconds (FlopsWork,
// BytesWork): the pool where the work repays it (LeastPoolWork), else 1. 0
// where the count is not Caffe's to choose (OMP_NUM_THREADS is set): a Scope
// then changes nothing.
int For(double work);
// The same for a BLAS call of Caffe's own code: a GEMM of M x N x K, a GEMV of
// M x N, a vector operation over n elements that reads `reads` and writes
// `writes` vectors.
int ForGemm(int M, int N, int K);
int ForGemv(int M, int N);
int ForVector(int n, int reads, int writes);

// The OpenMP thread count of the calling thread (omp_get_max_threads()).
int Current();

// Sets the OpenMP thread count of the calling thread for its lifetime, and
// gives the previous count back at its end. A count of 0 changes nothing.
class Scope {
 public:
  explicit Scope(int threads);
  ~Scope();

 private:
  Scope(const Scope&);
  Scope& operator=(const Scope&);
  int previous_;
};

// The threshold: the least work, in microseconds of one core, that runs on a
// pool of `pool` threads: kPoolWork in all, and kThreadWork for each thread.
// Below it, the pool's parallel region and its barrier cost about as much as
// the threads give back.
extern const double kPoolWork;
extern const double kThreadWork;
double LeastPoolWork(int pool);

// The cores a process may run on, from its affinity mask and the CPU quota of
// its cgroup: `affinity` CPUs, limited to the quota read from the cgroup files
// under `cgroup_root` (/sys/fs/cgroup) for the cgroup lines of
// `self_cgroup` (the text of /proc/self/cgroup). Writes what limited it to
// `why`.
int UsableCores(int affinity, const std::string& self_cgroup,
    const std::string& cgroup_root, std::string* why);

// The CPU quota of the cgroup lines `self_cgroup` (cgroup v2's cpu.max, or v1's
// cpu.cfs_quota_us and cpu.cfs_period_us, of the process's cgroup and each
// cgroup above it): the fewest CPUs any of them allows, rounded up; 0 for none.
int CpuQuota(const std::string& self_cgroup, const std::string& cgroup_root);

// The rounds that an idle thread of the pool spins before it sleeps, with
// OMP_WAIT_POLICY=passive (GOMP_SPINCOUNT): about 0.4 ms on this project's
// machine, more than the gap between the parallel regions of one layer or of
// two layers in a row, so the pool's threads are awake for the next region
// (an empty region of 4 threads: 4 to 7 us, against 60 to 130 us when they
// sleep at once); far less than libgomp's own default of 300000 (13 ms), so
// an idle pool gives its cores back soon, also where another process needs
// them. Caffe's Python package sets the same value (python/caffe/_openmp.py).
#define CAFFE_THREADS_SPINCOUNT "10000"

// For the main file of an executable that runs Caffe (tools/caffe.cpp): gives
// libgomp OMP_WAIT_POLICY=passive and GOMP_SPINCOUNT=CAFFE_THREADS_SPINCOUNT,
// unless OMP_NUM_THREADS, OMP_WAIT_POLICY or GOMP_SPINCOUNT is in the
// environment `envp`, by an exec of the same program (`argv`) with them added.
// libgomp reads its variables once, when it loads, so this must run before any
// library of the process starts: from the executable's .preinit_array
// (CAFFE_THREADS_WAIT_POLICY_AT_START). Idle threads of the pool then spin a
// short while and sleep, rather than spin for milliseconds on cores that the
// thread doing the work, or another process, needs.
void WaitPolicyAtStart(char** argv, char** envp);

}  // namespace threads
}  // namespace caffe

// Defines the executable's .preinit_array entry that calls WaitPolicyAtStart
// (only an executable has one: never use it in a library's source).
#define CAFFE_THREADS_WAIT_POLICY_AT_START                                     \
  static void CaffeThreadsWaitPolicyAtStart(int, char** argv, char** envp) {   \
    ::caffe::threads::WaitPolicyAtStart(argv, envp);                           \
  }                                                                            \
  __attribute__((section(".preinit_array"),                                    \
      used)) static void (*const caffe_threads_preinit)(int, char**, char**) = \
      CaffeThreadsWaitPolicyAtStart

#endif  // CAFFE_UTIL_THREADS_HPP_
