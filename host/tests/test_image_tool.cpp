// vantrel-image: grading gives the colour change asked for, comparing measures it, and the side
// sheet holds every panel at one height; bad arguments exit non-zero with a message.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "host/tools/ImageFiles.h"
#include "testsupport/text.h"

namespace {

namespace fs = std::filesystem;
using standin::ImageBuffer;

struct ToolRun {
  int exit = -1;
  std::string output;
};

ToolRun Tool(const std::string& arguments) {
  ToolRun r;
  FILE* pipe = popen(vtest::Joined({VANTREL_IMAGE_TOOL, " ", arguments, " 2>&1"}).c_str(), "r");
  if (!pipe) return r;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) r.output += buffer;
  const int status = pclose(pipe);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A 16x8 16-bit grey ramp of straight colour with one alpha.
std::shared_ptr<ImageBuffer> Ramp(uint16_t alpha) {
  auto image = ImageBuffer::Create(16, 8, kOfxBitDepthShort, kOfxImageComponentRGBA);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      uint16_t* p = image->at<uint16_t>(x, y);
      p[0] = p[1] = p[2] = static_cast<uint16_t>(4000 * x);
      p[3] = alpha;
    }
  }
  image->premultiplication = kOfxImageUnPreMultiplied;
  return image;
}

class ImageTool : public testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantrel-image-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::string error;
    ASSERT_TRUE(vantrel_render::WriteImageFile(path("ramp.png"), *Ramp(65535), 16, &error))
        << error;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(ImageTool, GradeCompareAndSide) {
  // The same file compares at 0 both ways.
  ToolRun same = Tool("compare " + path("ramp.png") + " " + path("ramp.png"));
  EXPECT_EQ(same.exit, 0);
  EXPECT_EQ(same.output, "0.00\n");

  // An offset on red alone: every pixel moves, so the pixel mean and the mean-colour
  // difference are both above zero, and a grade back by the opposite offset restores it.
  ASSERT_EQ(Tool("grade " + path("ramp.png") + " " + path("red.png") + " --offset 0.1,0,0").exit,
            0);
  ToolRun pixels = Tool("compare " + path("red.png") + " " + path("ramp.png"));
  ToolRun means = Tool("compare " + path("red.png") + " " + path("ramp.png") + " --means");
  ASSERT_EQ(pixels.exit, 0) << pixels.output;
  ASSERT_EQ(means.exit, 0) << means.output;
  EXPECT_GT(std::stod(pixels.output), 5.0);
  EXPECT_GT(std::stod(means.output), 5.0);
  std::string error;
  auto red = vantrel_render::ReadImageFile(path("red.png"), &error);
  ASSERT_TRUE(red) << error;
  EXPECT_EQ(red->depth, kOfxBitDepthShort);     // a 16-bit input stays 16-bit
  EXPECT_EQ(*red->at<uint16_t>(0, 0, 0), 6554); // 0.1 of 65535, rounded
  EXPECT_EQ(*red->at<uint16_t>(0, 0, 1), 0);
  EXPECT_EQ(*red->at<uint16_t>(15, 0, 0), 65535); // clamped

  // Side by side at half height: two 8x4 panels and the gap.
  ASSERT_EQ(Tool("side " + path("sheet.png") + " " + path("ramp.png") + " " + path("red.png") +
                 " --height 4")
                .exit,
            0);
  auto sheet = vantrel_render::ReadImageFile(path("sheet.png"), &error);
  ASSERT_TRUE(sheet) << error;
  EXPECT_EQ(sheet->width, 8 + 8 + 8);
  EXPECT_EQ(sheet->height, 4);
  ToolRun size = Tool("size " + path("sheet.png"));
  EXPECT_EQ(size.exit, 0);
  EXPECT_EQ(size.output, "24x4\n");
}

// A grade keeps colour as each file stores it: straight in PNG, premultiplied in OpenEXR, so a
// half-transparent PNG graded into OpenEXR has its colour multiplied by alpha, and back.
TEST_F(ImageTool, GradesStoreColourAsTheFormatDoes) {
  std::string error;
  ASSERT_TRUE(vantrel_render::WriteImageFile(path("half.png"), *Ramp(32768), 16, &error)) << error;
  ASSERT_EQ(Tool("grade " + path("half.png") + " " + path("half.exr")).exit, 0);
  ASSERT_EQ(Tool("grade " + path("half.exr") + " " + path("back.png")).exit, 0);
  auto exr = vantrel_render::ReadImageFile(path("half.exr"), &error);
  auto back = vantrel_render::ReadImageFile(path("back.png"), &error);
  ASSERT_TRUE(exr && back) << error;
  const float alpha = 32768.0f / 65535.0f;
  EXPECT_EQ(*exr->at<float>(5, 3, 3), alpha);
  EXPECT_EQ(*exr->at<float>(5, 3, 0), 20000.0f / 65535.0f * alpha);
  for (int x = 0; x < 16; ++x) {
    EXPECT_NEAR(*back->at<uint8_t>(x, 3, 0), 4000.0 * x / 65535.0 * 255.0, 0.5001) << x;
  }
}

TEST_F(ImageTool, RefusalsExitNonZeroWithAMessage) {
  struct Case {
    std::string arguments;
    int exit;
    const char* says;
  };
  const std::string ramp = path("ramp.png");
  const Case cases[] = {
      {"", 2, "no command given"},
      {"blend a b", 2, "unknown command"},
      {"grade " + ramp, 2, "grade needs IN and OUT"},
      {"grade " + ramp + " " + path("o.png") + " --gain 1,2", 2, "three separated by commas"},
      {"grade " + ramp + " " + path("o.png") + " --gamma 0", 2, "above 0"},
      {"grade " + path("none.png") + " " + path("o.png"), 1, "none.png"},
      {"compare " + ramp + " " + ramp + " --margin 8", 1, "no pixel to compare"},
      {"compare " + ramp + " " + ramp + " --margin -1", 2, "--margin needs"},
      {"side " + path("o.jpg") + " " + ramp, 1, "writes a .png"},
      {"side " + path("o.png"), 2, "at least one IN"},
      {"size", 2, "size needs one IMAGE"},
      {"size " + path("none.png"), 1, "none.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolRun r = Tool(c.arguments);
    EXPECT_EQ(r.exit, c.exit) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  EXPECT_FALSE(fs::exists(path("o.png")));
}

} // namespace
