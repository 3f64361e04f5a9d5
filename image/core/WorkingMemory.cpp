#include "WorkingMemory.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "MemoryPoison.h"
#include "PLErr.h"

namespace {

constexpr uint64_t kStretchAlignment = 64;
constexpr uint64_t kChunkGranule = 4096;

struct Stretch {
  uint64_t offset, size;
};

// One block from the allocator, cut into stretches. free and out are sorted by offset; no two
// free stretches touch.
struct Chunk {
  uint8_t* base = nullptr;
  uint64_t size = 0;
  QVWorkingMemory* owner = nullptr; // null once its working memory is gone
  uint64_t lastTaken = 0;           // the owner's lending epoch at the latest take
  uint64_t madeAt = 0;              // the place in its lending of the take it was made for
  std::vector<Stretch> free;
  std::vector<Stretch> out;
};

// Every chunk of every working memory, and the lock of all of them: takes and give-backs are a
// few dozen a frame, and a give-back must find its chunk whichever memory it belongs to.
std::mutex gLock;
std::vector<Chunk*> gChunks;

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

// Takes bytes from the best free stretch of the owner's chunks; null when none holds them. The
// take at place `take` of its lending looks first among the chunks made for a take no later in a
// lending: a chunk that the last frame made late for a large request would otherwise draw a
// smaller request that comes before it, which the older chunks held the time before, and the
// large one would need another chunk. So a frame that asks for what the last one asked, in its
// order, finds every stretch where the last one found it.
uint8_t* TakeFromChunks(const QVWorkingMemory* owner, uint64_t bytes, uint64_t epoch,
                        uint64_t take) {
  Chunk* best = nullptr;
  size_t bestIndex = 0;
  for (const bool madeBefore : {true, false}) {
    for (Chunk* c : gChunks) {
      if (c->owner != owner || (madeBefore && c->madeAt > take)) continue;
      for (size_t i = 0; i < c->free.size(); ++i)
        if (c->free[i].size >= bytes && (!best || c->free[i].size < best->free[bestIndex].size)) {
          best = c;
          bestIndex = i;
        }
    }
    if (best) break;
  }
  if (!best) return nullptr;
  best->out.reserve(best->out.size() + 1); // before anything changes
  Stretch& s = best->free[bestIndex];
  const Stretch taken{s.offset, bytes};
  if (s.size == bytes) {
    best->free.erase(best->free.begin() + static_cast<std::ptrdiff_t>(bestIndex));
  } else {
    s.offset += bytes;
    s.size -= bytes;
  }
  best->out.insert(std::upper_bound(best->out.begin(), best->out.end(), taken,
                                    [](const Stretch& a, const Stretch& b) {
                                      return a.offset < b.offset;
                                    }),
                   taken);
  best->lastTaken = epoch;
  return best->base + taken.offset;
}

void FreeChunk(Chunk* chunk) noexcept {
  UnpoisonMemory(chunk->base, chunk->size);
  QVMemFree(chunk->base);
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
}

} // namespace

QVWorkingMemory::QVWorkingMemory() = default;

QVWorkingMemory::~QVWorkingMemory() {
  std::lock_guard<std::mutex> lock(gLock);
  FreeChunks([this](const Chunk& c) { return c.owner == this && c.out.empty(); });
  for (Chunk* c : gChunks)
    if (c->owner == this) c->owner = nullptr;
}

void* QVWorkingMemory::Take(uint64_t size) {
  const uint64_t bytes = RoundUp(std::max<uint64_t>(size, 1) + kPoisonedTailBytes,
                                 kStretchAlignment);
  try {
    uint64_t epoch = 0, take = 0;
    {
      std::lock_guard<std::mutex> lock(gLock);
      epoch = epoch_;
      take = takes_++;
      if (uint8_t* p = TakeFromChunks(this, bytes, epoch, take)) {
        UnpoisonMemory(p, size);
        return p;
      }
    }
    // No free stretch holds it: a chunk of its own size, which later requests share once it is
    // given back.
    auto chunk = std::make_unique<Chunk>();
    chunk->size = RoundUp(bytes, kChunkGranule);
    chunk->owner = this;
    chunk->lastTaken = epoch;
    chunk->madeAt = take;
    chunk->out.push_back({0, bytes});
    if (bytes < chunk->size) chunk->free.push_back({bytes, chunk->size - bytes});
    chunk->base = static_cast<uint8_t*>(QVMemAlloc(chunk->size));
    PoisonMemory(chunk->base + size, chunk->size - size);
    try {
      std::lock_guard<std::mutex> lock(gLock);
      gChunks.push_back(chunk.get());
    } catch (...) {
      FreeChunk(chunk.release());
      throw;
    }
    return chunk.release()->base;
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
}

bool QVWorkingMemory::GiveBack(void* pointer) noexcept {
  if (!pointer) return false;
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
    }
  }
  if (orphan) FreeChunk(orphan);
  return true;
}

void QVWorkingMemory::FreeChunksIf(bool untouchedSince, uint64_t epoch) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  FreeChunks([&](const Chunk& c) {
    return c.owner == this && c.out.empty() && (!untouchedSince || c.lastTaken < epoch);
  });
}

void QVWorkingMemory::Purge() noexcept { FreeChunksIf(false, 0); }

void QVWorkingMemory::PurgeAll() noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  FreeChunks([](const Chunk& c) { return c.out.empty(); });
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
  std::lock_guard<std::mutex> lock(gLock);
  takes_ = 0;
  return ++epoch_;
}

void QVWorkingMemory::EndLending(uint64_t epoch) noexcept { FreeChunksIf(true, epoch); }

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
