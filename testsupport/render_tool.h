#pragma once
// vantrel-render on a pair of pictures the test writes: the colour effects' end-to-end check
// that a bundle matches a Source to a Reference from image files. Programs that include this
// header link the image file library (vantrel_image_files).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/tools/ImageFiles.h"
#include "testsupport/host_images.h"

namespace vtest {

// Writes an 8-bit PNG Source and Reference of smooth gradients, renders the bundle's effect on
// them with the tool (the two pictures in the named clips, the extra arguments choosing the host
// and a global match), and checks that the result's channel means are the Reference's to within
// one step, far from the Source's.
inline void ExpectRenderToolMatchesThePngPair(const std::string& tool, const std::string& bundle,
                                              const std::string& arguments,
                                              const std::string& sourceClip = "Source",
                                              const std::string& referenceClip = "Reference") {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vantrel_render_pair_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const PixelFormula& f) {
    std::string error;
    EXPECT_TRUE(vantrel_render::WriteImageFile((dir / name).string(),
                                               *MakeImage(32, 24, f, kOfxBitDepthByte), 8, &error))
        << error;
  };
  write("source.png", [](int x, int y) {
    return Pixel{0.3f + 0.004f * x, 0.25f + 0.005f * y, 0.35f, 1};
  });
  write("reference.png", [](int x, int y) {
    return Pixel{0.6f + 0.003f * y, 0.5f, 0.45f + 0.004f * x, 1};
  });
  const std::string output = (dir / "matched.png").string();
  const std::string command = "\"" + tool + "\" \"" + bundle + "\" --clip " + sourceClip + "=" +
                              (dir / "source.png").string() + " --clip " + referenceClip + "=" +
                              (dir / "reference.png").string() + " " + arguments + " -o " + output +
                              " > " + (dir / "log.txt").string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::string error;
  auto matched = vantrel_render::ReadImageFile(output, &error);
  auto reference = vantrel_render::ReadImageFile((dir / "reference.png").string(), &error);
  auto source = vantrel_render::ReadImageFile((dir / "source.png").string(), &error);
  ASSERT_TRUE(matched && reference && source) << error;
  const auto got = ColourMeans(*matched);
  const auto want = ColourMeans(*reference);
  const auto before = ColourMeans(*source);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(got[c], want[c], 1.0 / 255) << c;
    EXPECT_GT(std::fabs(before[c] - want[c]), 0.05) << c;
  }
  std::filesystem::remove_all(dir);
}

} // namespace vtest
