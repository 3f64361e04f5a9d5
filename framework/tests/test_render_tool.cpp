// vantrel-render end to end: the test effect renders image files, and what comes back is exactly
// what went in; every refusal exits non-zero with a clear message and writes nothing.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/tools/ImageFiles.h"
#include "testsupport/bundles.h"

namespace {

using standin::ImageBuffer;
namespace fs = std::filesystem;

// Owns one directory under /tmp for the life of the object. Tests that loop over cases declare it
// inside the loop when each case must start from an empty directory, because file counts are
// checked afterwards.
class TempDir {
public:
  TempDir() {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
    // The pointer it returns points into the array, which is why the name is copied to path_
    // before the constructor ends.
    char pattern[] = "/tmp/vantrel-render-XXXXXX";
    const char* dir = mkdtemp(pattern);
    // On failure path_ stays empty, and the destructor then skips the removal.
    if (dir) path_ = dir;
  }
  ~TempDir() {
    // The error_code overload reports a file system error in ec instead of throwing, since an
    // exception leaving a destructor would end the test program.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // Returns a string rather than a path, so that callers can join it into a command line with +.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // Every file name in the directory.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives entries in no fixed order. Sorting lets two listings be compared
    // with ==.
    std::sort(names.begin(), names.end());
    return names;
  }

private:
  fs::path path_;
};

struct Result {
  // Stays -1 when the tool could not be started or did not end by a normal exit. Real exit codes
  // run from 0 to 255, so -1 cannot match an expected one.
  int exit = -1;
  std::string output;
};

// Runs the tool through the shell and waits for it to end. The arguments are not quoted, so the
// shell splits them at spaces, and paths and values must hold no spaces or special characters. A #
// is kept as it is because it stands inside a word, as in in_####.png. Standard error is merged
// into the pipe, so a message is found whichever stream it was written to.
Result Render(const std::string& arguments) {
  const std::string command =
      std::string(VANTREL_RENDER_TOOL) + " " + VANTREL_COPY_TEST_BUNDLE + " " + arguments + " 2>&1";
  Result r;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  // A line longer than the buffer arrives in pieces, which the appending joins again. Reading to
  // the end before pclose keeps the tool from blocking on a full pipe.
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) r.output += buffer;
  // pclose gives a wait status, not the exit code: on Linux an exit with 1 arrives as 256, and
  // WEXITSTATUS turns it back into 1.
  const int status = pclose(pipe);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// An RGBA image whose values differ in every pixel and channel, alpha included; float images
// reach outside [0, 1].
std::shared_ptr<ImageBuffer> Image(int width, int height, const char* depth, int seed = 0) {
  auto image = ImageBuffer::Create(width, height, depth, kOfxImageComponentRGBA);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) {
        // For x 3, y 2, c 1 and seed 0 this is 111 + 202 + 53 = 366. The byte cast keeps 366 - 256
        // = 110, and the float branch stores 366 / 64 - 3 = 2.71875, which a float holds exactly.
        const int v = (x * 37 + y * 101 + c * 53 + seed * 7) % 65536;
        // The depth is a C string, so it is wrapped in std::string to compare the text and not the
        // pointers.
        if (std::string(depth) == kOfxBitDepthByte) {
          *image->at<uint8_t>(x, y, c) = static_cast<uint8_t>(v);
        } else if (std::string(depth) == kOfxBitDepthShort) {
          *image->at<uint16_t>(x, y, c) = static_cast<uint16_t>(v * 97);
        } else {
          *image->at<float>(x, y, c) = float(v) / 64.0f - 3.0f;
        }
      }
    }
  }
  return image;
}

// ASSERT_TRUE returns from the function it stands in, which must therefore return void. A failure
// ends this helper and marks the test failed, but the calling test runs on.
void Write(const std::string& path, const ImageBuffer& image, int bits = 8) {
  std::string error;
  ASSERT_TRUE(vantrel_render::WriteImageFile(path, image, bits, &error)) << error;
}

// Same size, depth and values row by row.
void ExpectSame(const ImageBuffer& expected, const std::string& path) {
  std::string error;
  auto actual = vantrel_render::ReadImageFile(path, &error);
  ASSERT_NE(actual, nullptr) << error;
  ASSERT_EQ(actual->width, expected.width) << path;
  ASSERT_EQ(actual->height, expected.height) << path;
  ASSERT_EQ(actual->depth, expected.depth) << path;
  // Counts pixel bytes alone, so padding at the end of a row would not take part in the
  // comparison.
  const size_t bytes = static_cast<size_t>(expected.width * expected.bytesPerPixel());
  for (int y = 0; y < expected.height; ++y) {
    // The file's image is read from column and row 0, the expected one from its own window origin
    // x1, y1. memcmp makes the check bit for bit, for float values too.
    EXPECT_EQ(std::memcmp(actual->pixel(0, y), expected.pixel(expected.x1, expected.y1 + y), bytes),
              0)
        << path << " row " << y;
  }
}

TEST(RenderTool, RoundTripsEveryFileDepthExactly) {
  struct Case {
    const char* depth;
    const char* extension;
    int bits;
  };
  const Case cases[] = {
      {kOfxBitDepthByte, "png", 8}, {kOfxBitDepthShort, "png", 16}, {kOfxBitDepthFloat, "exr", 0}};
  for (const Case& c : cases) {
    TempDir dir;
    // 40 pixels is wide enough for the effect to render. A narrow image would be passed through as
    // an identity and would not exercise the render path.
    auto input = Image(40, 6, c.depth);
    const std::string in = dir / (std::string("in.") + c.extension);
    const std::string out = dir / (std::string("out.") + c.extension);
    Write(in, *input, c.bits);
    const Result r = Render("--clip Source=" + in + " -o " + out);
    ASSERT_EQ(r.exit, 0) << r.output;
    ExpectSame(*input, out);
    // Just the input and the output: the tool may leave no temporary file beside them.
    EXPECT_EQ(dir.files().size(), 2u);
  }
}

TEST(RenderTool, FrameRangesParametersDepthsAndHosts) {
  TempDir dir;
  // The seeds shift all values by 7 between the two frames, so a mix-up of frames shows in the
  // comparison.
  auto first = Image(40, 6, kOfxBitDepthByte, 1);
  auto second = Image(40, 6, kOfxBitDepthByte, 2);
  Write(dir / "in_0001.png", *first);
  Write(dir / "in_0002.png", *second);
  // Patterns on both sides, a choice by its text, the Nuke host.
  Result r = Render("--host nuke --frames 1-2 --param behaviour=Copy --clip Source=" +
                    (dir / "in_####.png") + " --output " + (dir / "out_%02d.png"));
  ASSERT_EQ(r.exit, 0) << r.output;
  // Frame 1 is read from in_0001.png, as #### pads to four digits, and written to out_01.png, as
  // %02d pads to two.
  ExpectSame(*first, dir / "out_01.png");
  ExpectSame(*second, dir / "out_02.png");

  // Rendering in 16 bits writes 16-bit PNG values v x 257; float output holds v / 255,
  // premultiplied as OpenEXR holds colour.
  r = Render("--depth short --frames 2 --clip Source=" + (dir / "in_####.png") + " -o " +
             (dir / "deep.png"));
  ASSERT_EQ(r.exit, 0) << r.output;
  ExpectSame(*vantrel_render::ConvertDepth(*second, kOfxBitDepthShort), dir / "deep.png");
  r = Render("--depth float --clip Source=" + (dir / "in_0001.png") + " -o " + (dir / "float.exr"));
  ASSERT_EQ(r.exit, 0) << r.output;
  std::string error;
  auto floats = vantrel_render::ReadImageFile(dir / "float.exr", &error);
  ASSERT_NE(floats, nullptr) << error;
  // At x 3, y 2 with seed 1 the green byte is 373 - 256 = 117 and the alpha byte 479 - 256 = 223,
  // so the value is 117 / 255 * 223 / 255, about 0.401. The comparison is exact, so the
  // expectation has to divide each byte first and then multiply, in float.
  EXPECT_EQ(*floats->at<float>(3, 2, 1), float(*first->at<uint8_t>(3, 2, 1)) / 255.0f *
                                             (float(*first->at<uint8_t>(3, 2, 3)) / 255.0f));

  // An effect that reads another frame of a numbered clip gets that frame's file; a clip named
  // without a frame number serves its one image at every time.
  r = Render("--frames 2 --param sourceOffset=-1 --clip Source=" + (dir / "in_####.png") + " -o " +
             (dir / "earlier.png"));
  ASSERT_EQ(r.exit, 0) << r.output;
  // Frame 2 with an offset of -1 asks for frame 1, which the pattern resolves to in_0001.png.
  ExpectSame(*first, dir / "earlier.png");
  r = Render("--frames 2 --param sourceOffset=-1 --clip Source=" + (dir / "in_0002.png") + " -o " +
             (dir / "same.png"));
  ASSERT_EQ(r.exit, 0) << r.output;
  // The digits in in_0002.png are no pattern, so the request for frame 1 gets this same image.
  ExpectSame(*second, dir / "same.png");

  // A narrow image is an identity for the effect: the input is passed through unrendered.
  auto narrow = Image(9, 3, kOfxBitDepthByte, 3);
  Write(dir / "narrow.png", *narrow);
  // Throw makes the proof: had the effect rendered, the run would have failed with status 14, as
  // in the refusals below.
  r = Render("--param behaviour=Throw --clip Source=" + (dir / "narrow.png") + " -o " +
             (dir / "narrow_out.png"));
  ASSERT_EQ(r.exit, 0) << r.output;
  ExpectSame(*narrow, dir / "narrow_out.png");
}

TEST(RenderTool, RefusalsExitNonZeroAndWriteNothing) {
  TempDir dir;
  Write(dir / "a_1.png", *Image(40, 6, kOfxBitDepthByte));
  // One pixel wider than a_1.png, so the sequence a_#.png changes size at frame 2.
  Write(dir / "a_2.png", *Image(41, 6, kOfxBitDepthByte));
  const std::string a1 = dir / "a_1.png";
  const std::string out = dir / "out.png";
  struct Case {
    std::string arguments;
    int exit;
    std::string message;
  };
  // Exit code 2 goes with the rows whose options are themselves wrong: an unknown host, a reversed
  // frame range, a clip without a file. The other rows exit with 1. In the a_0.png row, frame 1
  // with an offset of -1 asks for frame 0, which has no file.
  const Case cases[] = {
      {"--clip Source=" + (dir / "missing.png") + " -o " + out, 1, "missing.png"},
      {"--clip Source=" + a1 + " --param nothing=1 -o " + out, 1,
       "the effect has no parameter 'nothing'"},
      {"--clip Source=" + a1 + " --param behaviour=Sideways -o " + out, 1,
       "the choices are Copy, Throw, Report progress"},
      {"--clip Source=" + a1 + " --param processors=1.5 -o " + out, 1, "whole numbers"},
      {"--frames 1-2 --clip Source=" + (dir / "a_#.png") + " -o " + (dir / "out_#.png"), 1,
       "frame 2 of clip Source is 41x6, its first frame 40x6"},
      {"--param behaviour=Throw --clip Source=" + a1 + " -o " + out, 1,
       "render of frame 0 failed with status 14"},
      {"--clip Reference=" + a1 + " -o " + out, 1, "no input clip 'Reference'"},
      {"-o " + out, 1, "the input clip 'Source' needs a file"},
      {"--frames 1-2 --clip Source=" + (dir / "a_#.png") + " -o " + out, 1,
       "several frames need a frame number pattern"},
      {"--clip Source=" + a1 + " -o " + (dir / "out.tif"), 1, "unknown image format"},
      {"--clip Source=" + a1 + " -o " + (dir / "out.jpg"), 1, "JPEG is read only"},
      {"--clip Source=" + (dir / "missing.jpg") + " -o " + out, 1, "missing.jpg"},
      {"--frames 1 --param sourceOffset=-1 --clip Source=" + (dir / "a_#.png") + " -o " + out, 1,
       "a_0.png"},
      {"--clip Source=" + a1 + " -o " + (dir / "nowhere/out.png"), 1, "nowhere/out.png"},
      {"--host nowhere --clip Source=" + a1 + " -o " + out, 2, "unknown host profile"},
      {"--frames 3-1 --clip Source=" + a1 + " -o " + out, 2, "--frames needs"},
      {"--clip Source -o " + out, 2, "--clip needs NAME=FILE"},
  };
  // Taken once, after the inputs are written. A file left by one case would also fail the cases
  // after it.
  const std::vector<std::string> before = dir.files();
  for (const Case& c : cases) {
    const Result r = Render(c.arguments);
    EXPECT_EQ(r.exit, c.exit) << c.arguments << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << "\n" << r.output;
    // For the range 1-2 with sizes that differ this covers frame 1 as well: no out_1.png may
    // remain, although the fault lies in frame 2.
    EXPECT_EQ(dir.files(), before) << c.arguments;
  }
}

// PNG holds straight colour: a half-transparent picture comes back with its colours (to the
// rounding of dividing by alpha), not darkened by the premultiplied output it went through.
TEST(RenderTool, HalfTransparentPngRoundTripsStraight) {
  for (const int bits : {8, 16}) {
    TempDir dir;
    const char* depth = bits == 8 ? kOfxBitDepthByte : kOfxBitDepthShort;
    const double maximum = bits == 8 ? 255 : 65535;
    auto input = ImageBuffer::Create(16, 4, depth, kOfxImageComponentRGBA);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 16; ++x) {
        const double colour[4] = {x / 15.0, 1.0 - x / 15.0, y / 3.0, 0.5};
        for (int c = 0; c < 4; ++c) {
          // std::round takes halves away from zero, so alpha 0.5 becomes 128 in 8 bits (from
          // 127.5) and 32768 in 16 bits (from 32767.5).
          const double v = std::round(colour[c] * maximum);
          if (bits == 8)
            *input->at<uint8_t>(x, y, c) = static_cast<uint8_t>(v);
          else
            *input->at<uint16_t>(x, y, c) = static_cast<uint16_t>(v);
        }
      }
    }
    // Red reaches the maximum over an alpha of about half, which is straight colour, so the image
    // has to be marked as such before it is written.
    input->premultiplication = kOfxImageUnPreMultiplied;
    Write(dir / "in.png", *input, bits);
    const Result r = Render("--clip Source=" + (dir / "in.png") + " -o " + (dir / "out.png"));
    ASSERT_EQ(r.exit, 0) << r.output;
    std::string error;
    auto output = vantrel_render::ReadImageFile(dir / "out.png", &error);
    ASSERT_NE(output, nullptr) << error;
    EXPECT_EQ(output->premultiplication, kOfxImageUnPreMultiplied);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 16; ++x) {
        for (int c = 0; c < 4; ++c) {
          const double want =
              bits == 8 ? *input->at<uint8_t>(x, y, c) : *input->at<uint16_t>(x, y, c);
          const double got =
              bits == 8 ? *output->at<uint8_t>(x, y, c) : *output->at<uint16_t>(x, y, c);
          // Alpha must come back exactly, colour within one step. In 8 bits, red 17 times 128 /
          // 255 is 8.53. Rounded to 9 and divided by alpha again it gives 17.9, which becomes 18.
          // An error of half a step grows to just under one at this alpha, so 1 is the bound.
          EXPECT_LE(std::fabs(got - want), c == 3 ? 0.0 : 1.0) << bits << " " << x << "," << y;
        }
      }
    }
  }
}

// OpenEXR holds premultiplied colour: a half-transparent PNG written as OpenEXR has its colour
// multiplied by alpha, and comes back straight when that file is written as PNG again.
TEST(RenderTool, StraightColourIsPremultipliedInOpenExr) {
  TempDir dir;
  auto input = Image(40, 6, kOfxBitDepthByte, 5);
  input->premultiplication = kOfxImageUnPreMultiplied;
  Write(dir / "in.png", *input);
  Result r = Render("--clip Source=" + (dir / "in.png") + " -o " + (dir / "out.exr"));
  ASSERT_EQ(r.exit, 0) << r.output;
  std::string error;
  auto exr = vantrel_render::ReadImageFile(dir / "out.exr", &error);
  ASSERT_NE(exr, nullptr) << error;
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 40; ++x) {
      const float alpha = float(*input->at<uint8_t>(x, y, 3)) / 255.0f;
      EXPECT_EQ(*exr->at<float>(x, y, 3), alpha);
      for (int c = 0; c < 3; ++c) {
        // Compared exactly, so the file must hold full float values. At pixel 0, 0 the red byte is
        // 35 and alpha 194, which gives 35 / 255 * 194 / 255, about 0.104.
        ASSERT_EQ(*exr->at<float>(x, y, c), float(*input->at<uint8_t>(x, y, c)) / 255.0f * alpha)
            << x << "," << y << "," << c;
      }
    }
  }
  // The checks below read the pixels as uint8_t, so the PNG has to be written with 8 bits.
  r = Render("--clip Source=" + (dir / "out.exr") + " --bits 8 -o " + (dir / "back.png"));
  ASSERT_EQ(r.exit, 0) << r.output;
  auto back = vantrel_render::ReadImageFile(dir / "back.png", &error);
  ASSERT_NE(back, nullptr) << error;
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 40; ++x) {
      // Alpha 0 keeps no colour.
      if (*input->at<uint8_t>(x, y, 3) == 0) continue;
      for (int c = 0; c < 4; ++c) {
        // One step is enough even at low alpha, because the premultiplied colour was kept as float
        // and not rounded to a byte.
        EXPECT_LE(std::abs(int(*back->at<uint8_t>(x, y, c)) - int(*input->at<uint8_t>(x, y, c))), 1)
            << x << "," << y << "," << c;
      }
    }
  }
}

// Values outside a parameter's declared range are clamped to it, as hosts do, and said so.
TEST(RenderTool, ParameterValuesAreClampedToTheirRange) {
  TempDir dir;
  auto input = Image(40, 6, kOfxBitDepthByte, 4);
  Write(dir / "in.png", *input);
  // One value beyond each end of the range. The message repeats the value as it was typed, so
  // -1e12 is not expanded.
  const std::pair<std::string, std::string> cases[] = {
      {"5000", "parameter 'sourceOffset': 5000 is outside its range -1000 to 1000; "
               "clamped to 1000"},
      {"-1e12", "parameter 'sourceOffset': -1e12 is outside its range -1000 to 1000; "
                "clamped to -1000"},
  };
  for (const auto& [value, message] : cases) {
    const Result r = Render("--param sourceOffset=" + value + " --clip Source=" + (dir / "in.png") +
                            " -o " + (dir / "out.png"));
    // Clamping is a notice and not a refusal, so the run still succeeds.
    ASSERT_EQ(r.exit, 0) << r.output;
    EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
    // The input name has no frame pattern, so an offset of 1000 frames either way still reads this
    // one image.
    ExpectSame(*input, dir / "out.png");
  }
}

// An output that is one of the effects' failure colours over the whole window is a failed
// render, even with a status of success and no message.
TEST(RenderTool, AnOutputInAFailureColourExitsNonZero) {
  struct Case {
    const char* depth;
    const char* file;
    float rgba[4];
    const char* message; // empty: a picture, rendered
  };
  // Transparent blue has full blue at alpha 0, which premultiplied data can hold but a straight
  // PNG cannot give back, so it goes through OpenEXR. The last row differs from red in alpha alone
  // and must pass as a picture.
  const Case cases[] = {
      {kOfxBitDepthByte, "red.png", {1, 0, 0, 1}, "failure colour red"},
      {kOfxBitDepthShort, "orange.png", {0.9f, 0.6f, 0, 1}, "failure colour orange"},
      {kOfxBitDepthFloat, "blue.exr", {0, 0, 1, 0}, "failure colour transparent blue"},
      {kOfxBitDepthFloat, "darkred.exr", {0.5f, 0, 0, 0.5f}, "failure colour dark red"},
      {kOfxBitDepthByte, "nearly.png", {1, 0, 0, 0.8f}, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Painted in float first and converted afterwards, so the table can give its colours as
    // fractions for all depths.
    auto image = ImageBuffer::Create(40, 6, kOfxBitDepthFloat, kOfxImageComponentRGBA);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 40; ++x) {
        for (int ch = 0; ch < 4; ++ch) *image->at<float>(x, y, ch) = c.rgba[ch];
      }
    }
    auto converted = vantrel_render::ConvertDepth(*image, c.depth);
    // The file holds the colour as the effect would paint it in the output.
    converted->premultiplication = std::string(c.file).find(".exr") != std::string::npos
                                       ? kOfxImagePreMultiplied
                                       : kOfxImageUnPreMultiplied;
    Write(dir / c.file, *converted, std::string(c.depth) == kOfxBitDepthShort ? 16 : 8);
    const Result r = Render("--clip Source=" + (dir / c.file) + " -o " + (dir / "out.exr"));
    // An empty message marks the row that must succeed.
    if (*c.message) {
      EXPECT_EQ(r.exit, 1) << c.file << "\n" << r.output;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << c.file << "\n" << r.output;
      // The input alone remains: the output in the failure colour must not be left on disk.
      EXPECT_EQ(dir.files().size(), 1u) << c.file;
    } else {
      EXPECT_EQ(r.exit, 0) << c.file << "\n" << r.output;
    }
  }
}

// Clips are checked against the chosen context's clips, which the message lists.
TEST(RenderTool, ClipsAreTheContextsOwn) {
  TempDir dir;
  Write(dir / "in.png", *Image(40, 6, kOfxBitDepthByte));
  const std::string in = dir / "in.png";
  struct Case {
    std::string arguments;
    std::string message;
  };
  // The first row also gives a valid Source, so that Matte is the one thing wrong with it.
  const Case cases[] = {
      {"--context OfxImageEffectContextGeneral --clip Source=" + in + " --clip Matte=" + in,
       "no input clip 'Matte' in the OfxImageEffectContextGeneral context; the "
       "OfxImageEffectContextGeneral context's input clips are Source"},
      {"--context OfxImageEffectContextGeneral --clip Source=" + in + " --clip Source=" + in,
       "the clip 'Source' is given twice"},
      {"--context OfxImageEffectContextGeneral", "the input clip 'Source' needs a file (--clip); "
                                                 "the OfxImageEffectContextGeneral context's "
                                                 "input clips are Source"},
  };
  for (const Case& c : cases) {
    // The output is added here for all rows. Without -o and clips the tool would describe the
    // bundle and exit with 0, as the next test shows.
    const Result r = Render(c.arguments + " -o " + (dir / "out.png"));
    EXPECT_EQ(r.exit, 1) << c.arguments << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << "\n" << r.output;
  }
}

TEST(RenderTool, DescribesABundleWithoutOutput) {
  const Result r = Render("--host resolve-color");
  ASSERT_EQ(r.exit, 0) << r.output;
  EXPECT_NE(r.output.find("identifier  org.vantrel.CopyTest"), std::string::npos) << r.output;
  // The expected texts include the column spacing, so a change to the layout of the listing has to
  // be made here too.
  EXPECT_NE(r.output.find("clip        Source: OfxImageComponentRGBA, OfxImageComponentAlpha"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("param       behaviour [OfxParamTypeChoice] 0"), std::string::npos)
      << r.output;
}

} // namespace
