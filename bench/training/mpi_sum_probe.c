/* The time of the gradients' sums alone, without Caffe: every rank "computes" (spins) for
 * GAP microseconds before each bucket is complete, as backward would, then sums the
 * buckets of the sizes given (in bytes, in the order backward completes them) by each
 * way that the exchange can take:
 *
 *   blocking   MPI_Allreduce of each bucket when it is complete (no overlap);
 *   end        MPI_Allreduce of every bucket after the last gap (backward is over);
 *   nbc        MPI_Iallreduce of each when it is complete, MPI_Testall after every gap,
 *              MPI_Waitall after the last (Open MPI's libnbc moves on only inside calls);
 *   thread     a thread of the rank's own sums each bucket by a blocking MPI_Allreduce as
 *              soon as the "backward" hands it over; the compute waits for it at the end;
 *   poll       the same thread by MPI_Iallreduce and MPI_Test, sleeping POLL_US between
 *              tests while the compute runs and testing without a pause once it waits.
 *
 * Prints, per way, the median over ITERS iterations on rank 0 of the iteration's time
 * beyond the compute (GAP x buckets), in ms.
 *
 *   mpicc -O2 -pthread -o probe mpi_sum_probe.c
 *   mpirun -np 2 ./probe ITERS GAP_US BYTES...
 */
#include <mpi.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { MAX_BUCKETS = 64 };

static int buckets;
static int counts[MAX_BUCKETS];
static float* values[MAX_BUCKETS];
static MPI_Comm sums;

/* The thread's queue: buckets handed over [0, handed), summed [0, summed). */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int handed, summed, quit, polling, waiting;
static double poll_us = 50;

/* A fixed amount of work (not of time: a thread that takes the core from it makes it
 * last longer), `loops` of it a microsecond when the core is the rank's alone. */
static volatile double sink;
static double loops;

static void work(long n) {
  double x = 1.0;
  for (long i = 0; i < n; ++i) {
    x = x * 1.0000001 + 1e-9;
  }
  sink = x;
}

static void spin(double us) { work((long)(us * loops)); }

static void calibrate(void) {
  const long n = 20000000;
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const double start = MPI_Wtime();
    work(n);
    const double t = MPI_Wtime() - start;
    best = t < best ? t : best;
  }
  loops = n / (best * 1e6);
}

static void* summer(void* unused) {
  (void)unused;
  pthread_mutex_lock(&lock);
  for (;;) {
    while (!quit && summed == handed) {
      pthread_cond_wait(&changed, &lock);
    }
    if (quit) {
      break;
    }
    const int b = summed;
    const int poll = polling;
    pthread_mutex_unlock(&lock);
    if (!poll) {
      MPI_Allreduce(MPI_IN_PLACE, values[b], counts[b], MPI_FLOAT, MPI_SUM, sums);
    } else {
      MPI_Request request;
      int done = 0;
      MPI_Iallreduce(MPI_IN_PLACE, values[b], counts[b], MPI_FLOAT, MPI_SUM, sums, &request);
      for (MPI_Test(&request, &done, MPI_STATUS_IGNORE); !done;
           MPI_Test(&request, &done, MPI_STATUS_IGNORE)) {
        if (!__atomic_load_n(&waiting, __ATOMIC_ACQUIRE)) {
          struct timespec pause = {0, (long)(poll_us * 1e3)};
          nanosleep(&pause, NULL);
        }
      }
    }
    pthread_mutex_lock(&lock);
    summed = b + 1;
    pthread_cond_broadcast(&changed);
  }
  pthread_mutex_unlock(&lock);
  return NULL;
}

static int compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  int provided = 0, rank = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_SERIALIZED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (argc < 4 || argc - 3 > MAX_BUCKETS) {
    if (rank == 0) {
      fprintf(stderr, "usage: %s ITERS GAP_US BYTES...\n", argv[0]);
    }
    MPI_Finalize();
    return 2;
  }
  const int iters = atoi(argv[1]);
  const double gap = atof(argv[2]);
  buckets = argc - 3;
  for (int b = 0; b < buckets; ++b) {
    counts[b] = atoi(argv[3 + b]) / (int)sizeof(float);
    values[b] = calloc(counts[b], sizeof(float));
  }
  MPI_Comm_dup(MPI_COMM_WORLD, &sums);
  calibrate();
  double* times = malloc(iters * sizeof(double));
  MPI_Request requests[MAX_BUCKETS];
  pthread_t thread;
  pthread_create(&thread, NULL, summer, NULL);
  if (getenv("POLL_US")) {
    poll_us = atof(getenv("POLL_US"));
  }
  const char* ways[] = {"blocking", "end", "nbc", "thread", "poll"};
  for (int way = 0; way < 5; ++way) {
    polling = way == 4;
    for (int i = 0; i < iters; ++i) {
      MPI_Barrier(MPI_COMM_WORLD);
      const double start = MPI_Wtime();
      int open = 0;
      for (int b = 0; b < buckets; ++b) {
        spin(gap);
        if (way == 0) {
          MPI_Allreduce(MPI_IN_PLACE, values[b], counts[b], MPI_FLOAT, MPI_SUM, sums);
        } else if (way == 1) {
          continue;
        } else if (way == 2) {
          int done = 0;
          if (open) {
            MPI_Testall(open, requests, &done, MPI_STATUSES_IGNORE);
          }
          MPI_Iallreduce(MPI_IN_PLACE, values[b], counts[b], MPI_FLOAT, MPI_SUM, sums,
                         &requests[open++]);
        } else {
          pthread_mutex_lock(&lock);
          handed = b + 1;
          pthread_cond_broadcast(&changed);
          pthread_mutex_unlock(&lock);
        }
      }
      if (way == 1) {
        for (int b = 0; b < buckets; ++b) {
          MPI_Allreduce(MPI_IN_PLACE, values[b], counts[b], MPI_FLOAT, MPI_SUM, sums);
        }
      } else if (way == 2) {
        MPI_Waitall(open, requests, MPI_STATUSES_IGNORE);
      } else if (way >= 3) {
        __atomic_store_n(&waiting, 1, __ATOMIC_RELEASE);
        pthread_mutex_lock(&lock);
        while (summed < buckets) {
          pthread_cond_wait(&changed, &lock);
        }
        handed = summed = 0;
        pthread_mutex_unlock(&lock);
        __atomic_store_n(&waiting, 0, __ATOMIC_RELEASE);
      }
      times[i] = MPI_Wtime() - start - gap * 1e-6 * buckets;
    }
    qsort(times, iters, sizeof(double), compare);
    if (rank == 0) {
      printf("%-9s %.3f ms beyond the compute (median of %d)\n", ways[way], 1e3 * times[iters / 2],
             iters);
    }
  }
  pthread_mutex_lock(&lock);
  quit = 1;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
  pthread_join(thread, NULL);
  MPI_Comm_free(&sums);
  MPI_Finalize();
  return 0;
}
