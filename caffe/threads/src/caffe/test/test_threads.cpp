// The thread policy's parts that do not depend on the machine: the CPU quota of
// cgroup files (v2 and v1, a limit anywhere above the process's cgroup), the
// usable cores, the count of a piece of work, and the Scope's restoring.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

#include "caffe/util/threads.hpp"

#include "caffe/test/test_caffe_main.hpp"

namespace caffe {

class ThreadsQuotaTest : public ::testing::Test {
 protected:
  ThreadsQuotaTest() {
    char name[] = "/tmp/caffe_threads_testXXXXXX";
    root_ = mkdtemp(name);
  }
  virtual ~ThreadsQuotaTest() {
    const std::string rm = "rm -rf '" + root_ + "'";
    EXPECT_EQ(0, std::system(rm.c_str()));
  }
  // Writes `text` to the file `path` under the fake cgroup root.
  void Write(const std::string& path, const std::string& text) {
    const std::string full = root_ + path;
    const std::string mkdir =
        "mkdir -p '" + full.substr(0, full.rfind('/')) + "'";
    ASSERT_EQ(0, std::system(mkdir.c_str()));
    std::ofstream(full.c_str()) << text;
  }
  std::string root_;
};

TEST_F(ThreadsQuotaTest, NoFilesNoQuota) {
  EXPECT_EQ(0, threads::CpuQuota("0::/user.slice/a.scope\n", root_));
  EXPECT_EQ(0, threads::CpuQuota("", root_));
}

TEST_F(ThreadsQuotaTest, V2QuotaRoundsUpAndTheFewestAboveCounts) {
  // The process's cgroup has no limit, its parent 2.5 CPUs, the grandparent 4.
  Write("/a/cpu.max", "400000 100000\n");
  Write("/a/b/cpu.max", "250000 100000\n");
  Write("/a/b/c/cpu.max", "max 100000\n");
  EXPECT_EQ(3, threads::CpuQuota("0::/a/b/c\n", root_));
  EXPECT_EQ(4, threads::CpuQuota("0::/a\n", root_));
  // Exactly two CPUs stay two.
  Write("/d/cpu.max", "200000 100000\n");
  EXPECT_EQ(2, threads::CpuQuota("0::/d\n", root_));
}

TEST_F(ThreadsQuotaTest, V1QuotaOfTheCpuController) {
  Write("/cpu,cpuacct/job/cpu.cfs_quota_us", "150000\n");
  Write("/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  Write("/cpu,cpuacct/other/cpu.cfs_quota_us", "-1\n");
  Write("/cpu,cpuacct/other/cpu.cfs_period_us", "100000\n");
  const std::string lines = "12:memory:/job\n4:cpu,cpuacct:/job\n";
  EXPECT_EQ(2, threads::CpuQuota(lines, root_));
  EXPECT_EQ(0, threads::CpuQuota("4:cpu,cpuacct:/other\n", root_));
  // A quota of another controller's hierarchy does not count.
  Write("/memory/job/cpu.cfs_quota_us", "100000\n");
  Write("/memory/job/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(0, threads::CpuQuota("12:memory:/job\n", root_));
}

TEST_F(ThreadsQuotaTest, UsableCoresTakeTheSmallerAndSayWhy) {
  Write("/q/cpu.max", "300000 100000\n");
  std::string why;
  EXPECT_EQ(3, threads::UsableCores(15, "0::/q\n", root_, &why));
  EXPECT_NE(std::string::npos, why.find("15 CPUs in the affinity mask"));
  EXPECT_NE(std::string::npos, why.find("CPU quota of 3"));
  EXPECT_EQ(2, threads::UsableCores(2, "0::/q\n", root_, &why));
  EXPECT_EQ(6, threads::UsableCores(6, "0::/none\n", root_, &why));
  EXPECT_EQ(std::string::npos, why.find("quota"));
}

TEST(ThreadsTest, WorkGetsOneThreadOrThePool) {
  const threads::Policy& policy = threads::Get();
  ASSERT_GE(policy.pool, 1);
  if (!policy.chosen) {
    // OMP_NUM_THREADS decides: no count of Caffe's own.
    EXPECT_EQ(0, threads::For(1e9));
    EXPECT_EQ(0, threads::ForGemm(4096, 4096, 4096));
    return;
  }
  const int pool = policy.pool;
  const double least = threads::LeastPoolWork(pool);
  EXPECT_EQ(1, threads::For(0));
  EXPECT_EQ(1, threads::For(least * 0.99));
  EXPECT_EQ(pool, threads::For(least));
  EXPECT_EQ(pool, threads::For(1e9));
  // A 4096^3 GEMM repays the pool, a 16^3 one and a short vector do not.
  EXPECT_EQ(pool, threads::ForGemm(4096, 4096, 4096));
  EXPECT_EQ(1, threads::ForGemm(16, 16, 16));
  EXPECT_EQ(1, threads::ForVector(1000, 2, 1));
  EXPECT_EQ(pool, threads::ForVector(1 << 24, 2, 1));
  EXPECT_EQ(1, threads::ForGemv(64, 64));
  // A layer of a small net repays a pool of up to 16 threads: the
  // convolutional example's first inner product, 64 x 128 x 1024 (168 us).
  EXPECT_EQ(pool <= 16 ? pool : 1, threads::ForGemm(64, 128, 1024));
  // The work units: a core's 100 GFLOP/s and 10 GB/s, in microseconds.
  EXPECT_DOUBLE_EQ(1.0, threads::FlopsWork(100e3));
  EXPECT_DOUBLE_EQ(1.0, threads::BytesWork(10e3));
}

TEST(ThreadsTest, TheThresholdHasAFloorAndGrowsWithThePool) {
  for (int pool = 2; pool < 256; ++pool) {
    EXPECT_LE(threads::LeastPoolWork(pool - 1), threads::LeastPoolWork(pool));
  }
  // The convolutional example's layers on 15 idle CPUs: a ReLU's 131072
  // elements (1 MB read and written) repay the pool, as its first inner
  // product does; a 16^3 GEMM does not.
  EXPECT_GE(threads::BytesWork(4.0 * 131072 * 2), threads::LeastPoolWork(15));
  EXPECT_LT(threads::FlopsWork(2.0 * 16 * 16 * 16), threads::LeastPoolWork(15));
}

TEST(ThreadsTest, ScopeSetsTheCountAndGivesItBack) {
  const int before = threads::Current();
  {
    const threads::Scope one(1);
    EXPECT_EQ(1, threads::Current());
    {
      const threads::Scope three(3);
      EXPECT_EQ(3, threads::Current());
    }
    EXPECT_EQ(1, threads::Current());
    const threads::Scope none(0);
    EXPECT_EQ(1, threads::Current());
  }
  EXPECT_EQ(before, threads::Current());
}

}  // namespace caffe
