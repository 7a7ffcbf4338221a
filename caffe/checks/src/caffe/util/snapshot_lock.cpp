#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "caffe/common.hpp"
#include "caffe/util/snapshot_lock.hpp"

namespace caffe {

namespace {

boost::mutex& Mutex() {
  static boost::mutex mutex;
  return mutex;
}

// The locks that this process holds, by the real path of their file.
std::map<std::string, boost::weak_ptr<SnapshotPrefixLock> >& Held() {
  static std::map<std::string, boost::weak_ptr<SnapshotPrefixLock> > held;
  return held;
}

// The real path of `path`'s folder and its last component; throws the
// folder's error.
std::string RealPath(const std::string& path, const std::string& prefix) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  std::vector<char> real(PATH_MAX + 1);
  if (realpath(folder.c_str(), real.data()) == NULL) {
    throw FatalIOError(
        __FILE__, __LINE__, errno, "write to", "the snapshot prefix", prefix);
  }
  return std::string(real.data()) + "/" + path.substr(slash + 1);
}

// The process id that the holder wrote, or 0.
long HolderOf(int fd) {
  char text[32] = {0};
  const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
  return n > 0 ? std::strtol(text, NULL, 10) : 0;
}

}  // namespace

SnapshotPrefixLock::SnapshotPrefixLock(
    const std::string& key, const std::string& path, int fd)
    : key_(key), path_(path), fd_(fd) {}

boost::shared_ptr<SnapshotPrefixLock> SnapshotPrefixLock::Acquire(
    const std::string& prefix) {
  const std::string path = prefix + ".lock";
  const std::string key = RealPath(path, prefix);
  boost::mutex::scoped_lock guard(Mutex());
  boost::shared_ptr<SnapshotPrefixLock> lock = Held()[key].lock();
  if (lock) {
    return lock;
  }
  for (;;) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      throw FatalIOError(
          __FILE__, __LINE__, errno, "write to", "the snapshot prefix", prefix);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      const long holder = HolderOf(fd);
      close(fd);
      if (error != EWOULDBLOCK) {
        throw FatalIOError(
            __FILE__, __LINE__, error, "lock", "the snapshot prefix", prefix);
      }
      std::ostringstream message;
      message << "The snapshot prefix " << prefix << " is in use by ";
      if (holder > 0) {
        message << "process " << holder;
      } else {
        message << "another process";
      }
      message << ", which holds its lock " << path
              << ": one training at a time writes the snapshots of a prefix";
      throw FatalError(__FILE__, __LINE__, message.str());
    }
    // The last holder removes the file while it holds the lock: a file
    // opened before that is no longer the one of that name.
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      std::ostringstream pid;
      pid << getpid() << "\n";
      // The process id only names the holder in a message: a failure to
      // write it (no space left) leaves the lock as it is.
      if (ftruncate(fd, 0) == 0 &&
          pwrite(fd, pid.str().data(), pid.str().size(), 0) < 0) {
        LOG(WARNING) << "Could not write the process id into " << path;
      }
      lock.reset(new SnapshotPrefixLock(key, path, fd));
      Held()[key] = lock;
      LOG(INFO) << "Holding the snapshot prefix " << prefix << " (" << path
                << ")";
      return lock;
    }
    close(fd);
  }
}

SnapshotPrefixLock::~SnapshotPrefixLock() {
  boost::mutex::scoped_lock guard(Mutex());
  std::map<std::string, boost::weak_ptr<SnapshotPrefixLock> >::iterator it =
      Held().find(key_);
  if (it != Held().end() && it->second.expired()) {
    Held().erase(it);
  }
  unlink(path_.c_str());
  close(fd_);
}

void SnapshotPrefixLock::RemoveFilesAtExit() {
  boost::mutex::scoped_lock guard(Mutex());
  std::map<std::string, boost::weak_ptr<SnapshotPrefixLock> >::iterator it;
  for (it = Held().begin(); it != Held().end(); ++it) {
    // The key is the real path of the lock's file.
    if (!it->second.expired()) {
      unlink(it->first.c_str());
    }
  }
}

}  // namespace caffe
