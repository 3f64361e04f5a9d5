#pragma once
// Renders of one size through an effect, whose renders share their working memory: after the
// first frame no large block is asked of the host's memory suite, whichever instance renders it;
// renders that run at once keep to their own memory; and every frame comes out with the bits a
// fresh instance gives it (memory a frame reuses never shows in a result).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/StandInHost.h"
#include "testsupport/bundles.h"
#include "testsupport/host_images.h"

namespace vtest {

// The effect as a test starts it, and its two input clips.
struct ReusingEffect {
  std::string bundle;
  standin::HostProfile profile;
  std::string firstClip, secondClip;
};

// One setting of the effect and a depth of its frames.
struct ReuseCase {
  std::string label;
  std::vector<std::pair<std::string, double>> values;
  const char* depth;
};

// A textured frame moved by shift columns and graded by gain.
inline std::shared_ptr<standin::ImageBuffer> ReuseFrame(int width, int height, const char* depth,
                                                        int shift, float gain) {
  return MakeImage(
      width, height,
      [=](int x, int y) {
        const auto s = TexturedScene(x + shift, y);
        return Pixel{gain * s[0], s[1], (2.0f - gain) * s[2], 1.0f};
      },
      depth);
}

inline void ExpectRendersReuseWorkingMemory(const ReusingEffect& effect,
                                            const std::vector<ReuseCase>& cases, int width,
                                            int height) {
  // A private copy of the bundle: the host's memory suite serves the library only where its
  // first load in the process was in a host that hands memory out (not DaVinci Resolve).
  const FreshBundle bundle(effect.bundle);
  int64_t firstFrames = 0;
  // Two pairs of frames of one size: the second clip the first seen a few pixels further and
  // graded, as a stereo pair or a reference would be. Made once for each depth (the cases of one
  // depth only read them).
  using FramePairs = std::array<std::array<std::shared_ptr<standin::ImageBuffer>, 2>, 2>;
  std::map<std::string, FramePairs> framesOfDepth;
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.label + " " + c.depth);
    auto frame = [&](int shift, float gain) {
      return ReuseFrame(width, height, c.depth, shift, gain);
    };
    auto [at, added] = framesOfDepth.try_emplace(c.depth);
    if (added)
      at->second = {{{frame(0, 1.0f), frame(6, 0.8f)}, {frame(37, 0.9f), frame(43, 1.1f)}}};
    const FramePairs& frames = at->second;
    auto render = [&](LoadedEffect& e, int pair) {
      for (const auto& [name, value] : c.values)
        e.param(name)->setValue(standin::ParamValue{{value}, {}});
      e.instance->clip(effect.firstClip)->connect(frames[pair][0]);
      e.instance->clip(effect.secondClip)->connect(frames[pair][1]);
      e.instance->setOutput(
          standin::ImageBuffer::Create(width, height, c.depth, kOfxImageComponentRGBA));
      EXPECT_EQ(e.instance->render(0.0), kOfxStatOK);
      EXPECT_TRUE(e.host.messages().empty());
      const auto out = e.instance->output();
      const auto* bytes = static_cast<const uint8_t*>(out->data);
      return std::vector<uint8_t>(bytes, bytes + static_cast<size_t>(out->rowBytes) * out->height);
    };
    std::vector<uint8_t> second;
    {
      LoadedEffect fresh(bundle.path(), effect.profile, kOfxImageEffectContextGeneral, true);
      ASSERT_TRUE(fresh.ok());
      second = render(fresh, 1);
    }
    // The first frame of an instance is a fresh instance's.
    LoadedEffect reused(bundle.path(), effect.profile, kOfxImageEffectContextGeneral, true);
    ASSERT_TRUE(reused.ok());
    const std::vector<uint8_t> first = render(reused, 0);
    const int64_t firstAllocations = reused.host.memory().largeAllocations;
    firstFrames += firstAllocations;
    EXPECT_EQ(render(reused, 1), second);
    EXPECT_EQ(render(reused, 0), first);
    EXPECT_EQ(reused.host.memory().largeAllocations, firstAllocations);
  }
  // Frames of this size need large working memory at all.
  EXPECT_GT(firstFrames, 0);
}

// Ten instances of the effect in one host render the frame in turn: the host's memory held after
// the tenth render is at most a tenth above what it held after the first (the instances share
// the working memory of their renders). Then several of them render at once, each on a thread
// of its own, twice: the renders at once never write into one another's working memory. Every
// render's bits are those a fresh instance gives. The host's purge, the end of the last instance
// and the plug-in's unload leave no working memory behind.
inline void ExpectInstancesShareWorkingMemory(const ReusingEffect& effect,
                                              const std::vector<ReuseCase>& cases, int width,
                                              int height) {
  constexpr int kInstances = 10;
  constexpr int kAtOnce = 3;
  const FreshBundle bundle(effect.bundle); // as above
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.label + " " + c.depth);
    const std::shared_ptr<standin::ImageBuffer> frames[2] = {
        ReuseFrame(width, height, c.depth, 0, 1.0f), ReuseFrame(width, height, c.depth, 6, 0.8f)};
    auto prepare = [&](standin::Instance& instance) {
      for (const auto& [name, value] : c.values)
        instance.param(name)->setValue(standin::ParamValue{{value}, {}});
      instance.clip(effect.firstClip)->connect(frames[0]);
      instance.clip(effect.secondClip)->connect(frames[1]);
      instance.setOutput(
          standin::ImageBuffer::Create(width, height, c.depth, kOfxImageComponentRGBA));
    };
    auto bytes = [](const standin::Instance& instance) {
      const auto out = instance.output();
      const auto* b = static_cast<const uint8_t*>(out->data);
      return std::vector<uint8_t>(b, b + static_cast<size_t>(out->rowBytes) * out->height);
    };
    std::vector<uint8_t> expected;
    {
      LoadedEffect fresh(bundle.path(), effect.profile, kOfxImageEffectContextGeneral, true);
      ASSERT_TRUE(fresh.ok());
      prepare(*fresh.instance);
      ASSERT_EQ(fresh.instance->render(0.0), kOfxStatOK);
      expected = bytes(*fresh.instance);
    }
    LoadedEffect shared(bundle.path(), effect.profile, kOfxImageEffectContextGeneral, true);
    ASSERT_TRUE(shared.ok());
    std::vector<std::unique_ptr<standin::Instance>> others;
    std::vector<standin::Instance*> instances{shared.instance.get()};
    for (int i = 1; i < kInstances; ++i) {
      others.push_back(shared.plugin->createInstance(kOfxImageEffectContextGeneral));
      ASSERT_NE(others.back(), nullptr);
      instances.push_back(others.back().get());
    }
    int64_t heldByOne = 0;
    for (standin::Instance* instance : instances) {
      prepare(*instance);
      EXPECT_EQ(instance->render(0.0), kOfxStatOK);
      EXPECT_EQ(bytes(*instance), expected);
      if (heldByOne == 0) heldByOne = shared.host.memory().liveBytes;
    }
    EXPECT_GT(heldByOne, 0);
    EXPECT_LE(shared.host.memory().liveBytes, heldByOne + heldByOne / 10);
    for (int round = 0; round < 2; ++round) {
      std::vector<std::thread> threads;
      for (int i = 0; i < kAtOnce; ++i)
        threads.emplace_back([&, i] { EXPECT_EQ(instances[i]->render(0.0), kOfxStatOK); });
      for (std::thread& t : threads) t.join();
      for (int i = 0; i < kAtOnce; ++i) EXPECT_EQ(bytes(*instances[i]), expected);
    }
    EXPECT_TRUE(shared.host.messages().empty());
    // The host's purge frees every working memory (the instances' records stay); so does the end
    // of the last instance (not of the others), and the unload frees everything.
    constexpr int64_t kRecords = 64 * 1024;
    EXPECT_EQ(shared.instance->purgeCaches(), kOfxStatReplyDefault);
    EXPECT_LT(shared.host.memory().liveBytes, kRecords);
    EXPECT_EQ(shared.instance->render(0.0), kOfxStatOK);
    others.clear();
    EXPECT_GE(shared.host.memory().liveBytes, heldByOne - kRecords);
    shared.instance.reset();
    EXPECT_LT(shared.host.memory().liveBytes, kRecords);
    EXPECT_EQ(shared.plugin->unload(), kOfxStatOK);
    EXPECT_EQ(shared.host.memory().liveBytes, 0);
  }
}

} // namespace vtest
