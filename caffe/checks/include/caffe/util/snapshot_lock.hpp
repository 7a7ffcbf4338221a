#ifndef CAFFE_UTIL_SNAPSHOT_LOCK_HPP_
#define CAFFE_UTIL_SNAPSHOT_LOCK_HPP_

#include <boost/shared_ptr.hpp>

#include <string>

namespace caffe {

// One training at a time writes the snapshots of a prefix: a solver holds the
// lock of its snapshot prefix while it lives, an exclusive flock(2) on the
// file <prefix>.lock, which holds the process id of its holder. The kernel
// releases it when the process ends, however it ends; its last holder in the
// process removes the file (a process killed leaves it, unlocked: the next
// training takes it). Solvers of one process share the lock of one prefix; a
// solver of another process fails to take it, with a FatalError that names the
// prefix and the process that holds it. A prefix whose folder cannot be
// written is a FatalIOError with the system's reason.
class SnapshotPrefixLock {
 public:
  static boost::shared_ptr<SnapshotPrefixLock> Acquire(
      const std::string& prefix);
  ~SnapshotPrefixLock();
  const std::string& path() const { return path_; }
  // Removes the lock files of this process, for a process that ends without
  // returning (SIGTERM's default disposition): the kernel releases the locks.
  static void RemoveFilesAtExit();

 private:
  SnapshotPrefixLock(const std::string& key, const std::string& path, int fd);

  std::string key_;
  std::string path_;
  int fd_;

  SnapshotPrefixLock(const SnapshotPrefixLock&);
  SnapshotPrefixLock& operator=(const SnapshotPrefixLock&);
};

}  // namespace caffe

#endif  // CAFFE_UTIL_SNAPSHOT_LOCK_HPP_
