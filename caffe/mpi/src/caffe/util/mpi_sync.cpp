// The part of the MPI training that libcaffe itself holds: the rule that says
// whether a process is a rank of an MPI job, and the loading of
// libcaffe_mpi.so, which does the rest with Open MPI. libcaffe links no MPI
// library, so that a process that trains alone needs none.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

#include <climits>
#include <string>

#include "caffe/util/mpi_sync.hpp"

namespace caffe {

namespace {

// The value of the environment variable `name` when it is a whole decimal
// number from 0 to INT_MAX, else -1.
int EnvironmentNumber(const char* name) {
  const char* text = getenv(name);
  if (!text || !*text) {
    return -1;
  }
  char* end = NULL;
  errno = 0;
  const long value = strtol(text, &end, 10);  // NOLINT(runtime/int)
  if (errno != 0 || *end != '\0' || value < 0 || value > INT_MAX) {
    return -1;
  }
  return static_cast<int>(value);
}

template <typename Dtype>
const char* EntryName();
template <>
const char* EntryName<float>() {
  return "caffe_mpi_sync_float";
}
template <>
const char* EntryName<double>() {
  return "caffe_mpi_sync_double";
}

// libcaffe_mpi.so from the directory of this libcaffe (the one installed with
// it, never another build's), loaded once for the process and kept. Its
// symbols are global: Open MPI loads components of its own that resolve
// libmpi's symbols through the process.
void* MPILibrary() {
  static void* library = NULL;
  if (library) {
    return library;
  }
  string directory = ".";
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&MPILibrary), &info) && info.dli_fname) {
    const string self = info.dli_fname;
    const size_t slash = self.rfind('/');
    if (slash != string::npos) {
      directory = self.substr(0, slash);
    }
  }
  const string path = directory + "/libcaffe_mpi.so";
  library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!library) {
    const MPIJob job = MPIJob::FromEnvironment();
    LOG(FATAL) << "This process is rank " << job.rank << " of an MPI job of "
               << job.size << " processes (OMPI_COMM_WORLD_SIZE=" << job.size
               << "), and Caffe's MPI library cannot be loaded: " << dlerror();
  }
  return library;
}

}  // namespace

MPIJob MPIJob::FromEnvironment() {
  MPIJob job = {1, 0};
  const int size = EnvironmentNumber("OMPI_COMM_WORLD_SIZE");
  if (size > 1) {
    job.size = size;
    job.rank = EnvironmentNumber("OMPI_COMM_WORLD_RANK");
  }
  return job;
}

template <typename Dtype>
shared_ptr<MPISync<Dtype> > MPISync<Dtype>::Join() {
  if (MPIJob::FromEnvironment().size <= 1) {
    return shared_ptr<MPISync<Dtype> >();
  }
  typedef MPISync<Dtype>* (*Entry)();
  Entry entry =
      reinterpret_cast<Entry>(dlsym(MPILibrary(), EntryName<Dtype>()));
  CHECK(entry) << "Caffe's MPI library has no " << EntryName<Dtype>();
  return shared_ptr<MPISync<Dtype> >(entry());
}

INSTANTIATE_CLASS(MPISync);

}  // namespace caffe
