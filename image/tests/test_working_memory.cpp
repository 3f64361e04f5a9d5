// Working memory lent to the operations a thread runs: images, scratch blocks and blocks asked of
// the allocator of its size take their memory from it and give it back, later requests reuse and
// share it (each where the same request of the last frame was), and what it holds goes back to
// the allocator when no lending took from it for the keeping time, on purge, and with the memory.
// Renders share the memories: in turn one, at once one each.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "image/ImageAPI.h"
#include "image/core/MemoryPoison.h"
#include "image/core/PLImage.h"
#include "image/core/QVMem.h"
#include "image/core/WorkingMemory.h"
#include "image/statistics/HistogramEnds.h"

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// Counts the blocks and bytes the allocator hands out while installed.
struct CountingAllocator {
  static inline std::atomic<int64_t> calls{0}, live{0}, largeCalls{0};
  static inline std::atomic<uint32_t> lastSize{0};
  static void* Allocate(void*, uint32_t size) {
    ++calls;
    ++live;
    lastSize = size;
    if (size >= kQVWorkingMemoryMinBytes) ++largeCalls;
    return std::malloc(size ? size : 1);
  }
  static void Free(void*, void* pointer) {
    --live;
    std::free(pointer);
  }
  CountingAllocator() {
    QVMemSetHooks(nullptr, &Allocate, &Free);
    calls = live = largeCalls = 0;
  }
  ~CountingAllocator() { QVMemSetHooks(nullptr, nullptr, nullptr); }
};

// A float RGBA image of so many pixels a side: 1 MiB of pixels at 256 x 256.
std::unique_ptr<PLImage> FloatImage(int64_t side) {
  return std::make_unique<PLImage>(side, side, 4, kPLPixelFloat, 0);
}

// The bytes out, each stretch rounded up to a granule of 64 bytes (and a guard where a sanitizer
// watches), within a page of what was asked for.
void ExpectOut(const QVWorkingMemory& memory, uint64_t asked) {
  EXPECT_GE(memory.BytesOut(), asked);
  EXPECT_LT(memory.BytesOut(), asked + 4096);
}

// Every image a lent thread makes of the lent size takes its pixels from the working memory,
// smaller ones from the allocator; the same images made again, in another order and with images
// whose lives do not overlap sharing memory, allocate nothing, and the pixels of a new image are
// what the memory last held (a user writes what it reads).
TEST(WorkingMemory, ImagesOfALendingReuseItsChunks) {
  CountingAllocator counting;
  QVWorkingMemory memory;
  uint8_t* first = nullptr;
  {
    const QVLendWorkingMemory lend(&memory);
    auto a = FloatImage(256);
    auto small = FloatImage(30);
    EXPECT_EQ(a->ownsPixels, kPLPixelsWorking);
    EXPECT_EQ(small->ownsPixels, kPLPixelsOwned);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a->pixels) % 64, 0u);
    first = a->pixels;
    a->pixels[0] = 7;
    auto b = FloatImage(512);
    EXPECT_EQ(b->ownsPixels, kPLPixelsWorking);
    ExpectOut(memory, 5 * kMiB);
  }
  EXPECT_EQ(memory.Chunks(), 2u);
  EXPECT_EQ(memory.BytesOut(), 0u);
  const int64_t largeCalls = counting.largeCalls;
  {
    const QVLendWorkingMemory lend(&memory);
    // The smaller one first: the best fit is still its own chunk.
    auto a = FloatImage(256);
    EXPECT_EQ(a->pixels, first);
    EXPECT_EQ(a->pixels[0], 7);
    auto b = FloatImage(512);
    a.reset();
    b.reset();
    // Two small ones at once: the second in a part of the large chunk, which joins up again
    // once both are back and serves the large one.
    auto c = FloatImage(256), d = FloatImage(256);
    EXPECT_EQ(c->pixels, first);
    EXPECT_NE(d->pixels, first);
    c.reset();
    d.reset();
    EXPECT_EQ(FloatImage(512)->ownsPixels, kPLPixelsWorking);
  }
  EXPECT_EQ(counting.largeCalls, largeCalls);
  EXPECT_EQ(memory.Chunks(), 2u);
  memory.Purge();
  EXPECT_EQ(memory.Chunks(), 0u);
  EXPECT_EQ(memory.HeldBytes(), 0u);
}

// A frame that asks for what the last one asked, in the same order, finds every block where the
// last one found it and allocates nothing: a chunk made late in a frame for a large request does
// not draw a smaller request of the next frame away from where it was, which would leave the
// large one without room. Frames of blocks of 1 to 8 MiB, some held across later requests.
TEST(WorkingMemory, AFrameAskingAgainFindsEveryBlockWhereItWas) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    CountingAllocator counting;
    QVWorkingMemory memory;
    uint32_t state = seed;
    auto next = [&](uint32_t n) {
      state = state * 1664525u + 1013904223u;
      return (state >> 8) % n;
    };
    // Each step takes a block (size) and gives back the blocks that step let go (held count).
    struct Step {
      uint64_t size;
      uint32_t give;
    };
    std::vector<Step> steps;
    for (int i = 0; i < 24; ++i) steps.push_back({(1 + next(8)) * kMiB, next(3)});
    auto frame = [&] {
      std::vector<void*> where;
      const QVLendWorkingMemory lend(&memory);
      std::vector<std::unique_ptr<QVWorkingBlock>> held;
      for (const Step& step : steps) {
        held.push_back(std::make_unique<QVWorkingBlock>(step.size));
        where.push_back(held.back()->get());
        for (uint32_t g = 0; g < step.give && !held.empty(); ++g) held.erase(held.begin());
      }
      return where;
    };
    const std::vector<void*> first = frame();
    const int64_t largeCalls = counting.largeCalls;
    const size_t chunks = memory.Chunks();
    EXPECT_EQ(frame(), first);
    EXPECT_EQ(counting.largeCalls, largeCalls);
    EXPECT_EQ(memory.Chunks(), chunks);
    memory.Purge();
  }
}

// The clock the working memories keep time on, set by the test: now is moved on by hand.
struct TestClock {
  static inline std::chrono::steady_clock::time_point now{};
  static std::chrono::steady_clock::time_point Now() { return now; }
  TestClock() { QVSetWorkingMemoryClock(&Now); }
  ~TestClock() { QVSetWorkingMemoryClock(nullptr); }
  static void Pass(std::chrono::milliseconds time) { now += time; }
};

// A frame that asks for what the last one asked but the blocks held from the last frame (objects
// kept between frames, made first) finds every other block where the last frame had it and
// allocates nothing, though each take comes earlier in the frame than the last frame's did: it
// takes the place the same take of its size had (here a small block in the chunk of a larger one
// given back before it).
TEST(WorkingMemory, AFrameWithoutTheBlocksKeptFromTheLastFindsTheOthersWhereTheyWere) {
  CountingAllocator counting;
  QVWorkingMemory memory;
  std::vector<std::unique_ptr<QVWorkingBlock>> kept;
  auto frame = [&] {
    const QVLendWorkingMemory lend(&memory);
    while (kept.size() < 3) kept.push_back(std::make_unique<QVWorkingBlock>(100 * 1024));
    void* large = QVWorkingBlock(3 * kMiB / 2).get();
    void* small = QVWorkingBlock(384 * 1024).get();
    return std::pair{large, small};
  };
  const auto first = frame();
  const int64_t largeCalls = counting.largeCalls;
  EXPECT_EQ(frame(), first);
  EXPECT_EQ(frame(), first);
  EXPECT_EQ(counting.largeCalls, largeCalls);
  kept.clear();
  memory.Purge();
}

// A frame whose requests moved by one (a block kept from the last frame is not asked for again)
// and one of whose small blocks grew a little: the grown block takes a small chunk of its own,
// not the one the large block of the frame was made for, which the large block then finds.
TEST(WorkingMemory, AGrownSmallBlockLeavesALaterLargeBlocksChunkAlone) {
  QVWorkingMemory memory;
  auto frame = [&](std::vector<std::unique_ptr<QVWorkingBlock>>& kept, uint64_t small,
                   uint64_t grown) {
    const QVLendWorkingMemory lend(&memory);
    if (kept.empty()) kept.push_back(std::make_unique<QVWorkingBlock>(3 * kMiB));
    for (int i = 0; i < 4; ++i) QVWorkingBlock block(small);
    QVWorkingBlock middle(grown);
    return QVWorkingBlock(4 * kMiB + kMiB / 2).get();
  };
  std::vector<std::unique_ptr<QVWorkingBlock>> kept;
  void* large = frame(kept, 40000, 160000);
  const uint64_t held = memory.HeldBytes();
  EXPECT_EQ(frame(kept, 45000, 180000), large);
  EXPECT_EQ(frame(kept, 40000, 160000), large);
  // The grown blocks' own chunks, small ones.
  EXPECT_LT(memory.HeldBytes(), held + kMiB);
  kept.clear();
  memory.Purge();
}

// A large block that comes after a step whose smaller blocks all go first (as a view comes after
// the flow that aligns it): with its place reserved before the step, the smaller blocks take
// theirs within it and leave it whole for the large one, one chunk in all; without, each small
// block and the large one take a chunk of their own. The next frame, reserving again, finds
// every block where the last one had it and allocates nothing.
TEST(WorkingMemory, AReservedPlaceServesALargeBlockAfterTheSmallerOnesBeforeIt) {
  for (const bool reserve : {false, true}) {
    SCOPED_TRACE(reserve);
    CountingAllocator counting;
    QVWorkingMemory memory;
    constexpr uint64_t kLarge = 15 * kMiB / 2, kSmall = 5 * kMiB / 2;
    auto frame = [&] {
      const QVLendWorkingMemory lend(&memory);
      if (reserve) memory.Reserve(kLarge);
      EXPECT_EQ(memory.BytesOut(), 0u);
      std::vector<void*> where;
      {
        std::vector<std::unique_ptr<QVWorkingBlock>> step;
        for (int i = 0; i < 3; ++i) {
          step.push_back(std::make_unique<QVWorkingBlock>(kSmall));
          where.push_back(step.back()->get());
        }
      }
      where.push_back(QVWorkingBlock(kLarge).get());
      return where;
    };
    const std::vector<void*> first = frame();
    EXPECT_EQ(memory.Chunks(), reserve ? 1u : 4u);
    if (reserve) {
      EXPECT_EQ(first[3], first[0]);
    }
    const int64_t largeCalls = counting.largeCalls;
    EXPECT_EQ(frame(), first);
    EXPECT_EQ(counting.largeCalls, largeCalls);
    memory.Purge();
  }
}

// A lending ends by giving back the chunks that no lending took from within the keeping time and
// that have nothing out; a chunk still out stays; a nested lending of the same memory is part of
// the outer one; a null lender lends nothing within. The keeping time counts the time some memory
// is lent: a pause between lendings, however long, ages nothing.
TEST(WorkingMemory, WhatNoLendingTookFromForTheKeepingTimeGoesBack) {
  CountingAllocator counting;
  TestClock clock;
  QVWorkingMemory memory;
  std::unique_ptr<PLImage> kept;
  {
    const QVLendWorkingMemory lend(&memory);
    auto a = FloatImage(512);
    kept = FloatImage(600); // more than the rest of a's chunk, whose rest is less than 300's
  }
  EXPECT_EQ(memory.Chunks(), 2u);
  {
    const QVLendWorkingMemory lend(&memory);
    // The inner end gives back nothing the outer lending took from.
    { const QVLendWorkingMemory inner(&memory); }
    {
      const QVLendWorkingMemory none(nullptr);
      EXPECT_EQ(FloatImage(300)->ownsPixels, kPLPixelsOwned);
      QVWorkingBlock block(2 * kMiB);
      block.as<uint8_t>()[0] = 1;
    }
    TestClock::Pass(kQVWorkingMemoryKeep);
    EXPECT_EQ(memory.Chunks(), 2u);
  }
  // The large chunk was last taken from a keeping time ago: it goes; the one still out stays.
  EXPECT_EQ(memory.Chunks(), 1u);
  {
    const QVLendWorkingMemory lend(&memory);
    EXPECT_EQ(FloatImage(300)->ownsPixels, kPLPixelsWorking);
  }
  EXPECT_EQ(memory.Chunks(), 2u);
  // A long pause, then lendings that take nothing and last a keeping time less a millisecond
  // together: all stays; one more millisecond of lending and the chunk goes.
  TestClock::Pass(100 * kQVWorkingMemoryKeep);
  {
    const QVLendWorkingMemory lend(&memory);
    TestClock::Pass(kQVWorkingMemoryKeep / 2);
  }
  TestClock::Pass(kQVWorkingMemoryKeep);
  {
    const QVLendWorkingMemory lend(&memory);
    TestClock::Pass(kQVWorkingMemoryKeep / 2 - std::chrono::milliseconds(1));
  }
  EXPECT_EQ(memory.Chunks(), 2u);
  {
    const QVLendWorkingMemory lend(&memory);
    TestClock::Pass(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(memory.Chunks(), 1u);
  kept.reset();
  EXPECT_EQ(memory.Chunks(), 1u);
  QVMemReleaseKept(); // the host's purge reaches every working memory
  EXPECT_EQ(memory.Chunks(), 0u);
  EXPECT_EQ(counting.live, 0);
}

// Pixels out when their memory goes, or given back on another thread, reach the allocator once;
// images and blocks made on a thread the memory is not lent to come from the allocator.
TEST(WorkingMemory, GivenBackOnAnyThreadAndAfterTheMemoryIsGone) {
  CountingAllocator counting;
  auto memory = std::make_unique<QVWorkingMemory>();
  std::unique_ptr<PLImage> image;
  QVWorkingBlock block;
  {
    const QVLendWorkingMemory lend(memory.get());
    image = FloatImage(256);
    block = QVWorkingBlock(3 * kMiB);
    std::unique_ptr<PLImage> other = FloatImage(256);
    std::thread([&] {
      EXPECT_EQ(FloatImage(256)->ownsPixels, kPLPixelsOwned);
      QVWorkingBlock plain(2 * kMiB);
      other.reset();
    }).join();
    ExpectOut(*memory, 4 * kMiB);
    // An image that takes over another's pixels frees them as the other would have.
    PLImage wrapper;
    ASSERT_EQ(QVSetImageData(&wrapper, image->pixels, 256, 256, 256 * 16, 0, kPLPixelFloat), 0);
    wrapper.ownsPixels = image->ownsPixels;
    image->ownsPixels = kPLPixelsForeign;
    ASSERT_EQ(QVSetImageData(image.get(), nullptr, 0, 0, 0, 0, kPLPixelFloat), 0);
    ExpectOut(*memory, 4 * kMiB);
  }
  memory.reset();
  EXPECT_GT(counting.live, 0);
  block = QVWorkingBlock();
  image.reset();
  EXPECT_EQ(counting.live, 0);
}

// Images a lending's threads make and free at once, with the memory shared by all of them.
TEST(WorkingMemory, ThreadsLendingOneMemory) {
  CountingAllocator counting;
  QVWorkingMemory memory;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const QVLendWorkingMemory lend(&memory);
      for (int i = 0; i < 20; ++i) {
        auto a = FloatImage(256 + 16 * ((t + i) % 5));
        auto b = FloatImage(300);
        a->pixels[0] = static_cast<uint8_t>(t);
        b->pixels[0] = static_cast<uint8_t>(t + 1);
        if (a->pixels[0] != t || b->pixels[0] != t + 1) ++wrong;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(memory.BytesOut(), 0u);
  memory.Purge();
  EXPECT_EQ(counting.live, 0);
}

// While a memory is lent, blocks of its size asked of the image allocator (and containers over
// it) come from the memory and go back to it when freed; smaller ones, and blocks asked where no
// memory is lent, come from the allocator.
TEST(WorkingMemory, BlocksAskedOfTheAllocatorComeFromTheLentMemory) {
  CountingAllocator counting;
  QVWorkingMemory memory;
  {
    const QVLendWorkingMemory lend(&memory);
    void* block = QVMemAlloc(kMiB);
    ExpectOut(memory, kMiB);
    const int64_t calls = counting.calls;
    void* small = QVMemAlloc(kQVWorkingMemoryMinBytes - 1);
    EXPECT_EQ(counting.calls, calls + 1);
    {
      QVMemVector<uint16_t> table(4 * 65536);
      EXPECT_GE(memory.BytesOut(), kMiB + 512 * 1024);
    }
    ExpectOut(memory, kMiB);
    QVMemFree(block);
    QVMemFree(small);
    EXPECT_EQ(memory.BytesOut(), 0u);
    // Asked again, the block is where it was.
    void* again = QVMemAlloc(kMiB);
    EXPECT_EQ(again, block);
    QVMemFree(again);
  }
  const int64_t calls = counting.calls;
  void* plain = QVMemAlloc(kMiB);
  EXPECT_EQ(counting.calls, calls + 1);
  EXPECT_EQ(memory.BytesOut(), 0u);
  QVMemFree(plain);
  memory.Purge();
  EXPECT_EQ(counting.live, 0);
}

// An allocator of fresh mappings, whose pages a first touch brings in.
struct Mapping {
  static inline std::mutex lock;
  static inline std::map<void*, size_t> sizes;
  static void* Allocate(void*, uint32_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    sizes[p] = size;
    return p;
  }
  static void Free(void*, void* pointer) {
    std::lock_guard<std::mutex> guard(lock);
    munmap(pointer, sizes[pointer]);
    sizes.erase(pointer);
  }
};

// Whether the system has huge pages to fault the mapping that holds address in with: on, and the
// mapping marked for them (or all mappings are).
bool HugePagesFor(const void* address) {
  std::FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (!smaps) return false;
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool inside = false, eligible = false;
  char line[512];
  while (std::fgets(line, sizeof line, smaps)) {
    unsigned long long start = 0, end = 0;
    int flag = 0;
    if (std::sscanf(line, "%llx-%llx ", &start, &end) == 2) // a mapping's first line
      inside = start <= at && at < end;
    else if (inside && std::sscanf(line, "THPeligible: %d", &flag) == 1)
      eligible = flag == 1;
  }
  std::fclose(smaps);
  return eligible;
}

bool SystemHasHugePages() {
  std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (!f) return false;
  char mode[128] = {};
  const bool read = std::fgets(mode, sizeof mode, f) != nullptr;
  std::fclose(f);
  return read && std::strstr(mode, "[never]") == nullptr;
}

// Chunks are whole huge pages that start on a huge page's boundary, wherever the block the
// allocator gave lies: it is asked for a huge page more. The system faults them in a huge page at
// a time where it has huge pages. A small request's chunk is a huge page too, whose rest later
// requests share.
TEST(WorkingMemory, ChunksAreWholeHugePagesOnTheirBoundary) {
  CountingAllocator counting;
  {
    QVWorkingMemory memory;
    const QVLendWorkingMemory lend(&memory);
    QVWorkingBlock large(3 * kMiB + 5);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(large.get()) % kQVMemHugePage, 0u);
    EXPECT_EQ(CountingAllocator::lastSize, 6 * kMiB);
    EXPECT_EQ(memory.HeldBytes(), 4 * kMiB);
    if (SystemHasHugePages()) {
      EXPECT_TRUE(HugePagesFor(large.get()));
    }
    QVWorkingBlock small(100 * 1024), rest(900 * 1024);
    EXPECT_EQ(memory.Chunks(), 1u);
    QVWorkingBlock more(64 * 1024);
    EXPECT_EQ(memory.Chunks(), 2u);
    EXPECT_EQ(memory.HeldBytes(), 6 * kMiB);
  }
  EXPECT_EQ(counting.live, 0);
  // Whole huge pages, and whole 4 KiB pages where the room for the boundary would not fit in
  // one allocation.
  constexpr uint64_t kGiB4 = uint64_t(1) << 32;
  for (auto [size, held] : {std::pair<uint64_t, uint64_t>{1, 2 * kMiB},
                            {2 * kMiB, 2 * kMiB},
                            {2 * kMiB + 1, 4 * kMiB},
                            {kGiB4 - 4 * kMiB, kGiB4 - 4 * kMiB},
                            {kGiB4 - 4 * kMiB + 1, kGiB4 - 4 * kMiB + 4096},
                            {kQVMemMaxAlloc - 4095, kGiB4 - 4096}})
    EXPECT_EQ(QVMemHugeSize(size), held) << size;
  for (uint64_t size : {kQVMemMaxAlloc, kQVMemMaxAlloc + 1}) {
    try {
      QVMemHugeSize(size);
      ADD_FAILURE() << size;
    } catch (PLErr e) {
      EXPECT_EQ(e, kPLErrMemory);
    }
  }
}

// A chunk's pages are in memory once it is made, before any of its stretches is written: a later
// frame that places its blocks otherwise finds no page it has to fault in.
TEST(WorkingMemory, ANewChunksPagesAreInMemoryAtOnce) {
  QVMemSetHooks(nullptr, &Mapping::Allocate, &Mapping::Free);
  {
    QVWorkingMemory memory;
    const QVLendWorkingMemory lend(&memory);
    const size_t bytes = 8 * kMiB;
    QVWorkingBlock block(bytes);
    std::vector<unsigned char> resident(bytes / 4096);
    ASSERT_EQ(mincore(block.get(), bytes, resident.data()), 0);
    size_t in = 0;
    for (unsigned char r : resident) in += r & 1;
    EXPECT_EQ(in, resident.size());
  }
  QVMemSetHooks(nullptr, nullptr, nullptr);
  EXPECT_TRUE(Mapping::sizes.empty());
}

// The scratch the ends of an L*a*b* histogram match are measured in comes from the render's
// working memory and goes back with the render: nothing of the lending stays out, so what the
// memory holds goes back once no render took from it for the keeping time.
TEST(WorkingMemory, TheHistogramEndsKeepNothingOutOfALending) {
  CountingAllocator counting; // a change of hooks also frees what the library kept
  TestClock clock;
  QVWorkingMemory memory;
  constexpr int64_t kSide = 512;
  auto source = FloatImage(kSide), reference = FloatImage(kSide);
  for (int64_t y = 0; y < kSide; ++y) {
    auto* s = reinterpret_cast<float*>(source->PixelAddress(0, y));
    auto* r = reinterpret_cast<float*>(reference->PixelAddress(0, y));
    for (int64_t x = 0; x < kSide; ++x)
      for (int c = 0; c < 4; ++c) {
        const float v = c == 3 ? 1.0f : static_cast<float>((x * 7 + y * 13 + c * 5) % 101) / 100;
        s[4 * x + c] = v;
        r[4 * x + c] = 0.5f * v + 0.25f;
      }
  }
  {
    const QVLendWorkingMemory lend(&memory);
    auto out = FloatImage(kSide);
    ASSERT_EQ(QVCopy(out.get(), source.get()), 0);
    const uint64_t before = memory.BytesOut();
    PLPlaceHistogramEnds(*source, *reference, *out, 0.0f, false);
    EXPECT_EQ(memory.BytesOut(), before);
  }
  EXPECT_EQ(memory.BytesOut(), 0u);
  {
    const QVLendWorkingMemory lend(&memory);
    TestClock::Pass(kQVWorkingMemoryKeep);
  }
  EXPECT_EQ(memory.Chunks(), 0u);
  source.reset();
  reference.reset();
  EXPECT_EQ(counting.live, 0);
}

// Sizes that follow the picture are asked in eight steps a power of two: never less than asked,
// at most an eighth more, and counts that differ a little ask for one size.
TEST(WorkingMemory, VaryingBlockSizesComeInEightStepsAPowerOfTwo) {
  for (auto [size, asked] : {std::pair<uint64_t, uint64_t>{0, 0},
                             {16, 16},
                             {17, 18},
                             {1000, 1024},
                             {1024, 1024},
                             {1025, 1152},
                             {12607488, 13 << 20},
                             {uint64_t(1) << 40, uint64_t(1) << 40}})
    EXPECT_EQ(QVVaryingBlockSize(size), asked) << size;
  uint64_t last = 0;
  int steps = 0;
  for (uint64_t size = 4097; size <= 8192; ++size) {
    const uint64_t asked = QVVaryingBlockSize(size);
    EXPECT_GE(asked, size);
    EXPECT_LE(asked, size + size / 8);
    EXPECT_GE(asked, last);
    steps += asked != last;
    last = asked;
  }
  EXPECT_EQ(steps, 8);
}

// Renders borrow the memories the process's renders share. Renders one after another take one
// memory and find their blocks where the last one left them; a render within a render takes the
// outer one's. Renders at once each have a memory of their own, and no render's stretch lies
// in another's. A pause keeps the memory one render needs whole and gives back what renders at
// once added, and the host's purge frees every idle memory.
TEST(RenderWorkingMemory, RendersInTurnShareOneAndRendersAtOnceHaveTheirOwn) {
  CountingAllocator counting; // its installation purged every idle memory
  TestClock clock;
  ASSERT_EQ(QVRenderWorkingMemory::Memories(), 0u);
  QVWorkingMemory* first = nullptr;
  uint8_t* pixels = nullptr;
  {
    const QVRenderWorkingMemory render;
    first = render.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(QVLentWorkingMemory(), first);
    auto image = FloatImage(256);
    EXPECT_EQ(image->ownsPixels, kPLPixelsWorking);
    pixels = image->pixels;
    {
      const QVRenderWorkingMemory inner;
      EXPECT_EQ(inner.get(), first);
    }
    EXPECT_EQ(QVLentWorkingMemory(), first);
  }
  EXPECT_EQ(QVLentWorkingMemory(), nullptr);
  const int64_t largeCalls = counting.largeCalls;
  for (int i = 0; i < 3; ++i) {
    const QVRenderWorkingMemory render;
    EXPECT_EQ(render.get(), first);
    EXPECT_EQ(FloatImage(256)->pixels, pixels);
  }
  EXPECT_EQ(counting.largeCalls, largeCalls);
  EXPECT_EQ(QVRenderWorkingMemory::Memories(), 1u);

  // Renders at once, each writing its thread's number over every stretch it holds, then reading
  // them back once all have written.
  constexpr int kRenders = 3;
  std::barrier together(kRenders);
  std::vector<QVWorkingMemory*> memories(kRenders);
  std::vector<std::vector<std::pair<uintptr_t, uintptr_t>>> stretches(kRenders);
  std::atomic<int> overwritten{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRenders; ++t)
    threads.emplace_back([&, t] {
      const QVRenderWorkingMemory render;
      memories[t] = render.get();
      together.arrive_and_wait();
      std::vector<std::unique_ptr<PLImage>> images;
      for (int i = 0; i < 12; ++i) {
        images.push_back(FloatImage(64 + 48 * ((t + i) % 7)));
        PLImage& image = *images.back();
        const size_t bytes = static_cast<size_t>(image.rowBytes * image.height);
        std::memset(image.pixels, t + 1, bytes);
        const auto at = reinterpret_cast<uintptr_t>(image.pixels);
        stretches[t].push_back({at, at + bytes});
        if (i % 3 == 2) images.erase(images.begin());
      }
      together.arrive_and_wait();
      for (const auto& image : images)
        for (int64_t i = 0; i < image->rowBytes * image->height; ++i)
          if (image->pixels[i] != t + 1) {
            ++overwritten;
            break;
          }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overwritten, 0);
  for (int a = 0; a < kRenders; ++a)
    for (int b = a + 1; b < kRenders; ++b) {
      EXPECT_NE(memories[a], memories[b]);
      for (const auto& [a0, a1] : stretches[a])
        for (const auto& [b0, b1] : stretches[b]) EXPECT_TRUE(a1 <= b0 || b1 <= a0);
    }
  EXPECT_EQ(QVRenderWorkingMemory::Memories(), static_cast<size_t>(kRenders));

  // The memory given back last is what one render needs: a pause of any length keeps it whole,
  // and the render after it takes it and finds its stretches without a new block. The others are
  // what the renders at once added: each goes, chunks and all, once idle for a keeping time.
  TestClock::Pass(kQVWorkingMemoryKeep - std::chrono::milliseconds(1));
  { const QVRenderWorkingMemory render; }
  EXPECT_EQ(QVRenderWorkingMemory::Memories(), static_cast<size_t>(kRenders));
  TestClock::Pass(100 * kQVWorkingMemoryKeep);
  const int64_t afterAtOnce = counting.largeCalls;
  const int64_t live = counting.live;
  QVWorkingMemory* used = nullptr;
  {
    const QVRenderWorkingMemory render;
    used = render.get();
    EXPECT_EQ(QVRenderWorkingMemory::Memories(), 1u);
    EXPECT_LT(counting.live, live);
    FloatImage(256);
  }
  EXPECT_EQ(counting.largeCalls, afterAtOnce);
  {
    const QVRenderWorkingMemory render;
    EXPECT_EQ(render.get(), used);
  }
  EXPECT_GT(QVRenderWorkingMemory::HeldBytes(), 0u);
  QVMemReleaseKept();
  EXPECT_EQ(QVRenderWorkingMemory::Memories(), 0u);
  EXPECT_EQ(counting.live, 0);
}

// A request the allocator has no chunk for is refused as the allocator refuses it.
TEST(WorkingMemory, RefusedAsTheAllocatorRefuses) {
  struct Refusing {
    static void* Allocate(void*, uint32_t size) {
      return size >= 1024 ? nullptr : std::malloc(size);
    }
    static void Free(void*, void* pointer) { std::free(pointer); }
  };
  QVMemSetHooks(nullptr, &Refusing::Allocate, &Refusing::Free);
  {
    QVWorkingMemory memory;
    const QVLendWorkingMemory lend(&memory);
    for (uint64_t size : {kQVMemMaxAlloc + 1, 2 * kMiB}) {
      try {
        memory.Take(size);
        ADD_FAILURE() << size;
      } catch (PLErr e) {
        EXPECT_EQ(e, kPLErrMemory);
      }
    }
    PLImage refused(0, 256, 256, 4, kPLPixelFloat, 0);
    EXPECT_EQ(refused.status, kPLErrMemory);
    EXPECT_EQ(refused.pixels, nullptr);
    EXPECT_EQ(memory.Chunks(), 0u);
  }
  QVMemSetHooks(nullptr, nullptr, nullptr);
}

#ifdef VANTREL_ADDRESS_SANITIZER
// Stretches of one chunk lie side by side: where the sanitizer watches, a write past an image's
// end and a read of pixels given back are reported as for memory of the allocator's own.
TEST(WorkingMemoryDeathTest, OverrunsAndReadsAfterGivingBackAreReported) {
  QVWorkingMemory memory;
  const QVLendWorkingMemory lend(&memory);
  auto a = FloatImage(256);
  auto b = FloatImage(256);
  EXPECT_DEATH(a->pixels[a->rowBytes * a->height] = 1, "use-after-poison");
  uint8_t* gone = b->pixels;
  b.reset();
  EXPECT_DEATH(std::printf("%d", gone[10]), "use-after-poison");
}
#endif

} // namespace
