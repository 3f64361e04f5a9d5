#pragma once
// Renders of one size through one instance, which keeps its working memory between them: after
// the first frame no large block is asked of the host's memory suite, and every frame comes out
// with the bits a fresh instance gives it (memory a frame reuses never shows in a result).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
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

inline void ExpectRendersReuseWorkingMemory(const ReusingEffect& effect,
                                            const std::vector<ReuseCase>& cases, int width,
                                            int height) {
  int64_t firstFrames = 0;
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.label + " " + c.depth);
    // Two pairs of frames of one size: the second clip the first seen a few pixels further and
    // graded, as a stereo pair or a reference would be.
    auto frame = [&](int shift, float gain) {
      return MakeImage(
          width, height,
          [=](int x, int y) {
            const auto s = TexturedScene(x + shift, y);
            return Pixel{gain * s[0], s[1], (2.0f - gain) * s[2], 1.0f};
          },
          c.depth);
    };
    const std::shared_ptr<standin::ImageBuffer> frames[2][2] = {{frame(0, 1.0f), frame(6, 0.8f)},
                                                                {frame(37, 0.9f), frame(43, 1.1f)}};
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
      LoadedEffect fresh(effect.bundle, effect.profile, kOfxImageEffectContextGeneral, true);
      ASSERT_TRUE(fresh.ok());
      second = render(fresh, 1);
    }
    // The first frame of an instance is a fresh instance's.
    LoadedEffect reused(effect.bundle, effect.profile, kOfxImageEffectContextGeneral, true);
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

} // namespace vtest
