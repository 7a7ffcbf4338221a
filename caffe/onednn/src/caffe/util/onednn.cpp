#include <cstdlib>
#include <utility>

#include "caffe/common.hpp"
#include "caffe/util/onednn.hpp"
#include "caffe/util/threads.hpp"

namespace caffe {
namespace onednn {

dnnl::engine& Engine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

dnnl::stream& Stream() {
  static thread_local dnnl::stream stream(Engine());
  return stream;
}

namespace {

struct ScratchBuffers {
  void* data[kSlots];
  std::size_t size[kSlots];
  ScratchBuffers() {
    for (int i = 0; i < kSlots; ++i) {
      data[i] = NULL;
      size[i] = 0;
    }
  }
  ~ScratchBuffers() {
    for (int i = 0; i < kSlots; ++i) std::free(data[i]);
  }
};

}  // namespace

void* Scratch(Slot slot, std::size_t bytes) {
  static thread_local ScratchBuffers buffers;
  if (bytes > buffers.size[slot]) {
    std::free(buffers.data[slot]);
    buffers.data[slot] = NULL;
    buffers.size[slot] = 0;
    // 64 bytes: a cache line, and the widest vector oneDNN loads.
    const std::size_t rounded = (bytes + 63) / 64 * 64;
    CHECK_EQ(posix_memalign(&buffers.data[slot], 64, rounded), 0)
        << "Cannot allocate " << rounded << " bytes of oneDNN scratch memory";
    buffers.size[slot] = rounded;
  }
  return buffers.data[slot];
}

namespace {

// A primitive that adds its result to what its destination holds.
void AddToDestination(dnnl::primitive_attr* attr) {
  dnnl::post_ops sum;
  sum.append_sum(1.f);
  attr->set_post_ops(sum);
}

}  // namespace

dnnl::primitive_attr Attr(bool accumulate) {
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  if (accumulate) AddToDestination(&attr);
  return attr;
}

Desc Plain(const Dims& dims, Tag tag) {
  return Desc(dims, dnnl::memory::data_type::f32, tag);
}

Desc Any(const Dims& dims) {
  return Desc(dims, dnnl::memory::data_type::f32, Tag::any);
}

void Execute(const dnnl::primitive& p, const dnnl::memory::desc& scratchpad,
    std::unordered_map<int, dnnl::memory> args) {
  args[DNNL_ARG_SCRATCHPAD] = dnnl::memory(
      scratchpad, Engine(), Scratch(kScratchpad, scratchpad.get_size()));
  p.execute(Stream(), args);
  Stream().wait();
}

namespace {

// A reorder's own thread count, from the bytes it reads and writes: the
// weights and the small blobs of a layer move on the calling thread, whatever
// the layer's primitives run on.
int ReorderThreads(const Desc& moved) {
  return threads::For(threads::BytesWork(2.0 * moved.get_size()));
}

}  // namespace

namespace {

std::size_t Mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// A hash of what tells two descriptors apart: the dimensions, the data type
// and the blocking.
std::size_t HashOf(const Desc& desc) {
  const dnnl_memory_desc_t& md = desc.data;
  std::size_t h = Mix(md.ndims, md.data_type);
  h = Mix(h, md.format_kind);
  h = Mix(h, static_cast<std::size_t>(md.offset0));
  for (int i = 0; i < md.ndims; ++i) {
    h = Mix(h, static_cast<std::size_t>(md.dims[i]));
  }
  if (md.format_kind == dnnl_blocked) {
    const dnnl_blocking_desc_t& blocking = md.format_desc.blocking;
    for (int i = 0; i < md.ndims; ++i) {
      h = Mix(h, static_cast<std::size_t>(blocking.strides[i]));
    }
    for (int i = 0; i < blocking.inner_nblks; ++i) {
      h = Mix(h, static_cast<std::size_t>(blocking.inner_blks[i]));
      h = Mix(h, static_cast<std::size_t>(blocking.inner_idxs[i]));
    }
  }
  return h;
}

// A reorder primitive made for a pair of layouts, whether it adds to its
// destination, and the thread count it was made for (oneDNN fixes it then).
struct CachedReorder {
  Desc from, to;
  bool accumulate;
  int threads;
  dnnl::reorder primitive;
};

// The reorders of the calling thread, made once per pair of layouts: making
// one costs about as much as running it on the small blobs of a net, and a
// training step runs the same few hundred again and again. A net that keeps
// changing its shapes would grow the cache without bound, so it starts afresh
// when it holds kMaxReorders.
const std::size_t kMaxReorders = 4096;

const dnnl::reorder& CachedReorderOf(
    const Desc& from, const Desc& to, bool accumulate) {
  static thread_local std::unordered_multimap<std::size_t, CachedReorder> cache;
  const int threads = threads::Current();
  const std::size_t key =
      Mix(Mix(Mix(HashOf(from), HashOf(to)), accumulate), threads);
  const auto range = cache.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    const CachedReorder& entry = it->second;
    if (entry.accumulate == accumulate && entry.threads == threads &&
        entry.from == from && entry.to == to) {
      return entry.primitive;
    }
  }
  if (cache.size() >= kMaxReorders) cache.clear();
  dnnl::primitive_attr attr;
  if (accumulate) AddToDestination(&attr);
  const dnnl::reorder::primitive_desc pd(Engine(), from, Engine(), to, attr);
  return cache
      .emplace(
          key, CachedReorder{from, to, accumulate, threads, dnnl::reorder(pd)})
      ->second.primitive;
}

}  // namespace

void Reorder(
    const dnnl::memory& from, const dnnl::memory& to, bool accumulate) {
  const dnnl::reorder& reorder =
      CachedReorderOf(from.get_desc(), to.get_desc(), accumulate);
  reorder.execute(
      Stream(), const_cast<dnnl::memory&>(from), const_cast<dnnl::memory&>(to));
  Stream().wait();
}

dnnl::memory Input(
    const Desc& want, const Desc& plain, const void* data, Slot slot) {
  dnnl::memory blob(plain, Engine(), const_cast<void*>(data));
  if (want == plain) return blob;
  const threads::Scope scope(ReorderThreads(want));
  dnnl::memory moved(want, Engine(), Scratch(slot, want.get_size()));
  Reorder(blob, moved, false);
  return moved;
}

dnnl::memory OutputBuffer(
    const Desc& want, const Desc& plain, void* data, Slot slot) {
  if (want == plain) return dnnl::memory(plain, Engine(), data);
  return dnnl::memory(want, Engine(), Scratch(slot, want.get_size()));
}

namespace {

// The layout of `desc` with the block of dimension `dim` alone: row-major over
// the other dimensions and the blocks, a block of `block` elements innermost.
Desc BlockedIn(const Desc& desc, int dim, dnnl_dim_t block) {
  dnnl_memory_desc_t md = desc.data;
  md.offset0 = 0;
  md.extra = dnnl_memory_extra_desc_t();
  for (int i = 0; i < md.ndims; ++i) {
    md.padded_dims[i] = md.dims[i];
    md.padded_offsets[i] = 0;
  }
  md.padded_dims[dim] = (md.dims[dim] + block - 1) / block * block;
  dnnl_blocking_desc_t& blocking = md.format_desc.blocking;
  blocking.inner_nblks = 1;
  blocking.inner_blks[0] = block;
  blocking.inner_idxs[0] = dim;
  dnnl_dim_t stride = block;
  for (int i = md.ndims - 1; i >= 0; --i) {
    blocking.strides[i] = stride;
    stride *= i == dim ? md.padded_dims[i] / block : md.padded_dims[i];
  }
  return Desc(md);
}

// Where a result in `from` should stop on its way into Caffe's layout (see
// Output), or an empty descriptor for a reorder in one step.
Desc Stage(const Desc& from) {
  const dnnl_memory_desc_t& md = from.data;
  if (md.format_kind != dnnl_blocked) return Desc();
  const dnnl_blocking_desc_t& blocking = md.format_desc.blocking;
  if (blocking.inner_nblks != 2 ||
      blocking.inner_idxs[1] >= blocking.inner_idxs[0]) {
    return Desc();
  }
  return BlockedIn(from, blocking.inner_idxs[0], blocking.inner_blks[0]);
}

}  // namespace

void Output(const dnnl::memory& result, const Desc& plain, void* data,
    bool accumulate) {
  if (!accumulate && result.get_data_handle() == data) return;
  const threads::Scope scope(ReorderThreads(plain));
  dnnl::memory blob(plain, Engine(), data);
  const Desc stage = Stage(result.get_desc());
  if (stage) {
    const dnnl::memory staged(
        stage, Engine(), Scratch(kStaged, stage.get_size()));
    Reorder(result, staged, false);
    Reorder(staged, blob, accumulate);
  } else {
    Reorder(result, blob, accumulate);
  }
}

void Fallback::Use(
    const std::string& layer, const std::string& why, bool faster) {
  active_ = true;
  if (logged_) return;
  logged_ = true;
  if (faster) {
    LOG(INFO) << "Layer " << layer << ": Caffe's own code computes it faster ("
              << why << ")";
  } else {
    LOG(INFO) << "Layer " << layer << ": oneDNN cannot compute it (" << why
              << "); Caffe's own code does";
  }
}

}  // namespace onednn
}  // namespace caffe
