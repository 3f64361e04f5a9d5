#pragma once
// Renders whose host refuses one request of its memory suite: the first request of the render,
// then the second, and so on, until a render asks for no more than it was given. A host short of
// memory may refuse any request; whichever it is, the render either answers kOfxStatErrMemory
// after telling the user "Out of memory.", or does without that memory and gives the very bits a
// render in which nothing failed gives. Never a signal colour, another error or a picture passed
// off as the result. The render after memory is back gives a fresh instance's bits: a failure
// leaves nothing behind that a later frame would show.
//
// The library's working memory keeps its chunks between renders: the host's purge before each
// refusing render makes the render ask the host for them again, as a host short of memory would
// first have purged. Each refused request is one of the render's own, whichever thread made it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/StandInHost.h"
#include "testsupport/bundles.h"
#include "testsupport/host_images.h"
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

// Every case on frames of the depth, rendered for each k with the k-th request of its memory
// refused after a purge, each case by an instance of its own, its result against a fresh
// instance's. The number of renders swept is recorded as the test's property "sweptRenders".
inline void ExpectRefusedAllocationsAnswerOutOfMemory(const ReusingEffect& effect,
                                                      const std::vector<RefusalCase>& cases,
                                                      int width, int height, const char* depth) {
  // A private copy of the bundle: the host's memory suite serves the library only where its
  // first load in the process was in a host that hands memory out (not DaVinci Resolve).
  const FreshBundle bundle(effect.bundle);
  LoadedEffect loaded(bundle.path(), effect.profile, kOfxImageEffectContextGeneral, false);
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
  // A render that never asks the host has nothing to refuse: more than this is a render that
  // never stops asking.
  constexpr int64_t kMostRequests = 2000;
  int64_t swept = 0;
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label + " " + depth + (c.softEdge ? " soft edge" : ""));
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
    for (int64_t k = 0;; ++k) {
      ASSERT_LT(k, kMostRequests);
      instance->purgeCaches();
      const int64_t refusedBefore = host.memory().refused;
      host.refuseOneAllocationAfter(k);
      const auto [status, bytes] = render(*instance);
      host.refuseOneAllocationAfter(-1);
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
      if (fault.empty() && refused) {
        // Memory is back: the next frame is a fresh instance's.
        const auto [after, afterBytes] = render(*instance);
        ++swept;
        const std::vector<std::string> afterTold = texts();
        if (after != kOfxStatOK || afterBytes != expected || !afterTold.empty())
          fault = "the render after it answered " + describe(after, afterTold) +
                  (afterBytes != expected ? " with another picture than a fresh instance's" : "");
      }
      EXPECT_EQ(fault, "") << "request " << k << " of the render refused";
      if (!fault.empty() || !refused) break;
    }
  }
  ::testing::Test::RecordProperty("sweptRenders", std::to_string(swept));
}

} // namespace vtest
