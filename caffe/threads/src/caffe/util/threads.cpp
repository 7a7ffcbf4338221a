#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "caffe/common.hpp"
#include "caffe/util/threads.hpp"

namespace caffe {
namespace threads {

// One core computes about 100 GFLOP/s in oneDNN's and OpenBLAS's kernels, and
// moves about 10 GB/s through memory (the benchmark's layers on one core of
// this project's machine: CIFAR-10 "quick"'s conv2 at 146 GFLOP/s, AlexNet's
// fc6 at 9.6 GB/s of weights, the ReLUs at 7 to 27 GB/s).
static const double kFlopsPerMicrosecond = 100e3;
static const double kBytesPerMicrosecond = 10e3;

// An empty parallel region of the pool takes its awake threads 2.5 to 6.5 us
// (4 threads on idle CPUs; they spin GOMP_SPINCOUNT rounds after each region,
// so between the regions of one training they stay awake), a little more on a
// larger pool. A piece of work gains from the pool where it is a few times
// that in all, whatever the pool's size, and gives each thread a share that
// outweighs the thread's part of the barrier: kPoolWork, and kThreadWork for
// each thread of the pool. The convolutional example on 15 idle CPUs: 1.4 to
// 3.7 ms an iteration with 10 us a thread (150 us: its small layers on one
// thread), 1.3 to 1.7 with 2 us a thread or 20 to 30 us in all, 1.2 to 1.6 with
// every layer on the 15 threads; on 8 idle CPUs the same at 10 and at 2 us a
// thread (200 us a thread put every layer of it on one thread, three times as
// slow). The pool holds only the CPUs that other processes leave idle, so no
// thread of it waits for a busy core at the region's barrier.
const double kPoolWork = 20;
const double kThreadWork = 2;

double LeastPoolWork(int pool) {
  return std::max(kPoolWork, kThreadWork * pool);
}

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != NULL && *value != '\0';
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path.c_str());
  std::stringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

// The fewest CPUs that the files of one cgroup directory allow (0 for none):
// cgroup v2's cpu.max ("max 100000" or "QUOTA PERIOD"), or v1's quota and
// period files (a quota of -1 for none).
double DirectoryQuota(const std::string& dir, bool v2) {
  long long quota = 0, period = 0;
  if (v2) {
    std::istringstream max(ReadFile(dir + "/cpu.max"));
    std::string first;
    if (!(max >> first) || first == "max" || !(max >> period)) return 0;
    quota = std::atoll(first.c_str());
  } else {
    std::istringstream q(ReadFile(dir + "/cpu.cfs_quota_us"));
    std::istringstream p(ReadFile(dir + "/cpu.cfs_period_us"));
    if (!(q >> quota) || !(p >> period)) return 0;
  }
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<double>(quota) / period;
}

// The fewest CPUs allowed by `path`'s directory under `root` or any directory
// above it, up to `root` itself.
double PathQuota(const std::string& root, std::string path, bool v2) {
  double fewest = 0;
  while (true) {
    const double cpus = DirectoryQuota(root + path, v2);
    if (cpus > 0 && (fewest == 0 || cpus < fewest)) fewest = cpus;
    if (path.empty() || path == "/") break;
    const std::string::size_type slash = path.rfind('/');
    path =
        slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return fewest;
}

// Per CPU of /proc/stat in `set`: the ticks it was idle (idle and iowait), and
// all its ticks.
void CpuTicks(const cpu_set_t& set, std::vector<double>* idle,
    std::vector<double>* total) {
  std::istringstream stat(ReadFile("/proc/stat"));
  std::string line;
  idle->assign(CPU_SETSIZE, 0);
  total->assign(CPU_SETSIZE, 0);
  while (std::getline(stat, line)) {
    int cpu = -1;
    double t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (std::sscanf(line.c_str(), "cpu%d %lf %lf %lf %lf %lf %lf %lf %lf", &cpu,
            &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6], &t[7]) < 5 ||
        cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set)) {
      continue;
    }
    (*idle)[cpu] = t[3] + t[4];
    for (int i = 0; i < 8; ++i) (*total)[cpu] += t[i];
  }
}

// How many of the CPUs in `set` the other processes leave idle: the sum of
// their idle shares over a tenth of a second, while this thread sleeps (the
// CPUs of /proc/stat count ticks of a hundredth of a second). Where /proc/stat
// cannot be read, all of them.
int IdleCpus(const cpu_set_t& set) {
  std::vector<double> idle0, total0, idle1, total1;
  CpuTicks(set, &idle0, &total0);
  usleep(100000);
  CpuTicks(set, &idle1, &total1);
  double idle = 0, counted = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    const double ticks = total1[cpu] - total0[cpu];
    if (ticks <= 0) continue;
    idle += (idle1[cpu] - idle0[cpu]) / ticks;
    ++counted;
  }
  return counted > 0 ? static_cast<int>(idle + 0.5) : CPU_COUNT(&set);
}

Policy MakePolicy() {
  Policy p;
  std::ostringstream why;
  p.chosen = !Set("OMP_NUM_THREADS");
  if (!p.chosen) {
    p.pool = omp_get_max_threads();
    why << p.pool << " for every layer (OMP_NUM_THREADS="
        << std::getenv("OMP_NUM_THREADS") << " in the environment)";
  } else {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int affinity = sched_getaffinity(0, sizeof(set), &set) == 0
                             ? std::max(1, CPU_COUNT(&set))
                             : omp_get_num_procs();
    std::string limit;
    const int usable = UsableCores(
        affinity, ReadFile("/proc/self/cgroup"), "/sys/fs/cgroup", &limit);
    // Where other processes keep cores busy, a thread of the pool on such a
    // core holds up every barrier of the pool: the pool is the cores that
    // are idle when it is made.
    const int idle = IdleCpus(set);
    p.pool = std::max(1, std::min(usable, idle));
    why << "up to " << p.pool << " (" << limit << ", " << idle
        << " of them idle) for each layer whose work repays it, one for the"
        << " others (OMP_NUM_THREADS unset)";
    // Work outside any Scope runs on the pool too, not on libgomp's default
    // of one thread per CPU of the affinity mask.
    omp_set_num_threads(p.pool);
  }
  if (Set("OMP_WAIT_POLICY")) {
    why << "; idle threads wait as OMP_WAIT_POLICY="
        << std::getenv("OMP_WAIT_POLICY") << " says";
    if (Set("GOMP_SPINCOUNT")) {
      why << ", after spinning GOMP_SPINCOUNT=" << std::getenv("GOMP_SPINCOUNT")
          << " times";
    }
  } else if (Set("GOMP_SPINCOUNT")) {
    why << "; idle threads spin GOMP_SPINCOUNT="
        << std::getenv("GOMP_SPINCOUNT") << " times, then sleep";
  } else {
    why << "; idle threads spin first, as libgomp does by default";
  }
  p.why = why.str();
  LOG(INFO) << "Threads: " << p.why;
  return p;
}

int PoolOrOne(double work) {
  const Policy& p = Get();
  if (!p.chosen) return 0;
  return p.pool > 1 && work >= LeastPoolWork(p.pool) ? p.pool : 1;
}

}  // namespace

int CpuQuota(const std::string& self_cgroup, const std::string& cgroup_root) {
  // Each line: hierarchy-ID:controllers:path; v2's line is "0::path".
  std::istringstream lines(self_cgroup);
  std::string line;
  double fewest = 0;
  while (std::getline(lines, line)) {
    const std::string::size_type a = line.find(':');
    const std::string::size_type b =
        a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    double cpus = 0;
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      cpus = PathQuota(cgroup_root, path, true);
    } else {
      std::istringstream names(controllers);
      std::string name;
      bool cpu = false;
      while (std::getline(names, name, ',')) cpu = cpu || name == "cpu";
      if (!cpu) continue;
      cpus = PathQuota(cgroup_root + "/" + controllers, path, false);
      if (cpus == 0) cpus = PathQuota(cgroup_root + "/cpu", path, false);
    }
    if (cpus > 0 && (fewest == 0 || cpus < fewest)) fewest = cpus;
  }
  return fewest > 0 ? static_cast<int>(std::ceil(fewest - 1e-9)) : 0;
}

int UsableCores(int affinity, const std::string& self_cgroup,
    const std::string& cgroup_root, std::string* why) {
  std::ostringstream text;
  text << affinity << (affinity == 1 ? " CPU" : " CPUs")
       << " in the affinity mask";
  const int quota = CpuQuota(self_cgroup, cgroup_root);
  int cores = affinity;
  if (quota > 0) {
    text << ", a cgroup's CPU quota of " << quota;
    cores = std::min(cores, quota);
  }
  *why = text.str();
  return std::max(1, cores);
}

const Policy& Get() {
  static const Policy policy = MakePolicy();
  return policy;
}

double FlopsWork(double flops) {
  return flops / kFlopsPerMicrosecond;
}

double BytesWork(double bytes) {
  return bytes / kBytesPerMicrosecond;
}

int For(double work) {
  return PoolOrOne(work);
}

int ForGemm(int M, int N, int K) {
  const double m = M, n = N, k = K;
  return PoolOrOne(std::max(
      FlopsWork(2 * m * n * k), BytesWork(4 * (m * k + k * n + 2 * m * n))));
}

int ForGemv(int M, int N) {
  const double m = M, n = N;
  return PoolOrOne(BytesWork(4 * (m * n + m + n)));
}

int ForVector(int n, int reads, int writes) {
  return PoolOrOne(BytesWork(4.0 * n * (reads + writes)));
}

int Current() {
  return omp_get_max_threads();
}

Scope::Scope(int threads) : previous_(0) {
  if (threads <= 0) return;
  previous_ = omp_get_max_threads();
  if (previous_ != threads) omp_set_num_threads(threads);
}

Scope::~Scope() {
  if (previous_ > 0 && omp_get_max_threads() != previous_) {
    omp_set_num_threads(previous_);
  }
}

void WaitPolicyAtStart(char** argv, char** envp) {
  // The C library's environment is not set up yet (getenv finds nothing, and
  // what setenv sets is lost when it is): the process's own environment is
  // envp, and the policy reaches libgomp through an exec of the same program
  // with the variable added, before any library has started. Plain C only:
  // nothing of the process has started.
  static const char* const given[] = {
      "OMP_NUM_THREADS=", "OMP_WAIT_POLICY=", "GOMP_SPINCOUNT="};
  static char policy[] = "OMP_WAIT_POLICY=passive";
  static char spin[] = "GOMP_SPINCOUNT=" CAFFE_THREADS_SPINCOUNT;
  int count = 0;
  for (char** e = envp; *e; ++e, ++count) {
    for (int i = 0; i < 3; ++i) {
      const std::size_t n = std::strlen(given[i]);
      if (std::strncmp(*e, given[i], n) == 0 && (*e)[n] != '\0') return;
    }
  }
  char** env = static_cast<char**>(std::malloc((count + 3) * sizeof(char*)));
  if (env == NULL) return;
  std::memcpy(env, envp, count * sizeof(char*));
  env[count] = policy;
  env[count + 1] = spin;
  env[count + 2] = NULL;
  execve("/proc/self/exe", argv, env);
  // Where the exec fails, the process goes on with libgomp's own policy.
  std::free(env);
}

}  // namespace threads
}  // namespace caffe
