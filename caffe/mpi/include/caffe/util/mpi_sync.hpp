#ifndef CAFFE_UTIL_MPI_SYNC_HPP_
#define CAFFE_UTIL_MPI_SYNC_HPP_

#include <stdint.h>

#include <string>

#include "caffe/common.hpp"
#include "caffe/solver.hpp"

namespace caffe {

// Data-parallel training over the processes of an MPI job: every process (a
// rank) runs the same program with the same solver definition, trains on its
// share of each iteration's items and exchanges gradients with the others.
//
// A process is a rank of an MPI job of several processes when the environment
// that Open MPI's launcher gives its processes says so: OMPI_COMM_WORLD_SIZE
// is a number above 1 (OMPI_COMM_WORLD_RANK is then the process's rank). In
// any other process (no launcher, or a job of one process) Caffe trains alone,
// exactly as without this file, and loads nothing of MPI.
struct MPIJob {
  int size;  // 1 outside an MPI job
  int rank;  // 0 outside an MPI job
  // The job that the environment names.
  static MPIJob FromEnvironment();
};

// A solver's part in an MPI job. The solver makes one when it is created in an
// MPI job of several processes; libcaffe_mpi.so, which libcaffe loads then
// (from its own directory) and only then, implements it with Open MPI:
//  - Caffe::solver_count() and solver_rank() are the job's size and this
//    process's rank, so that only rank 0 tests, logs the training and writes
//    snapshots, and the data layers give each rank its share of the items;
//  - before the first iteration rank 0's weights and solver history go to
//    every rank;
//  - the gradients are summed over the ranks in buckets of a few MB (several
//    small ones packed into one buffer, a large one alone), each as soon as
//    the backward of the layers that complete it is done, while the layers
//    below compute theirs, and are divided by the job's size before the
//    update: every rank applies the same update;
//  - a request to stop or to snapshot is agreed during that exchange, so that
//    every rank stops at the same iteration.
template <typename Dtype>
class MPISync {
 public:
  virtual ~MPISync() {}
  // Seeds Caffe's random numbers for building the solver's nets, the same on
  // every rank: random_seed when it is set, else a seed of rank 0's.
  virtual void SeedNets(int64_t random_seed) = 0;
  // Installs the exchange on the solver and its training net, once both are
  // built.
  virtual void Attach(Solver<Dtype>* solver) = 0;
  // At the end of an iteration: the action that every rank takes, agreed in
  // the iteration's exchange from the requests of the ranks.
  virtual SolverAction::Enum Action() = 0;
  // After rank 0's test pass: whether the training stops (a stop that rank 0
  // noticed while it tested), the same on every rank.
  virtual bool StopAfterTests(bool stop) = 0;

  // This process's part for a new solver when it is a rank of an MPI job of
  // several processes (MPIJob), else NULL. Stops the process, naming the
  // reason, when libcaffe_mpi.so cannot be loaded.
  static shared_ptr<MPISync<Dtype> > Join();
};

}  // namespace caffe

#endif  // CAFFE_UTIL_MPI_SYNC_HPP_
