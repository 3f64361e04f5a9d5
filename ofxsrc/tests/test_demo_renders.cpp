// The demo's renders on tiny photographs written here, so that the main job cannot rot: every
// effect renders with each method the demo shows, writes its side-by-side sheet and a summary line,
// and each match brings the colours closer to the reference than they were.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/tools/ImageFiles.h"
#include "testsupport/host_images.h"

namespace {

namespace fs = std::filesystem;
using standin::ImageBuffer;

constexpr int kWidth = 120;
constexpr int kHeight = 80;

// A textured scene (smooth shapes and a fixed grain) seen shiftX pixels to the left, its colours
// scaled by gain and moved by offset; 8-bit, opaque.
void WriteScene(const std::string& path, int shiftX, const float gain[3], const float offset[3]) {
  auto image = ImageBuffer::Create(kWidth, kHeight, kOfxBitDepthByte, kOfxImageComponentRGBA);
  ASSERT_TRUE(image);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::array<float, 3> scene = vtest::TexturedScene(x + shiftX, y);
      uint8_t* p = image->at<uint8_t>(x, y);
      for (int c = 0; c < 3; ++c) {
        const float v = scene[c] * gain[c] + offset[c];
        p[c] = static_cast<uint8_t>(std::lround(std::fmin(1.0f, std::fmax(0.0f, v)) * 255.0f));
      }
      p[3] = 255;
    }
  }
  std::string error;
  ASSERT_TRUE(vantrel_render::WriteImageFile(path, *image, 8, &error)) << error;
}

std::string Shell(const std::string& command, int* exit) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = pclose(pipe);
  *exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

TEST(DemoRenders, EveryEffectMatchesTinyPhotographs) {
  const fs::path dir = fs::temp_directory_path() / ("vantrel-demo-" + std::to_string(::getpid()));
  const fs::path data = dir / "data";
  const fs::path out = dir / "out";
  fs::create_directories(data);
  const float one[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
  const float warm[3] = {1.1f, 0.95f, 0.8f}, lift[3] = {0.05f, 0.02f, 0.0f};
  const float cool[3] = {0.85f, 0.95f, 1.1f}, dim[3] = {-0.03f, 0.0f, 0.02f};
  // Pairs that differ in framing and in colour, as the photographs do; the stereo pair differs
  // by a horizontal shift only (the demo grades one view itself).
  WriteScene((data / "leuvenA.png").string(), 0, one, zero);
  WriteScene((data / "leuvenB.png").string(), 6, warm, lift);
  WriteScene((data / "aero1.png").string(), 0, one, zero);
  WriteScene((data / "aero3.png").string(), 4, cool, dim);
  WriteScene((data / "aloeL.png").string(), 0, one, zero);
  WriteScene((data / "aloeR.png").string(), 3, one, zero);

  int exit = -1;
  const std::string output =
      Shell("bash " VANTREL_SOURCE_DIR "/scripts/demo_renders.sh " +
                std::string(VANTREL_BINARY_DIR) + " " + data.string() + " " + out.string(),
            &exit);
  ASSERT_EQ(exit, 0) << output;

  std::ifstream summary(out / "summary.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(summary, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 9u) << output;
  const char* effects[] = {"VantrelColorPlus", "VantrelColorPlus",  "VantrelColor",
                           "VantrelColor",     "VantrelColorBasic", "VantrelColorBasic",
                           "VantrelStereo",    "VantrelStereo",     "VantrelStereo"};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::istringstream words(lines[i]);
    std::string effect;
    words >> effect;
    EXPECT_EQ(effect, effects[i]);
    EXPECT_NE(lines[i].find(std::to_string(kWidth) + "x" + std::to_string(kHeight)),
              std::string::npos);
    // "... dE <before> -> <after>"
    const size_t arrow = lines[i].rfind("->");
    const size_t dE = lines[i].rfind("dE");
    ASSERT_NE(arrow, std::string::npos);
    ASSERT_NE(dE, std::string::npos);
    const double before = std::stod(lines[i].substr(dE + 2, arrow - dE - 2));
    const double after = std::stod(lines[i].substr(arrow + 2));
    EXPECT_GT(before, 1.0);
    EXPECT_LT(after, before);
  }
  int sheets = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 10 && name.ends_with("-sheet.png")) ++sheets;
  }
  EXPECT_EQ(sheets, 9);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

} // namespace
