#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "host/StandInHost.h"

namespace {

using standin::Host;
using standin::HostProfile;

// Goes through the same fetchSuite pointer a plug-in receives. The cast is unchecked, so Suite has
// to be the struct that belongs to this name and version; a mismatch would compile and then call
// through the wrong function pointers. Fetch<void> is for lookups whose result is only compared
// with null.
template <class Suite> const Suite* Fetch(Host& host, const char* name, int version) {
  return static_cast<const Suite*>(host.ofxHost()->fetchSuite(host.ofxHost()->host, name, version));
}

TEST(StandInSuites, ProfilesDecideWhichSuitesExist) {
  HostProfile bare = HostProfile::Unknown();
  bare.messageSuiteV2 = false;
  bare.interactSuite = false;
  Host host(bare);
  EXPECT_NE(Fetch<OfxMessageSuiteV1>(host, kOfxMessageSuite, 1), nullptr);
  EXPECT_EQ(Fetch<OfxMessageSuiteV2>(host, kOfxMessageSuite, 2), nullptr);
  EXPECT_EQ(Fetch<OfxInteractSuiteV1>(host, kOfxInteractSuite, 1), nullptr);
  // Message suite version 1 is still served when version 2 is switched off, and a known name with
  // an unserved version gives null just as an unknown name does.
  EXPECT_EQ(Fetch<OfxPropertySuiteV1>(host, kOfxPropertySuite, 2), nullptr);
  EXPECT_EQ(Fetch<void>(host, "OfxNoSuchSuite", 1), nullptr);
  // Failed lookups are logged too, as name, slash and version, with the latest request last.
  EXPECT_EQ(host.suiteRequests().back(), "OfxNoSuchSuite/1");
}

TEST(StandInSuites, HostPropertiesFollowTheProfile) {
  struct Case {
    HostProfile profile;
    const char* name;
    int overlays;
    int maxPages;
  };
  const Case cases[] = {
      {HostProfile::Nuke(), "uk.co.thefoundry.nuke", 1, 0},
      {HostProfile::Resolve(standin::ResolvePage::kFusion), "DaVinciResolve", 1, 1},
      {HostProfile::Vegas(), "com.sonycreativesoftware.vegas", 0, 1},
      {HostProfile::CatalystEdit(), "com.sony.Catalyst.Edit", 0, 1},
      {HostProfile::Fusion(), "com.blackmagicdesign.Fusion", 1, 5},
      {HostProfile::Natron(), "fr.inria.Natron", 1, 0},
      {HostProfile::Baselight(), "Baselight", 1, 4},
      {HostProfile::Unknown(), "org.example.UnknownHost", 1, 2},
  };
  // A fresh Host per profile keeps one case's properties out of the next; the streamed name tells
  // which profile failed.
  for (const Case& c : cases) {
    Host host(c.profile);
    const standin::PropertySet& p = host.properties();
    EXPECT_EQ(p.stringValue(kOfxPropName), c.name);
    EXPECT_EQ(p.intValue(kOfxImageEffectPropSupportsOverlays), c.overlays) << c.name;
    EXPECT_EQ(p.intValue(kOfxParamHostPropMaxPages), c.maxPages) << c.name;
    EXPECT_EQ(p.dimension(kOfxParamHostPropPageRowColumnCount), 2) << c.name;
    // Plug-ins may read the host's description but not change it.
    EXPECT_EQ(standin::PropertySuite()->propSetInt(p.handle(), kOfxParamHostPropMaxPages, 0, 9),
              kOfxStatErrValue);
  }
  // An empty version must leave the property out altogether, not set it to an empty string.
  HostProfile versionless = HostProfile::Unknown();
  versionless.version.clear();
  Host host(versionless);
  EXPECT_FALSE(host.properties().has(kOfxPropVersion));
}

TEST(StandInSuites, MessagesAreRecordedFormattedAndNeverWriteMemory) {
  Host host;
  auto* v2 = Fetch<OfxMessageSuiteV2>(host, kOfxMessageSuite, 2);
  int handle = 0;
  EXPECT_EQ(v2->message(&handle, kOfxMessageError, "id", "%s=%d", "x", 3), kOfxStatOK);
  // The refused format returns an error but still takes a place in the record, with its format
  // kept and its text empty; the counts and indices below depend on that.
  EXPECT_EQ(v2->message(nullptr, kOfxMessageLog, "", "100%n"), kOfxStatErrFormat);
  EXPECT_EQ(v2->message(nullptr, kOfxMessageQuestion, "", "sure?"), kOfxStatReplyYes);
  EXPECT_EQ(v2->setPersistentMessage(&handle, kOfxMessageWarning, "", "%s", "kept"), kOfxStatOK);
  EXPECT_EQ(v2->clearPersistentMessage(&handle), kOfxStatOK);
  // A copy, so the messages sent further down do not alter it. Five calls leave four entries:
  // clearing a persistent message adds none, which makes the persistent one m[3].
  const auto m = host.messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].handle, &handle);
  EXPECT_EQ(m[0].type, kOfxMessageError);
  EXPECT_EQ(m[0].id, "id");
  EXPECT_EQ(m[0].format, "%s=%d");
  EXPECT_EQ(m[0].text, "x=3");
  EXPECT_EQ(m[1].format, "100%n");
  EXPECT_EQ(m[1].text, "");
  EXPECT_TRUE(m[3].persistent);
  // Every spelling of an n conversion is refused; a literal "%%n" is plain text.
  int target = 0;
  // Two int pointers are passed so that a formatter honouring any of these, "%2$n" included, would
  // have a valid place to write, and the zero check on target would show it. In "a%%%n" the first
  // two percent signs are a literal one and the third starts the conversion.
  for (const char* format : {"%1$n", "%2$n", "%hhn", "%-5ln", "%Zn", "%*1$n", "a%%%n"}) {
    EXPECT_EQ(v2->message(nullptr, kOfxMessageLog, "", format, &target, &target), kOfxStatErrFormat)
        << format;
  }
  EXPECT_EQ(target, 0);
  EXPECT_EQ(v2->message(nullptr, kOfxMessageLog, "", "100%%n"), kOfxStatOK);
  EXPECT_EQ(host.messages().back().text, "100%n");
}

TEST(StandInSuites, MemoryIsCountedAndCanBeRefused) {
  Host host;
  auto* memory = Fetch<OfxMemorySuiteV1>(host, kOfxMemorySuite, 1);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(memory->memoryAlloc(nullptr, 100, &a), kOfxStatOK);
  ASSERT_EQ(memory->memoryAlloc(nullptr, 50, &b), kOfxStatOK);
  EXPECT_EQ(host.memory().liveBytes, 150);
  EXPECT_EQ(memory->memoryFree(a), kOfxStatOK);
  EXPECT_EQ(memory->memoryFree(a), kOfxStatErrBadHandle);
  // Zero refuses from the very next request.
  host.refuseAllocationsAfter(0);
  // Starts non-null so that the null check proves the suite cleared the pointer on failure.
  void* c = &host;
  EXPECT_EQ(memory->memoryAlloc(nullptr, 10, &c), kOfxStatErrMemory);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(memory->memoryFree(b), kOfxStatOK);
  // The second free of a and the refused request change neither allocations nor frees: 2 and 2.
  // The peak stays at 100 + 50 = 150 after live bytes have dropped to 0.
  const standin::MemoryCounts counts = host.memory();
  EXPECT_EQ(counts.allocations, 2);
  EXPECT_EQ(counts.frees, 2);
  EXPECT_EQ(counts.liveBytes, 0);
  EXPECT_EQ(counts.peakBytes, 150);
  EXPECT_EQ(counts.refused, 1);

  auto* effects = Fetch<OfxImageEffectSuiteV1>(host, kOfxImageEffectSuite, 1);
  OfxImageMemoryHandle block = nullptr;
  void* data = nullptr;
  // The refusal set above has not been called off, and image memory is still expected to be
  // served.
  ASSERT_EQ(effects->imageMemoryAlloc(nullptr, 64, &block), kOfxStatOK);
  ASSERT_EQ(effects->imageMemoryLock(block, &data), kOfxStatOK);
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(effects->imageMemoryUnlock(block), kOfxStatOK);
  EXPECT_EQ(effects->imageMemoryFree(block), kOfxStatOK);
  EXPECT_EQ(effects->imageMemoryFree(block), kOfxStatErrBadHandle);
}

// A host short of memory for one request: the request after the given count is refused, the
// ones before and after it are served; a refusal that is called off refuses nothing.
TEST(StandInSuites, OneAllocationCanBeRefused) {
  Host host;
  auto* memory = Fetch<OfxMemorySuiteV1>(host, kOfxMemorySuite, 1);
  std::vector<void*> served;
  auto allocate = [&](size_t bytes) {
    void* p = &host;
    const OfxStatus status = memory->memoryAlloc(nullptr, bytes, &p);
    if (status == kOfxStatOK) {
      served.push_back(p);
    } else {
      EXPECT_EQ(p, nullptr);
    }
    return status;
  };
  ASSERT_EQ(allocate(8), kOfxStatOK);
  // The count starts at this call, so the allocation already made does not use it up: with 2, the
  // next two requests are served, the third is refused and the fourth is served again. Size plays
  // no part, as the 2 MiB request counts as one.
  host.refuseOneAllocationAfter(2);
  EXPECT_EQ(allocate(8), kOfxStatOK);
  EXPECT_EQ(allocate(size_t(2) << 20), kOfxStatOK);
  EXPECT_EQ(allocate(8), kOfxStatErrMemory);
  EXPECT_EQ(allocate(8), kOfxStatOK);
  EXPECT_EQ(allocate(8), kOfxStatOK);
  host.refuseOneAllocationAfter(0);
  // A negative count calls off the refusal armed just before, which would otherwise hit the next
  // request.
  host.refuseOneAllocationAfter(-1);
  EXPECT_EQ(allocate(8), kOfxStatOK);
  const standin::MemoryCounts counts = host.memory();
  // One before the refusal was armed, two before it struck, two after it and one after the
  // cancelled one: 6.
  EXPECT_EQ(counts.allocations, 6);
  EXPECT_EQ(counts.refused, 1);
  for (void* p : served) EXPECT_EQ(memory->memoryFree(p), kOfxStatOK);
}

// A run of refusals: the count requests after the given one are refused in a row (a refused
// request is no allocation, so the run does not skip any), then requests are served again; a run
// of -1 refuses every request from there on. Each request is noted with its size and whether it
// was refused, and with the stack that made it where asked.
TEST(StandInSuites, RequestsCanBeRefusedInARunAndNoted) {
  Host host;
  auto* memory = Fetch<OfxMemorySuiteV1>(host, kOfxMemorySuite, 1);
  std::vector<void*> served;
  auto allocate = [&](size_t bytes) {
    void* p = nullptr;
    const OfxStatus status = memory->memoryAlloc(nullptr, bytes, &p);
    if (status == kOfxStatOK) served.push_back(p);
    return status;
  };
  host.noteMemoryRequests(true, true);
  host.refuseAllocations(1, 2);
  // A braced list evaluates its elements left to right, so the sizes are requested in the order 1,
  // 2, 3, 4; the check on the noted sizes relies on this.
  const std::vector<OfxStatus> run = {allocate(1), allocate(2), allocate(3), allocate(4)};
  EXPECT_EQ(run,
            (std::vector<OfxStatus>{kOfxStatOK, kOfxStatErrMemory, kOfxStatErrMemory, kOfxStatOK}));
  host.refuseAllocations(1, -1);
  const std::vector<OfxStatus> rest = {allocate(5), allocate(6), allocate(7)};
  EXPECT_EQ(rest, (std::vector<OfxStatus>{kOfxStatOK, kOfxStatErrMemory, kOfxStatErrMemory}));
  host.refuseAllocations(-1, 0);
  EXPECT_EQ(allocate(8), kOfxStatOK);
  const std::vector<standin::MemoryRequest> noted = host.memoryRequests();
  ASSERT_EQ(noted.size(), 8u);
  // Entry i holds the request of i + 1 bytes, so the refused indices 1, 2, 5 and 6 are the
  // requests of 2, 3, 6 and 7 bytes.
  for (size_t i = 0; i < noted.size(); ++i) {
    EXPECT_EQ(noted[i].bytes, i + 1);
    EXPECT_EQ(noted[i].refused, i == 1 || i == 2 || i == 5 || i == 6) << i;
    EXPECT_FALSE(noted[i].callers.empty()) << i;
  }
  EXPECT_EQ(host.memory().refused, 4);
  host.noteMemoryRequests(false);
  EXPECT_EQ(allocate(9), kOfxStatOK);
  // Switching the notes off also drops those already taken, and the request of 9 bytes is not
  // added.
  EXPECT_TRUE(host.memoryRequests().empty());
  for (void* p : served) EXPECT_EQ(memory->memoryFree(p), kOfxStatOK);
}

// Large blocks freed are kept for a later request of the same size, as hosts keep image memory,
// up to the cache's limit (the blocks freed longest ago go first); small ones are freed. A block
// handed out again counts as an allocation like any other, and may be refused like one.
TEST(StandInSuites, FreedLargeBlocksServeLaterRequestsOfTheirSize) {
  Host host;
  auto* memory = Fetch<OfxMemorySuiteV1>(host, kOfxMemorySuite, 1);
  constexpr size_t kMiB = size_t(1) << 20;
  auto allocate = [&](size_t bytes) {
    void* p = nullptr;
    EXPECT_EQ(memory->memoryAlloc(nullptr, bytes, &p), kOfxStatOK);
    return p;
  };
  void* a = allocate(2 * kMiB);
  void* b = allocate(3 * kMiB);
  // One byte under 1 MiB, so this block is freed outright and only a and b reach the cache: 2 + 3
  // = 5 MiB.
  void* small = allocate(kMiB - 1);
  static_cast<uint8_t*>(a)[0] = 9;
  for (void* p : {a, b, small}) EXPECT_EQ(memory->memoryFree(p), kOfxStatOK);
  standin::MemoryCounts counts = host.memory();
  EXPECT_EQ(counts.cachedBlocks, 2);
  EXPECT_EQ(counts.cachedBytes, int64_t(5 * kMiB));
  EXPECT_EQ(counts.liveBytes, 0);
  // A request of another size is a new block; one of a kept size takes it.
  void* c = allocate(2 * kMiB + 1);
  EXPECT_EQ(allocate(2 * kMiB), a);
  // The mark written before the free is still there: a reused block is handed out with its old
  // contents, not zeroed.
  EXPECT_EQ(static_cast<uint8_t*>(a)[0], 9);
  counts = host.memory();
  // Five requests were served: a, b, small, c and a again, and all but small are large. Live bytes
  // are c plus a, 2 MiB + 1 and 2 MiB. The peak dates from the first three blocks: 2 + 3 + 1 MiB
  // less one byte.
  EXPECT_EQ(counts.allocations, 5);
  EXPECT_EQ(counts.largeAllocations, 4);
  EXPECT_EQ(counts.reused, 1);
  EXPECT_EQ(counts.cachedBytes, int64_t(3 * kMiB));
  EXPECT_EQ(counts.liveBytes, int64_t(4 * kMiB + 1));
  EXPECT_EQ(counts.peakBytes, int64_t(6 * kMiB - 1));
  host.refuseAllocationsAfter(0);
  void* refused = &host;
  // A 3 MiB block is in the cache at this point, yet the request is refused: the refusal takes
  // precedence over reuse.
  EXPECT_EQ(memory->memoryAlloc(nullptr, 3 * kMiB, &refused), kOfxStatErrMemory);
  EXPECT_EQ(refused, nullptr);
  host.refuseAllocationsAfter(-1);
  // Over the limit the oldest go: b (3 MiB), then c.
  EXPECT_EQ(memory->memoryFree(c), kOfxStatOK);
  EXPECT_EQ(memory->memoryFree(a), kOfxStatOK);
  // The cache holds b, c and a, 7 MiB + 1 byte in all. Dropping b leaves exactly 4 MiB + 1, which
  // equals the limit, so c stays: the limit itself is still allowed.
  host.setCachedMemoryLimit(int64_t(4 * kMiB) + 1);
  counts = host.memory();
  EXPECT_EQ(counts.cachedBlocks, 2);
  EXPECT_EQ(counts.cachedBytes, int64_t(4 * kMiB + 1));
  // With b gone no block of this size is left, so this is a new one and reused stays at 1.
  void* d = allocate(3 * kMiB);
  EXPECT_EQ(host.memory().reused, 1);
  EXPECT_EQ(memory->memoryFree(d), kOfxStatOK);
  host.releaseCachedMemory();
  EXPECT_EQ(host.memory().cachedBlocks, 0);
  EXPECT_EQ(host.memory().cachedBytes, 0);
}

// Shared by the threads of one multiThread call. The counters are atomic and m guards indices;
// suite is set before the threads start and only read by them.
struct ThreadRecord {
  std::atomic<int> calls{0};
  std::atomic<int> spawned{0};
  std::mutex m;
  std::set<unsigned int> indices;
  const OfxMultiThreadSuiteV1* suite = nullptr;
};

void RecordThread(unsigned int index, unsigned int count, void* arg) {
  auto* r = static_cast<ThreadRecord*>(arg);
  // 99 lies outside the indices 0 to 5, so a multiThreadIndex that wrote nothing could not pass
  // for a match.
  unsigned int reported = 99;
  r->suite->multiThreadIndex(&reported);
  r->spawned += r->suite->multiThreadIsSpawnedThread();
  std::lock_guard<std::mutex> lock(r->m);
  // An index is kept only when the argument and the suite agree on it. Six distinct entries from
  // six calls then mean that each index ran exactly once.
  if (reported == index && count == 6) r->indices.insert(index);
  ++r->calls;
}

TEST(StandInSuites, MultiThreadRunsEveryIndexOnItsOwnThread) {
  HostProfile profile = HostProfile::Nuke();
  Host host(profile);
  auto* mt = Fetch<OfxMultiThreadSuiteV1>(host, kOfxMultiThreadSuite, 1);
  ThreadRecord r;
  r.suite = mt;
  ASSERT_EQ(mt->multiThread(RecordThread, 6, &r), kOfxStatOK);
  // Read without the lock, which relies on multiThread returning only after its threads have
  // finished.
  EXPECT_EQ(r.calls, 6);
  EXPECT_EQ(r.spawned, 6);
  EXPECT_EQ(r.indices.size(), 6u);
  EXPECT_EQ(mt->multiThreadIsSpawnedThread(), 0);
  unsigned int cpus = 0;
  mt->multiThreadNumCPUs(&cpus);
  // Fewer than the 6 threads asked for above: the reported CPU count does not cap a request.
  EXPECT_EQ(cpus, 4u);
  EXPECT_EQ(host.multiThreadCalls, 1);
}

TEST(StandInSuites, MutexesAreRecursiveAndOwned) {
  Host host;
  auto* mt = Fetch<OfxMultiThreadSuiteV1>(host, kOfxMultiThreadSuite, 1);
  OfxMutexHandle m = nullptr;
  // The initial lock count of 1 leaves the creating thread as owner, so two unlocks are needed
  // later and a third fails.
  ASSERT_EQ(mt->mutexCreate(&m, 1), kOfxStatOK);
  EXPECT_EQ(mt->mutexTryLock(m), kOfxStatOK); // recursive: count 2
  OfxStatus other = kOfxStatOK;
  OfxStatus otherUnlock = kOfxStatOK;
  // A second thread is needed because the owner's own try would succeed. Joining at once makes its
  // results visible here before they are checked.
  std::thread([&] {
    other = mt->mutexTryLock(m);
    otherUnlock = mt->mutexUnLock(m);
  }).join();
  EXPECT_EQ(other, kOfxStatFailed);
  EXPECT_EQ(otherUnlock, kOfxStatErrBadHandle);
  EXPECT_EQ(mt->mutexUnLock(m), kOfxStatOK);
  EXPECT_EQ(mt->mutexUnLock(m), kOfxStatOK);
  EXPECT_EQ(mt->mutexUnLock(m), kOfxStatErrBadHandle);
  // Lock and unlock happen on the same thread, since only the owner may unlock; 99 marks a failed
  // lock.
  std::thread([&] { other = mt->mutexTryLock(m) == kOfxStatOK ? mt->mutexUnLock(m) : 99; }).join();
  EXPECT_EQ(other, kOfxStatOK);
  EXPECT_EQ(mt->mutexDestroy(m), kOfxStatOK);
  EXPECT_EQ(mt->mutexLock(m), kOfxStatErrBadHandle);
}

TEST(StandInSuites, AbortAnswersFromTheChosenPoll) {
  Host host;
  auto* effects = Fetch<OfxImageEffectSuiteV1>(host, kOfxImageEffectSuite, 1);
  EXPECT_EQ(effects->abort(nullptr), 0);
  host.abortAfterPolls(3);
  EXPECT_EQ(effects->abort(nullptr), 0);
  EXPECT_EQ(effects->abort(nullptr), 0);
  EXPECT_EQ(effects->abort(nullptr), 1);
  // Four polls were made but the count is 3: counting starts at abortAfterPolls, and the third
  // poll from there is the first to answer 1.
  EXPECT_EQ(host.abortPolls(), 3);
  host.abortAfterPolls(0);
  host.setAbort(true);
  EXPECT_EQ(effects->abort(nullptr), 1);
}

} // namespace
