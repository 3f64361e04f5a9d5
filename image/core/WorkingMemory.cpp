#include "WorkingMemory.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "MemoryPoison.h"
#include "PLErr.h"
#include "ThreadPool.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kStretchAlignment = 64;

std::atomic<QVWorkingMemoryClock> gClock{nullptr};

struct Stretch {
  uint64_t offset, size;
};

// One block from the allocator, cut into stretches. free and out are sorted by offset; no two
// free stretches touch.
struct Chunk {
  QVMemHugeBlock block; // its stretches lie from block.base on
  uint8_t* base = nullptr;
  uint64_t size = 0;
  QVWorkingMemory* owner = nullptr; // null once its working memory is gone
  uint64_t lastTaken = 0;           // the owner's lending epoch at the latest take
  uint64_t madeAt = 0;              // the place in its lending of the take it was made for
  uint64_t madeFor = 0;             // the bytes of that take
  Clock::duration lastUsed{};       // the lent time (below) when it was made, or at the end of a
                                    // lending that took from it
  std::vector<Stretch> free;
  std::vector<Stretch> out;
};

// Every chunk of every working memory, and the lock of all of them: takes and give-backs are a
// few hundred a frame at most, and a give-back must find its chunk whichever memory it belongs to
// (every block the allocator frees is looked for here while any chunk exists).
std::mutex gLock;
std::vector<Chunk*> gChunks;
// The size of gChunks, read without the lock: memory freed while no chunk exists is no stretch.
std::atomic<size_t> gChunkCount{0};

// Where each memory's takes went, by size, in the order they came: those of the latest lending
// that took anything (last) and of the one under way (now). Guarded by gLock.
struct Placements {
  std::unordered_map<uint64_t, std::vector<uint8_t*>> last, now;
};
std::unordered_map<const QVWorkingMemory*, Placements> gPlacements;

// The lent time of the keeping rule (WorkingMemory.h). Guarded by gLock.
struct LentTime {
  int lendings = 0;          // under way now
  Clock::time_point since{}; // the start of the latest stretch of time with one under way
  Clock::duration before{};  // the lent time before that stretch
  Clock::duration Now(Clock::time_point now) const {
    return lendings > 0 && now > since ? before + (now - since) : before;
  }
};
LentTime gLentTime;

thread_local QVLendWorkingMemory* tLender = nullptr;
thread_local QVWorkingMemory* tLent = nullptr;
thread_local uint64_t tLentFrom = 0;

uint64_t RoundUp(uint64_t value, uint64_t granule) {
  if (value > kQVMemMaxAlloc) PLThrow(kPLErrMemory);
  return (value + granule - 1) / granule * granule;
}

Chunk* ChunkHolding(const void* pointer) {
  const auto* p = static_cast<const uint8_t*>(pointer);
  for (Chunk* c : gChunks)
    if (p >= c->base && p < c->base + c->size) return c;
  return nullptr;
}

// Takes the bytes at offset of the chunk out of its free stretch at index, the lock held.
uint8_t* Carve(Chunk* c, size_t index, uint64_t offset, uint64_t bytes, uint64_t epoch) {
  c->out.reserve(c->out.size() + 1); // before anything changes
  c->free.reserve(c->free.size() + 1);
  const Stretch s = c->free[index];
  const Stretch taken{offset, bytes};
  const Stretch before{s.offset, offset - s.offset};
  const Stretch after{offset + bytes, s.offset + s.size - offset - bytes};
  auto at = c->free.erase(c->free.begin() + static_cast<std::ptrdiff_t>(index));
  if (after.size) at = c->free.insert(at, after);
  if (before.size) c->free.insert(at, before);
  c->out.insert(
      std::upper_bound(c->out.begin(), c->out.end(), taken,
                       [](const Stretch& x, const Stretch& y) { return x.offset < y.offset; }),
      taken);
  c->lastTaken = epoch;
  return c->base + offset;
}

// Takes bytes at where, a place the owner's last lending gave a take of this size, when it is
// free now; null otherwise.
uint8_t* TakeAt(const QVWorkingMemory* owner, uint8_t* where, uint64_t bytes, uint64_t epoch) {
  Chunk* c = ChunkHolding(where);
  if (!c || c->owner != owner) return nullptr;
  const uint64_t offset = static_cast<uint64_t>(where - c->base);
  auto next = std::upper_bound(c->free.begin(), c->free.end(), offset,
                               [](uint64_t o, const Stretch& f) { return o < f.offset; });
  if (next == c->free.begin()) return nullptr;
  const size_t index = static_cast<size_t>(next - c->free.begin()) - 1;
  const Stretch& f = c->free[index];
  if (offset + bytes > f.offset + f.size) return nullptr;
  return Carve(c, index, offset, bytes, epoch);
}

// Takes bytes from the best free stretch of the owner's chunks; null when none holds them. The
// take at place `take` of its lending looks first among the chunks made for a take no later in a
// lending: a chunk that the last frame made late for a large request would otherwise draw a
// smaller request that comes before it, which the older chunks held the time before, and the
// large one would need another chunk. So a frame that asks for what the last one asked, in its
// order, finds every stretch where the last one found it. Among the later chunks, one with
// nothing out that was made for a request more than twice this one's size is left alone: its
// request is still to come (a frame whose requests moved by one, as where an object kept from
// the last frame is not made again, or one whose sizes follow the picture), and a small request
// costs a small chunk of its own, a large one a large chunk.
uint8_t* TakeFromChunks(const QVWorkingMemory* owner, uint64_t bytes, uint64_t epoch,
                        uint64_t take) {
  Chunk* best = nullptr;
  size_t bestIndex = 0;
  for (const bool madeBefore : {true, false}) {
    for (Chunk* c : gChunks) {
      if (c->owner != owner || (madeBefore && c->madeAt > take)) continue;
      if (!madeBefore && c->out.empty() && c->madeFor / 2 > bytes) continue;
      for (size_t i = 0; i < c->free.size(); ++i)
        if (c->free[i].size >= bytes && (!best || c->free[i].size < best->free[bestIndex].size)) {
          best = c;
          bestIndex = i;
        }
    }
    if (best) break;
  }
  if (!best) return nullptr;
  return Carve(best, bestIndex, best->free[bestIndex].offset, bytes, epoch);
}

void Touch(uint8_t* base, uint64_t begin, uint64_t end) noexcept {
  constexpr uint64_t kPage = 4096;
  volatile uint8_t* p = base;
  for (uint64_t offset = begin; offset < end; offset += kPage) p[offset] = 0;
}

// Brings a new chunk's pages in at once. A later frame may place its blocks otherwise than the
// one the chunk was made for (blocks held across frames, sizes that follow the picture), and
// would find pages there that no frame had touched yet: every render would fault some in. The
// system clears every page it brings in, which is most of what a first render pays for its
// memory: a chunk of several huge pages has them brought in on the pool's threads, as the
// render's own passes would have brought them in. On a virtual machine whose host backs memory
// only when it is first written, a huge page can cost milliseconds: even two are worth spreading.
void FaultIn(uint8_t* base, uint64_t size) noexcept {
  constexpr uint64_t kParallelBytes = 2 * kQVMemHugePage;
  if (size < kParallelBytes || size % kQVMemHugePage != 0) {
    Touch(base, 0, size);
    return;
  }
  // At most 2,048: a chunk is less than 4 GiB.
  const auto items = static_cast<int32_t>(size / kQVMemHugePage);
  try {
    ParallelForRows(ThreadCountForItems(items), items,
                    [&](int32_t, bool, int32_t first, int32_t last) {
                      Touch(base, first * kQVMemHugePage, (uint64_t(last) + 1) * kQVMemHugePage);
                    });
  } catch (...) {
    // No pool to run on: the pages come in here (again, where some did).
    Touch(base, 0, size);
  }
}

void FreeChunk(Chunk* chunk) noexcept {
  UnpoisonMemory(chunk->base, chunk->size);
  QVMemFreeHuge(chunk->block);
  delete chunk;
}

// Frees the chunks that pass, the lock held (a purge is rare; the lock is not held long).
template <class Pass> void FreeChunks(Pass pass) noexcept {
  for (auto it = gChunks.begin(); it != gChunks.end();) {
    if (pass(**it)) {
      FreeChunk(*it);
      it = gChunks.erase(it);
    } else {
      ++it;
    }
  }
  gChunkCount.store(gChunks.size(), std::memory_order_relaxed);
}

// Frees the owner's chunks that the keeping rule (WorkingMemory.h) lets go at lent time lent,
// the lock held.
void FreeChunksKeptTooLong(const QVWorkingMemory* owner, Clock::duration lent) noexcept {
  FreeChunks([&](const Chunk& c) {
    return c.owner == owner && c.out.empty() && c.lastUsed <= lent - kQVWorkingMemoryKeep;
  });
}

} // namespace

QVWorkingMemory::QVWorkingMemory() = default;

QVWorkingMemory::~QVWorkingMemory() {
  std::lock_guard<std::mutex> lock(gLock);
  gPlacements.erase(this);
  FreeChunks([this](const Chunk& c) { return c.owner == this && c.out.empty(); });
  for (Chunk* c : gChunks)
    if (c->owner == this) c->owner = nullptr;
}

namespace {

// A chunk of its own for bytes, its first taken bytes out (none for a reservation), made for the
// take at place take of the owner's lending, its pages brought in, then listed. Its base.
uint8_t* MakeChunk(QVWorkingMemory* owner, uint64_t bytes, uint64_t taken, uint64_t epoch,
                   uint64_t take) {
  auto chunk = std::make_unique<Chunk>();
  chunk->size = QVMemHugeSize(bytes);
  chunk->owner = owner;
  chunk->lastTaken = epoch;
  chunk->madeAt = take;
  chunk->madeFor = bytes;
  if (taken) chunk->out.push_back({0, bytes});
  if (taken < chunk->size) chunk->free.push_back({taken, chunk->size - taken});
  chunk->block = QVMemAllocHuge(chunk->size);
  chunk->base = chunk->block.base;
  FaultIn(chunk->base, chunk->size);
  // The taker unpoisons what it asked for; the rest, its tail too, stays poisoned.
  PoisonMemory(chunk->base, chunk->size);
  const Clock::time_point now = QVWorkingMemoryNow();
  try {
    std::lock_guard<std::mutex> lock(gLock);
    chunk->lastUsed = gLentTime.Now(now);
    if (taken) gPlacements[owner].now[bytes].push_back(chunk->base);
    gChunks.push_back(chunk.get());
    gChunkCount.store(gChunks.size(), std::memory_order_relaxed);
  } catch (...) {
    FreeChunk(chunk.release());
    throw;
  }
  return chunk.release()->base;
}

} // namespace

void QVWorkingMemory::Reserve(uint64_t size) {
  const uint64_t bytes = QVWorkingStretchBytes(size);
  try {
    uint64_t epoch = 0, take = 0;
    {
      std::lock_guard<std::mutex> lock(gLock);
      for (const Chunk* c : gChunks)
        if (c->owner == this)
          for (const Stretch& f : c->free)
            if (f.size >= bytes) return;
      epoch = epoch_;
      take = takes_;
    }
    MakeChunk(this, bytes, 0, epoch, take);
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
}

void* QVWorkingMemory::Take(uint64_t size) {
  const uint64_t bytes = QVWorkingStretchBytes(size);
  try {
    uint64_t epoch = 0, take = 0;
    {
      std::lock_guard<std::mutex> lock(gLock);
      epoch = epoch_;
      take = takes_++;
      // The place the same take of the last lending had (the k-th of this size), where it is
      // free, else the best stretch.
      Placements& placed = gPlacements[this];
      std::vector<uint8_t*>& now = placed.now[bytes];
      now.reserve(now.size() + 1);
      uint8_t* p = nullptr;
      if (const auto last = placed.last.find(bytes);
          last != placed.last.end() && now.size() < last->second.size())
        p = TakeAt(this, last->second[now.size()], bytes, epoch);
      if (!p) p = TakeFromChunks(this, bytes, epoch, take);
      if (p) {
        now.push_back(p);
        UnpoisonMemory(p, size);
        return p;
      }
    }
    // No free stretch holds it: a chunk of its own size in whole huge pages, whose rest and, once
    // it is given back, all of it later requests share.
    uint8_t* base = MakeChunk(this, bytes, bytes, epoch, take);
    UnpoisonMemory(base, size);
    return base;
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
}

bool QVWorkingMemory::GiveBack(void* pointer) noexcept {
  if (!pointer || gChunkCount.load(std::memory_order_relaxed) == 0) return false;
  Chunk* orphan = nullptr;
  {
    std::lock_guard<std::mutex> lock(gLock);
    Chunk* c = ChunkHolding(pointer);
    if (!c) return false;
    const uint64_t offset = static_cast<uint64_t>(static_cast<uint8_t*>(pointer) - c->base);
    auto out = std::lower_bound(c->out.begin(), c->out.end(), offset,
                                [](const Stretch& s, uint64_t o) { return s.offset < o; });
    if (out == c->out.end() || out->offset != offset) return false;
    Stretch s = *out;
    c->out.erase(out);
    PoisonMemory(c->base + s.offset, s.size);
    // Into the free list at its place, joined with the free stretches it touches.
    auto next = std::lower_bound(c->free.begin(), c->free.end(), s.offset,
                                 [](const Stretch& f, uint64_t o) { return f.offset < o; });
    if (next != c->free.end() && s.offset + s.size == next->offset) {
      s.size += next->size;
      next = c->free.erase(next);
    }
    if (next != c->free.begin()) {
      auto previous = next - 1;
      if (previous->offset + previous->size == s.offset) {
        previous->size += s.size;
        s.size = 0;
      }
    }
    // The vectors only shrink until here; an insertion that cannot grow one drops the stretch,
    // which the chunk then never hands out again.
    if (s.size != 0) {
      try {
        c->free.insert(next, s);
      } catch (...) {
      }
    }
    if (!c->owner && c->out.empty()) {
      orphan = c;
      gChunks.erase(std::find(gChunks.begin(), gChunks.end(), c));
      gChunkCount.store(gChunks.size(), std::memory_order_relaxed);
    }
  }
  if (orphan) FreeChunk(orphan);
  return true;
}

bool QVWorkingMemory::FreeChunksUnusedFor(Clock::time_point now) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  FreeChunksKeptTooLong(this, gLentTime.Now(now));
  return std::none_of(gChunks.begin(), gChunks.end(),
                      [this](const Chunk* c) { return c->owner == this; });
}

void QVWorkingMemory::Purge() noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  FreeChunks([this](const Chunk& c) { return c.owner == this && c.out.empty(); });
}

size_t QVWorkingMemory::Chunks() const {
  std::lock_guard<std::mutex> lock(gLock);
  return static_cast<size_t>(
      std::count_if(gChunks.begin(), gChunks.end(), [this](Chunk* c) { return c->owner == this; }));
}

uint64_t QVWorkingMemory::HeldBytes() const {
  std::lock_guard<std::mutex> lock(gLock);
  uint64_t total = 0;
  for (const Chunk* c : gChunks)
    if (c->owner == this) total += c->size;
  return total;
}

uint64_t QVWorkingMemory::BytesOut() const {
  std::lock_guard<std::mutex> lock(gLock);
  uint64_t total = 0;
  for (const Chunk* c : gChunks)
    if (c->owner == this)
      for (const Stretch& s : c->out) total += s.size;
  return total;
}

uint64_t QVWorkingMemory::BeginLending() {
  const Clock::time_point now = QVWorkingMemoryNow();
  std::lock_guard<std::mutex> lock(gLock);
  if (gLentTime.lendings++ == 0) gLentTime.since = now;
  takes_ = 0;
  // A lending that took nothing (a copy) leaves the last frame's places as they were.
  Placements& placed = gPlacements[this];
  if (!placed.now.empty()) {
    placed.last = std::move(placed.now);
    placed.now.clear();
  }
  return ++epoch_;
}

void QVWorkingMemory::EndLending(uint64_t epoch) noexcept {
  const Clock::time_point now = QVWorkingMemoryNow();
  std::lock_guard<std::mutex> lock(gLock);
  const Clock::duration lent = gLentTime.Now(now);
  if (--gLentTime.lendings == 0) gLentTime.before = lent;
  for (Chunk* c : gChunks)
    if (c->owner == this && c->lastTaken == epoch) c->lastUsed = lent;
  FreeChunksKeptTooLong(this, lent);
}

QVLendWorkingMemory::QVLendWorkingMemory(QVWorkingMemory* memory, uint64_t minBytes)
    : memory_(memory), minBytes_(minBytes), outer_(tLender) {
  // A lending within one of the same memory on this thread is part of it: the outer one's end
  // decides what the memory keeps.
  bool nested = false;
  for (const QVLendWorkingMemory* l = outer_; l && !nested; l = l->outer_)
    nested = l->memory_ == memory;
  if (memory && !nested) {
    epoch_ = memory->BeginLending();
    began_ = true;
  }
  tLender = this;
  tLent = memory;
  tLentFrom = minBytes;
}

QVLendWorkingMemory::~QVLendWorkingMemory() {
  tLender = outer_;
  tLent = outer_ ? outer_->memory_ : nullptr;
  tLentFrom = outer_ ? outer_->minBytes_ : 0;
  if (began_) memory_->EndLending(epoch_);
}

QVWorkingMemory* QVLentWorkingMemory(uint64_t size) noexcept {
  return tLent && size >= tLentFrom ? tLent : nullptr;
}

QVWorkingMemory* QVLentWorkingMemory() noexcept { return tLent; }

void QVSetWorkingMemoryClock(QVWorkingMemoryClock clock) noexcept {
  gClock.store(clock, std::memory_order_relaxed);
}

Clock::time_point QVWorkingMemoryNow() noexcept {
  const QVWorkingMemoryClock clock = gClock.load(std::memory_order_relaxed);
  return clock ? clock() : Clock::now();
}

// ---- The memories renders share ------------------------------------------------------------

namespace {

struct SharedMemory {
  QVWorkingMemory* memory;
  bool idle;
  Clock::time_point since; // given back then
};

// Guards the list; taken before the chunks' lock, never after it.
std::mutex gSharedLock;
std::vector<SharedMemory> gShared;

thread_local QVWorkingMemory* tRenderMemory = nullptr;

} // namespace

// The trim of the shared memories that QVRenderWorkingMemory (WorkingMemory.h) describes,
// gSharedLock held.
void QVRenderWorkingMemory::TrimShared(Clock::time_point now) noexcept {
  const SharedMemory* latest = nullptr;
  for (const SharedMemory& s : gShared)
    if (s.idle && (!latest || s.since >= latest->since)) latest = &s;
  const QVWorkingMemory* kept = latest ? latest->memory : nullptr;
  for (auto it = gShared.begin(); it != gShared.end();) {
    const bool added = it->memory != kept && now - it->since >= kQVWorkingMemoryKeep;
    if (it->idle && (added || it->memory->FreeChunksUnusedFor(now))) {
      delete it->memory;
      it = gShared.erase(it);
    } else {
      ++it;
    }
  }
}

QVRenderWorkingMemory::QVRenderWorkingMemory() noexcept {
  if (tRenderMemory) {
    memory_ = tRenderMemory;
  } else {
    try {
      const Clock::time_point now = QVWorkingMemoryNow();
      std::lock_guard<std::mutex> lock(gSharedLock);
      TrimShared(now);
      SharedMemory* last = nullptr;
      for (SharedMemory& s : gShared)
        if (s.idle && (!last || s.since >= last->since)) last = &s;
      if (!last) {
        gShared.reserve(gShared.size() + 1);
        gShared.push_back({new QVWorkingMemory, true, now});
        last = &gShared.back();
      }
      last->idle = false;
      memory_ = last->memory;
      borrowed_ = true;
    } catch (...) {
      // No memory to borrow: the render's blocks come from the allocator.
      return;
    }
    tRenderMemory = memory_;
  }
  lend_.emplace(memory_);
}

QVRenderWorkingMemory::~QVRenderWorkingMemory() {
  lend_.reset();
  if (!borrowed_) return;
  tRenderMemory = nullptr;
  const Clock::time_point now = QVWorkingMemoryNow();
  std::lock_guard<std::mutex> lock(gSharedLock);
  for (SharedMemory& s : gShared)
    if (s.memory == memory_) {
      s.idle = true;
      s.since = now;
    }
  TrimShared(now);
}

size_t QVRenderWorkingMemory::Memories() {
  std::lock_guard<std::mutex> lock(gSharedLock);
  return gShared.size();
}

uint64_t QVRenderWorkingMemory::HeldBytes() {
  std::lock_guard<std::mutex> lock(gSharedLock);
  uint64_t total = 0;
  for (const SharedMemory& s : gShared) total += s.memory->HeldBytes();
  return total;
}

void QVWorkingMemory::PurgeAll() noexcept {
  std::lock_guard<std::mutex> shared(gSharedLock);
  {
    std::lock_guard<std::mutex> lock(gLock);
    FreeChunks([](const Chunk& c) { return c.out.empty(); });
  }
  for (auto it = gShared.begin(); it != gShared.end();) {
    if (it->idle) {
      delete it->memory;
      it = gShared.erase(it);
    } else {
      ++it;
    }
  }
}

uint64_t QVWorkingStretchBytes(uint64_t size) {
  return RoundUp(std::max<uint64_t>(size, 1) + kPoisonedTailBytes, kStretchAlignment);
}

uint64_t QVVaryingBlockSize(uint64_t size) noexcept {
  if (size <= 16 || size > (uint64_t(1) << 62)) return size;
  // Between a power of two and the next, eight steps of a sixteenth of the larger.
  const uint64_t step = std::bit_ceil(size) >> 4;
  return (size + step - 1) / step * step;
}

QVWorkingBlock::QVWorkingBlock(uint64_t size) {
  if (QVWorkingMemory* lent = QVLentWorkingMemory(size)) {
    p_ = lent->Take(size);
    working_ = true;
  } else {
    p_ = QVMemAlloc(size);
  }
}

void QVWorkingBlock::Free() noexcept {
  if (working_)
    QVWorkingMemory::GiveBack(p_);
  else
    QVMemFree(p_);
  p_ = nullptr;
  working_ = false;
}
