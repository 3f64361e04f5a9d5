#pragma once
// Renders whose host refuses one request of its memory suite: the first request of the render,
// then the second, and so on, until a render asks for no more than it was given (or, on frames
// whose renders ask for hundreds, a sample of them that holds the requests the sweep is there
// for; SweepPlan below), as well as two requests in a row and every request from one on. A host
// short of memory may refuse any request; whichever it is, the render either answers
// kOfxStatErrMemory after telling the user "Out of memory.", or does without that memory and
// gives the very bits a render in which nothing failed gives. Never a signal colour, another
// error or a picture passed off as the result. The render after memory is back gives a fresh
// instance's bits: a failure leaves nothing behind that a later frame would show, nor any of the
// host's memory once it has purged.
//
// The library's working memory keeps its chunks between renders: the host's purge before each
// refusing render makes the render ask the host for them again, as a host short of memory would
// first have purged. Each refused request is one of the render's own, whichever thread made it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/StandInHost.h"
#include "testsupport/bundles.h"
#include "testsupport/host_images.h"
#include "testsupport/request_callers.h"
#include "testsupport/working_memory_renders.h"

namespace vtest {

// One setting of the effect, and what the host does once the clips are connected (a stored
// analysis, say).
struct RefusalCase {
  std::string label;
  std::vector<std::pair<std::string, double>> values;
  // Frames whose alpha fades to 0 at the corners, where the colour effects take their general
  // road; opaque frames otherwise, where they take their shorter ones.
  bool softEdge = false;
  std::function<void(standin::Instance&)> prepare = {};
};

// The user presses a push button (or ticks the check box a host without push buttons shows for
// it), as Store Analysis is pressed before a stored analysis renders.
inline void PressButton(standin::Instance& instance, const std::string& name) {
  const OfxStatus status =
      instance.param(name)->type().kind == standin::ParamKind::kPushButton
          ? instance.instanceChanged(kOfxChangeUserEdited, kOfxTypeParameter, name.c_str(), 0.0)
          : instance.userSetParam(name, standin::ParamValue{{1}, {}});
  EXPECT_EQ(status, kOfxStatOK) << name;
}

// How the host refuses a render's memory: the k-th request of a render after its purge; the k-th
// of an instance's first render (after a purge), which asks for what the instance keeps between
// renders as well; the k-th and the one after it, so that the road the first refusal takes is
// refused too; or every request from the k-th on.
enum class Refusal { kOne, kOneOfFirstRender, kTwoInARow, kFromKOn };

inline const char* RefusalName(Refusal refusal) {
  switch (refusal) {
  case Refusal::kOne: return "request k refused";
  case Refusal::kOneOfFirstRender: return "request k of a first render refused";
  case Refusal::kTwoInARow: return "requests k and k + 1 refused";
  case Refusal::kFromKOn: return "every request from k on refused";
  }
  return "";
}

// Which requests a sweep refuses. With a stride of 1, every k from 0 until a render asks for
// fewer than k + 1 requests. With a larger stride (frames whose renders ask for hundreds of
// requests, where every k of every case would not fit the time the tests have), a census render
// in which nothing is refused counts the requests n and notes who made each; then k is every
// stride-th from an offset that moves with the case and the refusal (so that the cases of a
// sweep between them refuse the residues a single case leaves out), every request made within
// one of the named functions, and n, where nothing is left to refuse. The choice is the same at
// every run.
struct SweepPlan {
  int64_t stride = 1;
  std::vector<Refusal> refusals = {Refusal::kOne};
  // Parts of the names of functions whose requests the sweep is there to refuse: each must be
  // asked for by some case of the sweep, and each such request is refused, the refusal shown
  // to hit a request made within it (the host notes the stack of each request).
  std::vector<std::string> named = {};
  // At most this many requests of one named function are refused in one case and refusal,
  // spread from its first to its last.
  size_t mostNamed = 3;
};

// The k a sampled sweep refuses, in order: for each named function its requests (indices into
// made, which holds for each request the named functions it was made within), at most
// mostNamed of them spread over them, every stride-th k from offset, and n = made.size().
inline std::vector<int64_t> SampledRequests(const std::vector<std::vector<size_t>>& made,
                                            size_t namedCount, int64_t stride, int64_t offset,
                                            size_t mostNamed) {
  const auto n = static_cast<int64_t>(made.size());
  std::vector<int64_t> ks;
  for (int64_t k = offset % stride; k < n; k += stride) ks.push_back(k);
  for (size_t f = 0; f < namedCount; ++f) {
    std::vector<int64_t> within;
    for (int64_t k = 0; k < n; ++k)
      if (std::find(made[k].begin(), made[k].end(), f) != made[k].end()) within.push_back(k);
    if (within.size() <= mostNamed) {
      ks.insert(ks.end(), within.begin(), within.end());
      continue;
    }
    for (size_t i = 0; i < mostNamed; ++i)
      ks.push_back(within[i * (within.size() - 1) / (mostNamed - 1)]);
  }
  ks.push_back(n);
  std::sort(ks.begin(), ks.end());
  ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
  return ks;
}

// A sweep of frames of a real size: at each depth a request refused after a purge, and one more
// way: two in a row at 8 bits, in an instance's first render at 16 bits, every one from k on in
// float.
struct RealSizeSweep {
  const char* depth;
  Refusal refusal;
};
inline const std::vector<RealSizeSweep> kRealSizeSweeps = {
    {kOfxBitDepthByte, Refusal::kTwoInARow},
    {kOfxBitDepthShort, Refusal::kOneOfFirstRender},
    {kOfxBitDepthFloat, Refusal::kFromKOn}};

// The plan of such a sweep: every 127th request and those made within the named functions, in
// float within namedInFloat too, and at 8 and 16 bits within namedInIntegers.
inline SweepPlan RealSizePlan(const RealSizeSweep& sweep, std::vector<std::string> named,
                              const std::vector<std::string>& namedInFloat = {},
                              const std::vector<std::string>& namedInIntegers = {}) {
  const std::vector<std::string>& more =
      std::string(sweep.depth) == kOfxBitDepthFloat ? namedInFloat : namedInIntegers;
  named.insert(named.end(), more.begin(), more.end());
  return {127, {Refusal::kOne, sweep.refusal}, std::move(named)};
}

// The cases whose labels are among labels.
inline std::vector<RefusalCase> CasesLabelled(const std::vector<RefusalCase>& cases,
                                              const std::vector<std::string>& labels) {
  std::vector<RefusalCase> kept;
  for (const RefusalCase& c : cases)
    if (std::find(labels.begin(), labels.end(), c.label) != labels.end()) kept.push_back(c);
  return kept;
}

// Every case on frames of the depth, each by an instance of its own, each render's result
// against a fresh instance's, for each refusal of the plan and each k it refuses. A render that
// fails answers kOfxStatErrMemory and tells "Out of memory."; one that answers OK gives the bits
// of a render in which nothing failed; the render after a refusal a fresh instance's; and once
// the host has purged again, the plug-in holds no more of the host's memory than it held before
// the refusal (a block a failed render lost would stay). The number of renders swept is recorded
// as the test's property "sweptRenders".
inline void ExpectRefusedAllocationsAnswerOutOfMemory(const ReusingEffect& effect,
                                                      const std::vector<RefusalCase>& cases,
                                                      int width, int height, const char* depth,
                                                      const SweepPlan& plan = {}) {
  // A private copy of the bundle: the host's memory suite serves the library only where its
  // first load in the process was in a host that hands memory out (not DaVinci Resolve). One
  // copy a bundle serves every sweep of the process and stays until it ends: the symbolizer
  // knows a library by the file and the place of its first load.
  static std::map<std::string, std::unique_ptr<FreshBundle>> copies;
  std::unique_ptr<FreshBundle>& copy = copies[effect.bundle];
  if (!copy) copy = std::make_unique<FreshBundle>(effect.bundle);
  ForgetFunctionNames();
  LoadedEffect loaded(copy->path(), effect.profile, kOfxImageEffectContextGeneral, false);
  ASSERT_EQ(loaded.contextStatus, kOfxStatOK);
  standin::Host& host = loaded.host;
  // The blocks the host would keep for reuse are not what this is about: freed blocks go.
  host.setCachedMemoryLimit(0);
  auto texts = [&host] {
    std::vector<std::string> t;
    for (const auto& m : host.messages()) t.push_back(m.text);
    host.clearMessages();
    return t;
  };
  // What a render answered and told.
  auto describe = [](OfxStatus status, const std::vector<std::string>& told) {
    std::string d = "status " + std::to_string(status);
    for (const std::string& t : told) d += "; \"" + t + "\"";
    return d;
  };
  const std::string outOfMemory = "Out of memory.";
  auto toldOutOfMemory = [&](const std::vector<std::string>& told) {
    for (const std::string& t : told) {
      if (t.size() < outOfMemory.size() ||
          t.compare(t.size() - outOfMemory.size(), outOfMemory.size(), outOfMemory) != 0)
        return false;
    }
    return !told.empty();
  };
  const bool named = !plan.named.empty();
  if (named && !kCallerNamesKnown) GTEST_SKIP() << "no symbols to tell who made a request";
  // Whether some case asked for, and the sweep refused, a request made within each named
  // function.
  std::vector<bool> namedRefused(plan.named.size(), false);
  // A render that never asks the host has nothing to refuse: more than this is a render that
  // never stops asking.
  constexpr int64_t kMostRequests = 4000;
  int64_t swept = 0;
  for (size_t caseIndex = 0; caseIndex < cases.size(); ++caseIndex) {
    const RefusalCase& c = cases[caseIndex];
    SCOPED_TRACE(c.label + " " + depth + (c.softEdge ? " soft edge" : "") + " " +
                 std::to_string(width) + "x" + std::to_string(height));
    auto frame = [&](int shift, float gain) {
      auto scene = [=](int x, int y) -> Pixel {
        const auto s = TexturedScene(x + shift, y);
        return {gain * s[0], s[1], (2.0f - gain) * s[2], 1.0f};
      };
      return MakeImage(width, height, c.softEdge ? WithSoftEdge(scene, width, height) : scene,
                       depth);
    };
    const auto first = frame(0, 1.0f), second = frame(6, 0.8f);
    auto start = [&] {
      auto instance = loaded.plugin->createInstance(kOfxImageEffectContextGeneral);
      if (!instance) return instance;
      for (const auto& [name, value] : c.values)
        instance->param(name)->setValue(standin::ParamValue{{value}, {}});
      instance->clip(effect.firstClip)->connect(first);
      instance->clip(effect.secondClip)->connect(second);
      if (c.prepare) c.prepare(*instance);
      host.clearMessages();
      return instance;
    };
    // Into an output that holds none of the bits of a result.
    auto render = [&](standin::Instance& instance) {
      auto out = standin::ImageBuffer::Create(width, height, depth, kOfxImageComponentRGBA);
      for (int y = 0; y < height; ++y)
        std::fill_n(out->pixel(0, y), size_t(width) * out->bytesPerPixel(), uint8_t{0x5a});
      instance.setOutput(out);
      const OfxStatus status = instance.render(0.0);
      EXPECT_EQ(host.liveImages(), 0);
      const auto* bytes = static_cast<const uint8_t*>(out->data);
      return std::pair{
          status, std::vector<uint8_t>(bytes, bytes + static_cast<size_t>(out->rowBytes) * height)};
    };
    std::vector<uint8_t> expected;
    {
      const auto fresh = start();
      ASSERT_NE(fresh, nullptr);
      const auto [status, bytes] = render(*fresh);
      ASSERT_EQ(status, kOfxStatOK);
      ASSERT_EQ(texts(), std::vector<std::string>{});
      expected = bytes;
    }
    const auto instance = start();
    ASSERT_NE(instance, nullptr);
    // What the plug-in holds of the host's memory once the host has purged: what a failed render
    // held must have gone back by then.
    auto heldAfterPurge = [&] {
      instance->purgeCaches();
      return host.memory().liveBlocks;
    };
    ASSERT_EQ(render(*instance).first, kOfxStatOK);
    const int64_t held = heldAfterPurge();
    for (size_t r = 0; r < plan.refusals.size(); ++r) {
      const Refusal refusal = plan.refusals[r];
      SCOPED_TRACE(RefusalName(refusal));
      // The instance whose render is refused, its render after a purge: the instance swept, or a
      // new one whose first render it is.
      std::unique_ptr<standin::Instance> own;
      auto ready = [&]() -> standin::Instance& {
        if (refusal != Refusal::kOneOfFirstRender) {
          instance->purgeCaches();
          return *instance;
        }
        own = start();
        own->purgeCaches();
        return *own;
      };
      auto refuse = [&](int64_t k) {
        switch (refusal) {
        case Refusal::kOne:
        case Refusal::kOneOfFirstRender: host.refuseAllocations(k, 1); break;
        case Refusal::kTwoInARow: host.refuseAllocations(k, 2); break;
        case Refusal::kFromKOn: host.refuseAllocations(k, -1); break;
        }
      };
      // Each request of an unrefused render and the named functions it was made within.
      std::vector<std::vector<size_t>> made;
      std::vector<int64_t> ks;
      if (plan.stride > 1) {
        standin::Instance& census = ready();
        host.noteMemoryRequests(true, named);
        const auto [status, bytes] = render(census);
        const std::vector<standin::MemoryRequest> requests = host.memoryRequests();
        host.noteMemoryRequests(false);
        own.reset();
        ASSERT_EQ(status, kOfxStatOK);
        ASSERT_EQ(bytes, expected);
        ASSERT_EQ(texts(), std::vector<std::string>{});
        for (const standin::MemoryRequest& request : requests) {
          made.emplace_back();
          for (size_t f = 0; f < plan.named.size(); ++f)
            if (MadeWithin(request, plan.named[f])) made.back().push_back(f);
        }
        const auto offset = static_cast<int64_t>(caseIndex * 7 + r * 3);
        ks = SampledRequests(made, plan.named.size(), plan.stride, offset, plan.mostNamed);
      }
      for (size_t i = 0;; ++i) {
        if (plan.stride > 1 && i == ks.size()) break;
        const int64_t k = plan.stride > 1 ? ks[i] : static_cast<int64_t>(i);
        ASSERT_LT(k, kMostRequests);
        standin::Instance& target = ready();
        // Which named functions the refused request was made within.
        const bool aimed = plan.stride > 1 && k < static_cast<int64_t>(made.size()) &&
                           !made[static_cast<size_t>(k)].empty();
        const int64_t refusedBefore = host.memory().refused;
        host.noteMemoryRequests(aimed, aimed);
        refuse(k);
        const auto [status, bytes] = render(target);
        host.refuseAllocations(-1, 0);
        const std::vector<standin::MemoryRequest> requests = host.memoryRequests();
        host.noteMemoryRequests(false);
        ++swept;
        const std::vector<std::string> told = texts();
        // Nothing was refused when the render asked for fewer than k + 1 blocks.
        const bool refused = host.memory().refused != refusedBefore;
        std::string fault;
        if (status == kOfxStatOK) {
          if (bytes != expected || !told.empty())
            fault = "answered " + describe(status, told) + " with another picture than the result";
        } else if (!refused || status != kOfxStatErrMemory || !toldOutOfMemory(told)) {
          fault = "answered " + describe(status, told);
        }
        if (aimed && fault.empty()) {
          // The request refused is the one the census saw made within the named functions.
          const standin::MemoryRequest* hit = nullptr;
          for (const standin::MemoryRequest& request : requests)
            if (request.refused && !hit) hit = &request;
          for (const size_t f : made[static_cast<size_t>(k)]) {
            if (hit && MadeWithin(*hit, plan.named[f]))
              namedRefused[f] = true;
            else
              fault = "refused no request made within " + plan.named[f];
          }
        }
        if (fault.empty() && refused) {
          // Memory is back: the next frame is a fresh instance's.
          const auto [after, afterBytes] = render(target);
          ++swept;
          const std::vector<std::string> afterTold = texts();
          if (after != kOfxStatOK || afterBytes != expected || !afterTold.empty())
            fault = "the render after it answered " + describe(after, afterTold) +
                    (afterBytes != expected ? " with another picture than a fresh instance's" : "");
        }
        own.reset();
        if (fault.empty() && refused && heldAfterPurge() != held)
          fault = "the plug-in holds " + std::to_string(host.memory().liveBlocks - held) +
                  " more blocks of the host's memory after a purge";
        EXPECT_EQ(fault, "") << "request " << k << " of " << made.size() << " refused";
        if (!fault.empty() || (plan.stride == 1 && !refused)) break;
      }
    }
  }
  for (size_t f = 0; f < plan.named.size(); ++f)
    EXPECT_TRUE(namedRefused[f]) << "no case asked for a request made within " << plan.named[f]
                                 << " and had it refused";
  ::testing::Test::RecordProperty("sweptRenders", std::to_string(swept));
}

} // namespace vtest
