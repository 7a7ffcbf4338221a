// libcaffe_mpi.so: Caffe's data-parallel training over the ranks of an MPI
// job, with Open MPI (caffe/util/mpi_sync.hpp says what it does). libcaffe
// loads it only in an MPI job of several processes.
//
// All MPI calls are made on the thread that creates the solvers and trains
// (MPI_THREAD_FUNNELED); Caffe's other threads (data prefetching, OpenMP)
// make none.

// Open MPI's C interface only: its C++ bindings would need libmpi_cxx.
#define OMPI_SKIP_MPICXX 1
#include <fcntl.h>
#include <mpi.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "caffe/blob.hpp"
#include "caffe/net.hpp"
#include "caffe/sgd_solvers.hpp"
#include "caffe/solver.hpp"
#include "caffe/util/math_functions.hpp"
#include "caffe/util/mpi_sync.hpp"
#include "caffe/util/onednn_fusion.hpp"

namespace caffe {

namespace {

// --- The process's part of the job -------------------------------------------

// SIGTERM (what mpirun sends every rank when it is interrupted or terminated)
// and SIGUSR1 (which mpirun passes on to every rank), noted by the handler
// below where they were at their default disposition when the first solver
// joined the job. A first SIGTERM stops the training on every rank at the
// same iteration; a second one ends the process at once. SIGUSR1 asks rank 0
// for a snapshot, and the training goes on.
//
// mpirun reads no more of its ranks' output once it ends the job, from the
// interrupt on: a rank that writes to it then waits for ever, and could not
// finish its iteration and save. From the first SIGTERM on, the rank's
// standard output and error go to /dev/null (a write that waits goes on
// there).
volatile sig_atomic_t terminate_noted = 0;
volatile sig_atomic_t snapshot_noted = 0;
// The training stopped for a SIGTERM: the process ends by SIGTERM when it
// exits, as it would have at once without the handler.
bool terminated = false;

extern "C" void NoteJobSignal(int signum) {
  if (signum == SIGUSR1) {
    snapshot_noted = 1;
  } else if (terminate_noted) {
    signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
  } else {
    terminate_noted = 1;
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
}

void TakeSignal(int signum) {
  struct sigaction before;
  if (sigaction(signum, NULL, &before) != 0 || (before.sa_flags & SA_SIGINFO) ||
      before.sa_handler != SIG_DFL) {
    return;
  }
  struct sigaction note = {};
  note.sa_handler = &NoteJobSignal;
  sigemptyset(&note.sa_mask);
  note.sa_flags = SA_RESTART;
  sigaction(signum, &note, NULL);
}

int WorldRank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

// At the process's exit (exit(), the end of main, Python's exit): a rank that
// ends with status 0 finalizes MPI with the others. One that ends with
// another status (an error) ends the whole job with its status: the other
// ranks would otherwise wait for it for ever. One whose training stopped for a
// SIGTERM ends by SIGTERM; its launcher is ending the job.
void AtExit(int status, void*) {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized) {
    return;
  }
  fflush(NULL);
  if (terminated) {
    signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
    return;
  }
  if (status == 0) {
    MPI_Finalize();
    return;
  }
  fprintf(stderr,
      "Caffe: rank %d of the MPI job ends with status %d: "
      "ending the job.\n",
      WorldRank(), status);
  fflush(stderr);
  MPI_Abort(MPI_COMM_WORLD, status);
}

// A failed exchange (a rank that ended, a broken link) ends the job with a
// message that says so; Open MPI's default would abort it with its own.
void ExchangeFailed(MPI_Comm*, int* code, ...) {
  char reason[MPI_MAX_ERROR_STRING] = "";
  int length = 0;
  MPI_Error_string(*code, reason, &length);
  fprintf(stderr,
      "Caffe: rank %d lost the exchange with the other ranks of "
      "the MPI job (%s): a rank has ended or cannot be reached. Ending "
      "the job.\n",
      WorldRank(), reason);
  fflush(stderr);
  MPI_Abort(MPI_COMM_WORLD, 1);
}

// Open MPI's TCP transport sends a message of more than its eager limit (64
// KB by default) only after the receiver has answered a first fragment: a
// round trip more for each, which on a link of some delay costs more than the
// transfer of a bucket. The ranks send messages of up to kTCPEagerBytes at
// once, unless the job sets these parameters (mpirun --mca or OMPI_MCA_* in
// the environment, which mpirun's options become).
const char* const kTCPEagerBytes = "1048576";
const char* const kTCPParameters[] = {"OMPI_MCA_btl_tcp_eager_limit",
    "OMPI_MCA_btl_tcp_rndv_eager_limit", "OMPI_MCA_btl_tcp_max_send_size"};

// MPI, started once for the process by the first solver that joins the job.
void StartMPI() {
  int initialized = 0;
  MPI_Initialized(&initialized);
  if (initialized) {
    return;
  }
  for (const char* parameter : kTCPParameters) {
    setenv(parameter, kTCPEagerBytes, 0);
  }
  int provided = 0;
  CHECK_EQ(
      MPI_Init_thread(NULL, NULL, MPI_THREAD_FUNNELED, &provided), MPI_SUCCESS)
      << "MPI cannot be started";
  on_exit(&AtExit, NULL);
  TakeSignal(SIGTERM);
  TakeSignal(SIGUSR1);
  int size = 0, rank = 0, name_length = 0;
  char host[MPI_MAX_PROCESSOR_NAME] = "";
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Get_processor_name(host, &name_length);
  LOG(INFO) << "MPI job of " << size << " processes: this is rank " << rank
            << " (host " << host << ", process " << getpid() << "); rank 0"
            << " tests, logs the training and writes the snapshots";
  // The other ranks log only warnings and errors, unless the environment
  // sets glog's level.
  if (rank > 0 && !getenv("GLOG_minloglevel")) {
    FLAGS_minloglevel = google::WARNING;
  }
}

template <typename Dtype>
MPI_Datatype DataType();
template <>
MPI_Datatype DataType<float>() {
  return MPI_FLOAT;
}
template <>
MPI_Datatype DataType<double>() {
  return MPI_DOUBLE;
}

// --- One solver's part -------------------------------------------------------

// The least size of a bucket of gradients that one call sums (MPISyncImpl's
// MakeBuckets): large enough to save the latency of a call for most of the
// small gradients (biases, small layers), small enough that the sums of the
// upper layers' buckets run while the lower layers compute (one bucket of a
// whole net would start only when backward ends).
const int64_t kBucketBytes = 64 << 10;

// The agreed requests: each rank's value, the largest of which is taken.
enum Flag { STOP, SNAPSHOT, TERMINATE, ITER, MINUS_ITER, NUM_FLAGS };

template <typename Dtype>
class MPISyncImpl : public MPISync<Dtype>,
                    public Solver<Dtype>::Callback,
                    public Net<Dtype>::Callback,
                    public onednn::ChainAwareCallback {
 public:
  MPISyncImpl()
      : solver_(NULL),
        net_(NULL),
        blocking_(false),
        in_iteration_(false),
        passes_(0),
        synced_iter_(-1),
        agreed_(SolverAction::NONE),
        exchange_time_(0),
        wait_time_(0),
        timed_iters_(0) {
    StartMPI();
    MPI_Comm_dup(MPI_COMM_WORLD, &comm_);
    MPI_Errhandler handler;
    MPI_Comm_create_errhandler(&ExchangeFailed, &handler);
    MPI_Comm_set_errhandler(comm_, handler);
    MPI_Errhandler_free(&handler);
    MPI_Comm_size(comm_, &size_);
    MPI_Comm_rank(comm_, &rank_);
    Caffe::set_solver_count(size_);
    Caffe::set_solver_rank(rank_);
    // Python layers are allowed: each rank is a process of its own.
    Caffe::set_multiprocess(true);
  }

  ~MPISyncImpl() {
    int finalized = 0;
    MPI_Finalized(&finalized);
    if (!finalized) {
      MPI_Comm_free(&comm_);
    }
  }

  void SeedNets(int64_t random_seed) {
    int64_t seed = random_seed;
    if (seed < 0) {
      seed = caffe_rng_rand();
      MPI_Bcast(&seed, 1, MPI_INT64_T, 0, comm_);
    }
    seed_ = seed;
    Caffe::set_random_seed(seed_);
  }

  void Attach(Solver<Dtype>* solver) {
    solver_ = solver;
    net_ = solver->net().get();
    // The rank's own random numbers for training (dropout and the like),
    // Caffe's rule for the solvers of one job: its seed plus its rank. Rank 0
    // goes on with the numbers it built its nets from.
    if (rank_ > 0) {
      Caffe::set_random_seed(seed_ + rank_);
    }
    // The learnable parameters whose gradients are complete after the
    // backward of each layer: a parameter that layers share is complete after
    // the lowest of them, the last whose backward runs; a Scale's that its
    // BatchNorm computes on oneDNN after that BatchNorm's (onednn::ComputedAt:
    // the chains run fused in the ranks' passes too).
    // (The net's parameters are its layers' blobs in the order of the layers;
    // each is its owner or shares the owner's values.)
    const vector<Blob<Dtype>*>& learnable = net_->learnable_params();
    vector<int> last_layer(learnable.size(), -1);
    const vector<shared_ptr<Blob<Dtype> > >& params = net_->params();
    int param = 0;
    for (int layer = 0; layer < net_->layers().size(); ++layer) {
      const vector<shared_ptr<Blob<Dtype> > >& blobs =
          net_->layers()[layer]->blobs();
      const int computed_at = onednn::ComputedAt(*net_, layer);
      for (int k = 0; k < blobs.size(); ++k, ++param) {
        CHECK(param < params.size() && params[param] == blobs[k])
            << "The parameters of " << net_->name() << " are not its "
            << "layers' blobs in order";
        const int owner = net_->param_owners()[param];
        const Blob<Dtype>* blob = params[owner < 0 ? param : owner].get();
        for (int j = 0; j < learnable.size(); ++j) {
          if (learnable[j] == blob &&
              (last_layer[j] < 0 || computed_at < last_layer[j])) {
            last_layer[j] = computed_at;
          }
        }
      }
    }
    vector<vector<Blob<Dtype>*> > ready(net_->layers().size());
    for (int j = 0; j < learnable.size(); ++j) {
      CHECK_GE(last_layer[j], 0) << "A parameter of no layer";
      ready[last_layer[j]].push_back(learnable[j]);
    }
    MakeBuckets(ready);
    solver->add_callback(this);
    net_->add_after_backward(this);
  }

  SolverAction::Enum Action() {
    const SolverAction::Enum action = agreed_;
    agreed_ = SolverAction::NONE;
    synced_iter_ = solver_->iter();
    if (action == SolverAction::STOP && flags_[TERMINATE]) {
      terminated = true;
    }
    ReportExchange();
    return action;
  }

  bool StopAfterTests(bool stop) {
    int any[2] = {stop || terminate_noted, terminate_noted};
    MPI_Allreduce(MPI_IN_PLACE, any, 2, MPI_INT, MPI_MAX, comm_);
    if (any[1]) {
      terminated = true;
    }
    return any[0];
  }

 protected:
  void on_start() {
    if (solver_->iter() != synced_iter_) {
      Broadcast();
    }
    in_iteration_ = true;
    passes_ = 0;
  }

  // After the backward of `layer`: the sums of the gradients that are
  // complete start, on the last of the solver's iter_size passes.
  void run(int layer) {
    if (!in_iteration_) {
      return;
    }
    const double start = MPI_Wtime();
    if (layer + 1 == static_cast<int>(net_->layers().size())) {
      ++passes_;
    }
    if (!blocking_ && passes_ == solver_->param().iter_size()) {
      for (int i = 0; i < starts_[layer].size(); ++i) {
        Start(&buckets_[starts_[layer][i]]);
      }
    }
    // Open MPI moves the sums on only inside its calls.
    if (!requests_.empty()) {
      int done = 0;
      MPI_Testall(
          requests_.size(), requests_.data(), &done, MPI_STATUSES_IGNORE);
    }
    exchange_time_ += MPI_Wtime() - start;
  }

  void on_gradients_ready() {
    const double start = MPI_Wtime();
    in_iteration_ = false;
    // The requests of this rank: its action function's, polled here rather
    // than after the update so that the ranks agree on them in this exchange,
    // and the signals noted above. Only rank 0 snapshots: only its request
    // counts.
    const SolverAction::Enum requested = solver_->GetRequestedAction();
    const int64_t iter = solver_->iter();
    flags_[STOP] = requested == SolverAction::STOP || terminate_noted;
    flags_[SNAPSHOT] =
        rank_ == 0 && (requested == SolverAction::SNAPSHOT || snapshot_noted);
    flags_[TERMINATE] = terminate_noted;
    flags_[ITER] = iter;
    flags_[MINUS_ITER] = -iter;
    if (rank_ == 0) {
      snapshot_noted = 0;
    }
    if (blocking_) {
      for (int i = 0; i < buckets_.size(); ++i) {
        Start(&buckets_[i]);
      }
      MPI_Allreduce(
          MPI_IN_PLACE, flags_, NUM_FLAGS, MPI_INT64_T, MPI_MAX, comm_);
    } else {
      requests_.push_back(MPI_REQUEST_NULL);
      MPI_Iallreduce(MPI_IN_PLACE, flags_, NUM_FLAGS, MPI_INT64_T, MPI_MAX,
          comm_, &requests_.back());
      MPI_Waitall(requests_.size(), requests_.data(), MPI_STATUSES_IGNORE);
      requests_.clear();
    }
    if (flags_[ITER] != iter || -flags_[MINUS_ITER] != iter) {
      Mismatch("iteration", iter, -flags_[MINUS_ITER], flags_[ITER]);
    }
    for (int i = 0; i < buckets_.size(); ++i) {
      Finish(buckets_[i]);
    }
    agreed_ = flags_[STOP]                     ? SolverAction::STOP
              : flags_[SNAPSHOT] && rank_ == 0 ? SolverAction::SNAPSHOT
                                               : SolverAction::NONE;
    const double spent = MPI_Wtime() - start;
    exchange_time_ += spent;
    wait_time_ += spent;
    ++timed_iters_;
  }

 private:
  // Gradients summed by one call: one blob's, in place, or several small ones
  // packed into a buffer, which saves the latency of a call for each (on TCP
  // links every call of a sum waits a round trip or more).
  struct Bucket {
    vector<Blob<Dtype>*> blobs;
    vector<Dtype> packed;  // empty for a bucket of one blob
  };

  // Groups the gradients into buckets in the order in which backward
  // completes them (`ready[layer]` after the backward of `layer`, the layers
  // from the last down): a bucket takes the gradients of the next layers until
  // it holds at least bucket_bytes, and its sum starts after the backward of
  // the layer that completes it. The lowest layer's bucket holds what remains.
  // With bucket_bytes 0 each gradient is a bucket of its own.
  void MakeBuckets(const vector<vector<Blob<Dtype>*> >& ready) {
    // Rank 0's size and way on every rank: the ranks must make the same calls
    // (a blocking sum matches no MPI_Iallreduce), and a launcher need not pass
    // the environment on to other hosts.
    int64_t settings[2] = {0, 0};
    if (rank_ == 0) {
      settings[0] = BucketBytes();
      settings[1] = BlockingSums();
    }
    MPI_Bcast(settings, 2, MPI_INT64_T, 0, comm_);
    const int64_t bucket_bytes = settings[0];
    blocking_ = settings[1] != 0;
    buckets_.clear();
    starts_.assign(ready.size(), vector<int>());
    Bucket open;
    int64_t open_count = 0;
    int lowest = -1;
    for (int layer = ready.size() - 1; layer >= 0; --layer) {
      if (!ready[layer].empty()) {
        lowest = layer;
      }
      for (int i = 0; i < ready[layer].size(); ++i) {
        open.blobs.push_back(ready[layer][i]);
        open_count += ready[layer][i]->count();
        if (open_count * static_cast<int64_t>(sizeof(Dtype)) >= bucket_bytes) {
          Close(&open, &open_count, layer);
        }
      }
    }
    if (!open.blobs.empty()) {
      Close(&open, &open_count, lowest);
    }
    LOG(INFO) << "MPI exchange: the gradients of " << net_->name() << " ("
              << net_->learnable_params().size() << " blobs) in "
              << buckets_.size() << " sums an iteration (buckets of "
              << bucket_bytes << " bytes or more, CAFFE_MPI_BUCKET_BYTES), "
              << (blocking_ ? "blocking sums after backward"
                            : "non-blocking sums during backward")
              << " (CAFFE_MPI_BLOCKING_SUMS)";
  }

  // How the buckets are summed (read on rank 0): by MPI_Iallreduce as soon as
  // backward completes each, while the layers below compute, or, when
  // CAFFE_MPI_BLOCKING_SUMS is 1, by blocking MPI_Allreduce calls after
  // backward. Two processes of one host sum all of a net's buckets in a tenth
  // of a millisecond by blocking calls, and a non-blocking sum moves on only
  // inside the rank's calls, in rounds that each wait for a call of the other;
  // in training the two ways measured within the noise of this machine, and
  // between hosts, or with more ranks, the non-blocking sums spend their
  // latency and their steps computing.
  static bool BlockingSums() {
    const char* text = getenv("CAFFE_MPI_BLOCKING_SUMS");
    if (text && *text && strcmp(text, "0") && strcmp(text, "1")) {
      LOG(WARNING) << "CAFFE_MPI_BLOCKING_SUMS=" << text << " is neither 0 nor "
                   << "1: non-blocking sums during backward";
    }
    return text && !strcmp(text, "1");
  }

  void Close(Bucket* open, int64_t* open_count, int layer) {
    if (open->blobs.size() > 1) {
      open->packed.resize(*open_count);
    }
    starts_[layer].push_back(buckets_.size());
    buckets_.push_back(Bucket());
    buckets_.back().blobs.swap(open->blobs);
    buckets_.back().packed.swap(open->packed);
    *open_count = 0;
  }

  // The least size of a bucket of several gradients: CAFFE_MPI_BUCKET_BYTES
  // when it is a whole number, else kBucketBytes (read on rank 0).
  static int64_t BucketBytes() {
    const char* text = getenv("CAFFE_MPI_BUCKET_BYTES");
    if (text && *text) {
      char* end = NULL;
      const long long value = strtoll(text, &end, 10);  // NOLINT(runtime/int)
      if (*end == '\0' && value >= 0) {
        return value;
      }
      LOG(WARNING) << "CAFFE_MPI_BUCKET_BYTES=" << text << " is not a whole "
                   << "number of bytes: buckets of " << kBucketBytes;
    }
    return kBucketBytes;
  }

  // Starts the sum of a bucket whose gradients are complete; sums it, when
  // the sums block.
  void Start(Bucket* bucket) {
    Dtype* values = NULL;
    int count = 0;
    if (bucket->packed.empty()) {
      values = bucket->blobs[0]->mutable_cpu_diff();
      count = bucket->blobs[0]->count();
    } else {
      values = bucket->packed.data();
      for (int i = 0; i < bucket->blobs.size(); ++i) {
        const Blob<Dtype>* blob = bucket->blobs[i];
        caffe_copy(blob->count(), blob->cpu_diff(), values + count);
        count += blob->count();
      }
    }
    if (blocking_) {
      MPI_Allreduce(
          MPI_IN_PLACE, values, count, DataType<Dtype>(), MPI_SUM, comm_);
      return;
    }
    requests_.push_back(MPI_REQUEST_NULL);
    MPI_Iallreduce(MPI_IN_PLACE, values, count, DataType<Dtype>(), MPI_SUM,
        comm_, &requests_.back());
  }

  // Once its sum is done: the gradients of a bucket divided by the number of
  // ranks (from its buffer, for a packed one).
  void Finish(const Bucket& bucket) {
    const Dtype scale = Dtype(1) / size_;
    if (bucket.packed.empty()) {
      Blob<Dtype>* blob = bucket.blobs[0];
      caffe_scal(blob->count(), scale, blob->mutable_cpu_diff());
      return;
    }
    const Dtype* values = bucket.packed.data();
    for (int i = 0; i < bucket.blobs.size(); ++i) {
      Blob<Dtype>* blob = bucket.blobs[i];
      caffe_cpu_scale(blob->count(), scale, values, blob->mutable_cpu_diff());
      values += blob->count();
    }
  }

  // Rank 0's weights and solver history to every rank, after the ranks have
  // found that they train the same net from the same iteration.
  void Broadcast() {
    vector<Blob<Dtype>*> blobs(net_->learnable_params());
    SGDSolver<Dtype>* sgd = dynamic_cast<SGDSolver<Dtype>*>(solver_);
    if (sgd) {
      for (int i = 0; i < sgd->history().size(); ++i) {
        blobs.push_back(sgd->history()[i].get());
      }
    }
    int64_t count = 0;
    for (int i = 0; i < blobs.size(); ++i) {
      count += blobs[i]->count();
    }
    const int64_t iter = solver_->iter();
    int64_t shape[6] = {iter, -iter, static_cast<int64_t>(blobs.size()),
        -static_cast<int64_t>(blobs.size()), count, -count};
    MPI_Allreduce(MPI_IN_PLACE, shape, 6, MPI_INT64_T, MPI_MAX, comm_);
    if (shape[0] != -shape[1]) {
      Mismatch("iteration", iter, -shape[1], shape[0]);
    }
    if (shape[2] != -shape[3] || shape[4] != -shape[5]) {
      LOG(ERROR) << "The ranks of the MPI job train different nets: this "
                 << "rank's " << net_->name() << " has " << blobs.size()
                 << " parameter and history blobs of " << count
                 << " values; the job's have " << -shape[3] << " to "
                 << shape[2] << " blobs of " << -shape[5] << " to " << shape[4]
                 << " values. Ending the job.";
      google::FlushLogFiles(google::INFO);
      MPI_Abort(MPI_COMM_WORLD, 1);
    }
    for (int i = 0; i < blobs.size(); ++i) {
      MPI_Bcast(blobs[i]->mutable_cpu_data(), blobs[i]->count(),
          DataType<Dtype>(), 0, comm_);
    }
    synced_iter_ = iter;
  }

  void Mismatch(const char* what, int64_t mine, int64_t least, int64_t most) {
    LOG(ERROR) << "The ranks of the MPI job are at different " << what
               << "s: this rank at " << mine << ", the job's from " << least
               << " to " << most << " (each rank must restore the same "
               << "snapshot). Ending the job.";
    google::FlushLogFiles(google::INFO);
    MPI_Abort(MPI_COMM_WORLD, 1);
  }

  // Rank 0 logs the time of the exchange at the solver's display interval:
  // its calls during backward and its wait after it, per iteration.
  void ReportExchange() {
    const int display = solver_->param().display();
    if (rank_ != 0 || !display || solver_->iter() % display != 0 ||
        !timed_iters_) {
      return;
    }
    LOG(INFO) << "    MPI exchange of " << size_
              << " ranks: " << 1e3 * exchange_time_ / timed_iters_
              << " ms an iteration, " << 1e3 * wait_time_ / timed_iters_
              << " ms of it after backward";
    exchange_time_ = wait_time_ = 0;
    timed_iters_ = 0;
  }

  MPI_Comm comm_;
  int size_, rank_;
  int64_t seed_;
  Solver<Dtype>* solver_;
  Net<Dtype>* net_;
  vector<Bucket> buckets_;
  // The buckets are summed by blocking calls after backward (BlockingSums).
  bool blocking_;
  // starts_[layer]: the buckets whose sums start after that layer's backward.
  vector<vector<int> > starts_;
  vector<MPI_Request> requests_;
  bool in_iteration_;
  int passes_;
  // The iteration at which the ranks last agreed; another one at the start of
  // an iteration (a new solver, a restored snapshot) is broadcast from rank 0.
  int64_t synced_iter_;
  int64_t flags_[NUM_FLAGS];
  SolverAction::Enum agreed_;
  double exchange_time_, wait_time_;
  int timed_iters_;
};

}  // namespace

}  // namespace caffe

extern "C" {
caffe::MPISync<float>* caffe_mpi_sync_float() {
  return new caffe::MPISyncImpl<float>();
}
caffe::MPISync<double>* caffe_mpi_sync_double() {
  return new caffe::MPISyncImpl<double>();
}
}
