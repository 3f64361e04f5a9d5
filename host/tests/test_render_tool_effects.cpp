// vantrel-render on the shipped effects, as a user drives it: the description a user writes
// --param lines from, failures that end in a signal colour, values beyond a parameter's range,
// stills between frames, clips of another context, stored analyses a project holds, frames the
// effect passes through, and what the tool says where an effect is made for other hosts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/StandInHost.h"
#include "host/tools/ImageFiles.h"
#include "testsupport/bundles.h"
#include "testsupport/text.h"

namespace {

namespace fs = std::filesystem;
using standin::ImageBuffer;

struct Result {
  int exit = -1;
  std::string output; // standard output and error together
};

Result RunTool(const std::string& bundle, const std::string& arguments) {
  const std::string command =
      vtest::Joined({VANTREL_RENDER_TOOL, " \"", bundle, "\" ", arguments, " 2>&1"});
  Result r;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) r.output.append(buffer, n);
  const int status = pclose(pipe);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// One run of the tool writing output: its exit code, a text its output holds, and the output file
// there exactly when it exits 0.
void ExpectToolRun(const std::string& bundle, const std::string& arguments, int exit,
                   const std::string& message, const std::string& output) {
  fs::remove(output);
  const Result r = RunTool(bundle, arguments + " -o " + output);
  EXPECT_EQ(r.exit, exit) << arguments << "\n" << r.output;
  EXPECT_NE(r.output.find(message), std::string::npos) << arguments << "\n" << r.output;
  EXPECT_EQ(fs::exists(output), exit == 0) << arguments;
}

class TempDir {
public:
  TempDir() {
    char pattern[] = "/tmp/vantrel-render-effects-XXXXXX";
    if (const char* dir = mkdtemp(pattern)) path_ = dir;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
  fs::path path_;
};

// An opaque 8-bit picture with texture in every channel, written as PNG.
std::string Picture(const TempDir& dir, const std::string& name, int width, int height, int seed) {
  auto image = ImageBuffer::Create(width, height, kOfxBitDepthByte, kOfxImageComponentRGBA);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image->at<uint8_t>(x, y);
      p[0] = static_cast<uint8_t>(40 + (x * 3 + y + seed * 11) % 160);
      p[1] = static_cast<uint8_t>(30 + (y * 5 + x * seed) % 170);
      p[2] = static_cast<uint8_t>(60 + (x * y + seed * 7) % 120);
      p[3] = 255;
    }
  }
  image->premultiplication = kOfxImageUnPreMultiplied;
  const std::string path = dir / name;
  std::string error;
  EXPECT_TRUE(vantrel_render::WriteImageFile(path, *image, 8, &error)) << error;
  return path;
}

// The description is what a user writes --param lines from: every choice's options with their
// indices, every number's range and default, the page. Pinned whole for one effect; set
// VANTREL_UPDATE_GOLDEN=1 to rewrite the file after a deliberate change.
TEST(RenderToolEffects, DescriptionOfAnEffectIsPinned) {
  const Result r = RunTool(VANTREL_COLORBASIC_BUNDLE, "");
  ASSERT_EQ(r.exit, 0) << r.output;
  const std::string golden = vtest::Joined({VANTREL_TOOL_GOLDEN_DIR, "/colorbasic_describe.txt"});
  if (std::getenv("VANTREL_UPDATE_GOLDEN")) {
    std::ofstream(golden, std::ios::binary) << r.output;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  const std::string expected((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(r.output, expected);
}

// Views of different sizes fail the run with the effect's own reason (its red frame alone would
// fail it too, as RenderTool.AnOutputInAFailureColourExitsNonZero shows); a still time between frames is served by the nearest frame's file, so the render has its still.
TEST(RenderToolEffects, SignalColoursFailAndStillsBetweenFramesRender) {
  TempDir dir;
  const std::string target = Picture(dir, "target.png", 64, 48, 1);
  const std::string smaller = Picture(dir, "smaller.png", 64, 40, 2);
  Picture(dir, "source_0.png", 64, 48, 3);
  Picture(dir, "source_1.png", 64, 48, 4);
  struct Case {
    const char* bundle;
    std::string arguments;
    int exit;
    std::string message;
  };
  const Case cases[] = {
      {VANTREL_STEREO_BUNDLE, "--clip Target=" + target + " --clip MatchTo=" + smaller, 1,
       "differ in size; views of one size are needed"},
      {VANTREL_COLOR_BUNDLE,
       "--host vegas --clip Source=" + (dir / "source_#.png") +
           " --param frameToMatch=1 --param still1Time=-0.5",
       0, ""},
      {VANTREL_COLOR_BUNDLE,
       "--host vegas --frames 1 --clip Source=" + (dir / "source_#.png") +
           " --param frameToMatch=1 --param still1Time=0.5",
       0, ""},
  };
  for (const Case& c : cases) {
    ExpectToolRun(c.bundle, c.arguments, c.exit, c.message, dir / "out.png");
  }
}

// Values beyond a parameter's declared range are clamped as hosts clamp them, and said so: the
// render is a picture, not an all-zero or signal-coloured frame.
TEST(RenderToolEffects, ValuesBeyondTheRangeAreClamped) {
  TempDir dir;
  const std::string a = Picture(dir, "a.png", 64, 48, 5);
  const std::string b = Picture(dir, "b.png", 64, 48, 6);
  struct Case {
    const char* bundle;
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {VANTREL_COLORBASIC_BUNDLE,
       "--clip Source=" + a + " --clip Reference=" + b + " --param applyAmount=1e300",
       "parameter 'applyAmount': 1e300 is outside its range -100 to 200; clamped to 200"},
      {VANTREL_STEREO_BUNDLE,
       "--clip Target=" + a + " --clip MatchTo=" + b + " --param localBlockRadius=1e9",
       "parameter 'localBlockRadius': 1e9 is outside its range 0 to 200; clamped to 200"},
  };
  for (const Case& c : cases) {
    const std::string output = dir / "out.png";
    const Result r = RunTool(c.bundle, c.arguments + " -o " + output);
    ASSERT_EQ(r.exit, 0) << c.arguments << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    std::string error;
    auto image = vantrel_render::ReadImageFile(output, &error);
    ASSERT_NE(image, nullptr) << error;
    int largest = 0;
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        for (int ch = 0; ch < 3; ++ch)
          largest = std::max<int>(largest, *image->at<uint8_t>(x, y, ch));
      }
    }
    EXPECT_GT(largest, 0) << c.arguments;
  }
}

// PNG holds straight colour: a half-transparent picture matched to itself comes back as it
// went in (to the rounding of dividing by alpha), not darkened by the effect's premultiplied
// output.
TEST(RenderToolEffects, HalfTransparentPngComesBackStraight) {
  TempDir dir;
  auto image = ImageBuffer::Create(64, 48, kOfxBitDepthByte, kOfxImageComponentRGBA);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = image->at<uint8_t>(x, y);
      p[0] = static_cast<uint8_t>(40 + x * 3);
      p[1] = static_cast<uint8_t>(200 - y * 2);
      p[2] = static_cast<uint8_t>(60 + (x * y) % 120);
      p[3] = 128;
    }
  }
  image->premultiplication = kOfxImageUnPreMultiplied;
  std::string error;
  ASSERT_TRUE(vantrel_render::WriteImageFile(dir / "half.png", *image, 8, &error)) << error;
  const Result r =
      RunTool(VANTREL_COLORBASIC_BUNDLE, "--clip Source=" + (dir / "half.png") +
                                             " --clip Reference=" + (dir / "half.png") + " -o " +
                                             (dir / "out.png"));
  ASSERT_EQ(r.exit, 0) << r.output;
  auto output = vantrel_render::ReadImageFile(dir / "out.png", &error);
  ASSERT_NE(output, nullptr) << error;
  int largest = 0;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      for (int c = 0; c < 4; ++c) {
        largest = std::max(largest, std::abs(int(*output->at<uint8_t>(x, y, c)) -
                                             int(*image->at<uint8_t>(x, y, c))));
      }
    }
  }
  EXPECT_LE(largest, 1);
}

// What the effect tells the user reaches standard error with its level on a render that
// succeeds, as on one that fails.
TEST(RenderToolEffects, MessagesArePrintedWithTheirLevel) {
  TempDir dir;
  const std::string a = Picture(dir, "a.png", 64, 48, 8);
  const std::string b = Picture(dir, "b.png", 64, 48, 9);
  const std::string smaller = Picture(dir, "smaller.png", 64, 40, 10);
  struct Case {
    std::string arguments;
    int exit;
    const char* level;
    const char* text;
  };
  const Case cases[] = {
      // Opaque views: the exclusion taken from alpha excludes every pixel.
      {"--clip Target=" + a + " --clip MatchTo=" + b +
           " --param localMatchMode=3 --param useExclusionMatte=1",
       0, "vantrel-render: message: ", "the exclusion mask excludes every pixel"},
      {"--clip Target=" + a + " --clip MatchTo=" + smaller, 1,
       "vantrel-render: error: ", "differ in size"},
  };
  for (const Case& c : cases) {
    const std::string output = dir / "out.png";
    const Result r = RunTool(VANTREL_STEREO_BUNDLE, c.arguments + " -o " + output);
    EXPECT_EQ(r.exit, c.exit) << c.arguments << "\n" << r.output;
    const size_t line = r.output.find(c.level);
    ASSERT_NE(line, std::string::npos) << c.arguments << "\n" << r.output;
    EXPECT_NE(r.output.substr(line, r.output.find('\n', line) - line).find(c.text),
              std::string::npos)
        << c.arguments << "\n"
        << r.output;
  }
}

// A clip that the chosen context names differently is refused with the context's clips, not
// dropped.
TEST(RenderToolEffects, ClipsOfAnotherContextAreRefused) {
  TempDir dir;
  const std::string a = Picture(dir, "a.png", 64, 48, 7);
  const Result r =
      RunTool(VANTREL_STEREO_BUNDLE, "--context OfxImageEffectContextGeneral --clip Source=" + a +
                                         " --clip Target=" + a + " --clip MatchTo=" + a + " -o " +
                                         (dir / "out.png"));
  EXPECT_EQ(r.exit, 1) << r.output;
  EXPECT_NE(r.output.find("no input clip 'Source' in the OfxImageEffectContextGeneral context; "
                          "the OfxImageEffectContextGeneral context's input clips are Target, "
                          "MatchTo, ExclusionMatte (optional)"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(dir / "out.png"));
}

// --context takes a context the effect declares in the host emulated, by the standard's name or
// by that name without its prefix in any case; any other is a bad command line that lists the
// effect's contexts, and nothing is rendered.
TEST(RenderToolEffects, ContextsAreThoseTheEffectDeclares) {
  TempDir dir;
  const std::string a = Picture(dir, "a.png", 64, 48, 11);
  const std::string views = " --clip Target=" + a + " --clip MatchTo=" + a;
  const std::string general = "its contexts are OfxImageEffectContextGeneral (General)";
  struct Case {
    std::string arguments;
    int exit;
    std::string message;
  };
  const Case cases[] = {
      {"--context OfxImageEffectContextGeneral" + views, 0, ""},
      {"--context General" + views, 0, ""},
      {"--context gENERAL" + views, 0, ""},
      {"--context Nonsense" + views, 2, "the effect has no context 'Nonsense'; " + general},
      // Declared in other hosts, not in this one.
      {"--context OfxImageEffectContextFilter" + views, 2,
       "the effect has no context 'OfxImageEffectContextFilter'; " + general},
      {"--context Filter" + views, 2, "the effect has no context 'Filter'; " + general},
      {"--context OfxImageEffectContextgeneral" + views, 2,
       "the effect has no context 'OfxImageEffectContextgeneral'; " + general},
      {"--context OfxImageEffectContext" + views, 2,
       "the effect has no context 'OfxImageEffectContext'; " + general},
      {"--context ''" + views, 2, "--context needs a context name"},
      // Where the host has the effect declare the filter context, its short name takes it.
      {"--host resolve-color --context filter --clip Source=" + a + views, 0, ""},
  };
  for (const Case& c : cases) {
    ExpectToolRun(VANTREL_STEREO_BUNDLE, c.arguments, c.exit, c.message, dir / "out.png");
  }
  const Result described = RunTool(VANTREL_STEREO_BUNDLE, "--host resolve-color --context Filter");
  EXPECT_EQ(described.exit, 0) << described.output;
  EXPECT_NE(described.output.find("\ncontext     OfxImageEffectContextFilter\n"), std::string::npos)
      << described.output;
}

// An effect made for some hosts refuses to load in the others: the tool says so and names the
// --host values under which it loads and declares a context, found by loading it in each profile.
TEST(RenderToolEffects, AnEffectMadeForSomeHostsNamesThem) {
  struct Case {
    const char* bundle;
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {VANTREL_COLOR_BUNDLE, "",
       "org.vantrel.VantrelColor loads only in the hosts it is made for, which the 'unknown' "
       "profile is not; it loads with --host vegas\n"},
      {VANTREL_COLOR_BUNDLE, "--host resolve",
       "org.vantrel.VantrelColor loads only in the hosts it is made for, which the 'resolve' "
       "profile is not; it loads with --host vegas\n"},
      {VANTREL_COLORBASIC_BUNDLE, "--host vegas",
       "org.vantrel.VantrelColorBasic loads only in the hosts it is made for, which the 'vegas' "
       "profile is not; it loads with --host nuke, resolve-edit, resolve-color, resolve-fusion, "
       "resolve-cut, catalyst, fusion, natron, baselight or unknown\n"},
      // Loaded, yet with no context to render in.
      {VANTREL_COLOR_BUNDLE, "--host fusion",
       "org.vantrel.VantrelColor declares no context to render in under the 'fusion' profile; "
       "it loads and declares one with --host vegas\n"},
      {VANTREL_COLOR_BUNDLE, "--host fusion --context General",
       "org.vantrel.VantrelColor declares no context to render in under the 'fusion' profile; "
       "it loads and declares one with --host vegas\n"},
  };
  for (const Case& c : cases) {
    const Result r = RunTool(c.bundle, c.arguments);
    EXPECT_EQ(r.exit, 1) << c.arguments << "\n" << r.output;
    EXPECT_NE(r.output.find("vantrel-render: " + c.message), std::string::npos)
        << c.arguments << "\n"
        << r.output;
  }
  const Result loaded = RunTool(VANTREL_COLOR_BUNDLE, "--host vegas");
  EXPECT_EQ(loaded.exit, 0) << loaded.output;
}

// A float picture with values far above 1 (a plate's highlights), opaque, as OpenEXR.
std::shared_ptr<ImageBuffer> FloatPlate(int width, int height, int seed) {
  auto image = ImageBuffer::Create(width, height, kOfxBitDepthFloat, kOfxImageComponentRGBA);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float* p = image->at<float>(x, y);
      p[0] = 0.05f + 0.9f * float((x * 3 + y + seed * 11) % 29) / 28.0f;
      p[1] = 0.1f + 0.7f * float((y * 5 + x * (seed + 1)) % 23) / 22.0f;
      p[2] = 0.2f + 0.6f * float((x * y + seed * 7) % 19) / 18.0f;
      p[3] = 1.0f;
    }
  }
  // A few highlights spread the histogram's range over many units.
  for (int i = 0; i < 6; ++i)
    image->at<float>((i * 13 + seed) % width, (i * 7) % height)[0] = 11.0f + i;
  image->premultiplication = kOfxImagePreMultiplied;
  return image;
}

// A float plate of grain (each value drawn apart) with the same highlights: its histogram
// analysis is a rank map whose knots follow the grain, a text far longer than FloatPlate's.
std::shared_ptr<ImageBuffer> GrainPlate(int width, int height, int seed) {
  auto image = FloatPlate(width, height, seed);
  uint32_t state = 2654435761u * uint32_t(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        float& v = image->at<float>(x, y)[c];
        state = state * 1664525u + 1013904223u;
        if (v < 2.0f) v = 0.05f + 0.9f * float(state >> 8) / float(1u << 24);
      }
  return image;
}

std::string WriteExr(const TempDir& dir, const std::string& name, const ImageBuffer& image) {
  const std::string path = dir / name;
  std::string error;
  EXPECT_TRUE(vantrel_render::WriteImageFile(path, image, 16, &error)) << error;
  return path;
}

bool SamePixels(const ImageBuffer& a, const ImageBuffer& b) {
  if (a.width != b.width || a.height != b.height || a.depth != b.depth) return false;
  for (int y = 0; y < a.height; ++y) {
    if (std::memcmp(a.pixel(a.x1, a.y1 + y), b.pixel(b.x1, b.y1 + y),
                    size_t(a.width) * a.bytesPerPixel()) != 0)
      return false;
  }
  return true;
}

// A stored analysis reaches vantrel-render as a project holds it, by text or from a file (a
// float plate's histogram text is beyond what one argument may hold), and the render is the one
// the effect gives in a host that opens that project: under every profile that stores the text.
TEST(RenderToolEffects, StoredAnalysesRenderAsInAHost) {
  TempDir dir;
  // Histogram 1 analyses grain plates, whose text is beyond what one argument may hold.
  const auto analysed = FloatPlate(64, 48, 1), reference = FloatPlate(64, 48, 2);
  const auto grainAnalysed = GrainPlate(128, 96, 1), grainReference = GrainPlate(128, 96, 2);
  const auto shot = FloatPlate(64, 48, 3);
  const std::string shotFile = WriteExr(dir, "shot.exr", *shot);
  constexpr int kUseStoredAnalysis = 5;
  // Histogram 1's text from a file, mean shift's by text, each under half the profiles.
  struct Case {
    const char* host;
    const char* context;
    int method;
  };
  const Case cases[] = {{"unknown", kOfxImageEffectContextGeneral, 3},
                        {"nuke", kOfxImageEffectContextGeneral, 1},
                        {"natron", kOfxImageEffectContextGeneral, 3},
                        {"baselight", kOfxImageEffectContextGeneral, 1},
                        {"fusion", kOfxImageEffectContextGeneral, 3},
                        {"catalyst", kOfxImageEffectContextFilter, 1}};
  for (const Case& c : cases) {
    standin::HostProfile profile;
    ASSERT_TRUE(standin::HostProfile::FromShortName(c.host, &profile));
    for (const int method : {c.method}) {
      SCOPED_TRACE(std::string(c.host) + " method " + std::to_string(method));
      // Store Analysis as the user presses it in the host.
      std::string text;
      {
        vtest::LoadedEffect e(VANTREL_COLORBASIC_BUNDLE, profile, c.context, true);
        ASSERT_TRUE(e.ok());
        e.instance->clip("Source")->connect(method == 3 ? grainAnalysed : analysed);
        e.instance->clip("Reference")->connect(method == 3 ? grainReference : reference);
        e.param("transferMethod")->setValue({{double(method)}, {}});
        const OfxStatus pressed =
            e.param("storeAnalysis")->type().kind == standin::ParamKind::kPushButton
                ? e.instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeParameter,
                                              "storeAnalysis", 0)
                : e.set("storeAnalysis", {1});
        ASSERT_EQ(pressed, kOfxStatOK);
        ASSERT_EQ(e.instance->syncPrivateData(), kOfxStatOK);
        text = e.param("storedTransferData")->valueAt(0).text;
      }
      // Histogram 1 of a plate beyond [-0.5, 1.5] stores its rank map (the third version).
      ASSERT_EQ(text.rfind(method == 3 ? "3 1 " : "2 1 ", 0), 0u) << text.substr(0, 40);
      // The project opened again: the instance made with its values renders another frame.
      std::shared_ptr<ImageBuffer> expected;
      {
        vtest::LoadedEffect e(
            VANTREL_COLORBASIC_BUNDLE, profile, c.context, true, [&](standin::Instance& made) {
              made.param("storedTransferData")->setValue({{}, text});
              made.param("transferMethod")->setValue({{double(kUseStoredAnalysis)}, {}});
            });
        ASSERT_TRUE(e.ok());
        e.instance->clip("Source")->connect(shot);
        expected = ImageBuffer::Create(64, 48, kOfxBitDepthFloat, kOfxImageComponentRGBA);
        expected->premultiplication = kOfxImagePreMultiplied;
        e.instance->setOutput(expected);
        ASSERT_EQ(e.instance->render(0), kOfxStatOK);
        ASSERT_TRUE(e.host.messages().empty()) << e.host.messages()[0].text;
      }
      // The analysis moves the shot: a render that ignored it would not pass.
      ASSERT_FALSE(SamePixels(*expected, *shot));
      std::string value = "'" + text + "'";
      if (method == 3) {
        // Beyond what one argument may hold.
        EXPECT_GT(text.size(), size_t{128 * 1024});
        std::ofstream(dir / "stored.txt", std::ios::binary) << text << "\n";
        value = "@" + (dir / "stored.txt");
      }
      const std::string output = dir / "out.exr";
      fs::remove(output);
      const Result r =
          RunTool(VANTREL_COLORBASIC_BUNDLE, vtest::Joined({"--host ", c.host, " --context ",
                                                            c.context, " --clip Source=", shotFile,
                                                            " --param transferMethod=5 --param "
                                                            "storedTransferData=",
                                                            value, " -o ", output}));
      ASSERT_EQ(r.exit, 0) << r.output;
      std::string error;
      const auto rendered = vantrel_render::ReadImageFile(output, &error);
      ASSERT_NE(rendered, nullptr) << error;
      EXPECT_TRUE(SamePixels(*rendered, *expected));
    }
  }
}

// A frame the effect passes an input through (one under 32 pixels wide, or the reference
// shown) is that input, and the tool says which; a frame it renders gets no such word.
TEST(RenderToolEffects, FramesPassedThroughAreSaid) {
  TempDir dir;
  const std::string narrow = Picture(dir, "narrow.png", 24, 16, 12);
  const std::string narrowReference = Picture(dir, "narrow-reference.png", 24, 16, 13);
  const std::string wide = Picture(dir, "wide.png", 64, 48, 14);
  const std::string wideReference = Picture(dir, "wide-reference.png", 64, 48, 15);
  const std::string notice = "vantrel-render: notice: frame 0 is not rendered: the effect passes ";
  struct Case {
    const char* bundle;
    std::string arguments;
    std::string passed; // the file passed through, or "" for a render
    std::string message;
  };
  const Case cases[] = {
      {VANTREL_COLORBASIC_BUNDLE,
       "--clip Source=" + narrow + " --clip Reference=" + narrowReference, narrow,
       notice + "clip 'Source' through unchanged\n"},
      {VANTREL_STEREO_BUNDLE, "--clip Target=" + narrow + " --clip MatchTo=" + narrowReference,
       narrow, notice + "clip 'Target' through unchanged\n"},
      {VANTREL_COLORBASIC_BUNDLE,
       "--clip Source=" + wide + " --clip Reference=" + wideReference +
           " --param \"transferMethod=Show image used to get color from\"",
       wideReference, notice + "clip 'Reference' through unchanged\n"},
      {VANTREL_COLORBASIC_BUNDLE, "--clip Source=" + wide + " --clip Reference=" + wideReference,
       "", ""},
  };
  for (const Case& c : cases) {
    const std::string output = dir / "out.png";
    fs::remove(output);
    const Result r = RunTool(c.bundle, c.arguments + " -o " + output);
    ASSERT_EQ(r.exit, 0) << c.arguments << "\n" << r.output;
    if (c.message.empty()) {
      EXPECT_EQ(r.output.find("notice"), std::string::npos) << c.arguments << "\n" << r.output;
    } else {
      EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << "\n" << r.output;
    }
    std::string error;
    const auto rendered = vantrel_render::ReadImageFile(output, &error);
    ASSERT_NE(rendered, nullptr) << error;
    if (c.passed.empty()) continue;
    const auto input = vantrel_render::ReadImageFile(c.passed, &error);
    ASSERT_NE(input, nullptr) << error;
    EXPECT_TRUE(SamePixels(*rendered, *input)) << c.arguments;
  }
}

// What the command line holds is taken once and plainly: a parameter given twice is refused, a
// value file that cannot be read is named, and a value file's line ends at its end are left out.
// A box the effect shows (DaVinci Resolve's Edit page) reaches standard error with its level, as
// the effect's messages do.
TEST(RenderToolEffects, ParameterLinesAndBoxesAreTold) {
  TempDir dir;
  const std::string a = Picture(dir, "a.png", 64, 48, 16);
  const std::string clips = "--clip Source=" + a + " --clip Reference=" + a;
  std::ofstream(dir / "amount.txt") << "50\r\n\n";
  struct Case {
    std::string arguments;
    int exit;
    std::string message;
  };
  const Case cases[] = {
      {clips + " --param applyAmount=50 --param applyAmount=60", 1,
       "vantrel-render: the parameter 'applyAmount' is given twice\n"},
      {clips + " --param transferMethod=2 --param colorSpace=1 --param transferMethod=2", 1,
       "vantrel-render: the parameter 'transferMethod' is given twice\n"},
      {clips + " --param storedTransferData=@" + (dir / "missing.txt"), 1,
       "vantrel-render: parameter 'storedTransferData': " + (dir / "missing.txt") +
           ": No such file or directory\n"},
      {clips + " --param applyAmount=@", 1,
       "vantrel-render: parameter 'applyAmount': '@' needs a file name\n"},
      // A number from a file, its line ends left out.
      {clips + " --param applyAmount=@" + (dir / "amount.txt"), 0, ""},
      {clips + " --param applyAmount=@" + (dir / "amount.txt") + " --param limitChange=300", 0,
       "vantrel-render: parameter 'limitChange': 300 is outside its range 0 to 200; clamped to "
       "200\n"},
  };
  for (const Case& c : cases) {
    ExpectToolRun(VANTREL_COLORBASIC_BUNDLE, c.arguments, c.exit, c.message, dir / "out.png");
  }
  const Result box = RunTool(VANTREL_COLORBASIC_BUNDLE, "--host resolve-edit");
  EXPECT_EQ(box.exit, 0) << box.output;
  EXPECT_NE(box.output.find("vantrel-render: warning: Talvix Effects Warning: Vantrel Color Basic "
                            "plugin cannot be applied in DaVinci Resolve Edit page. Please use it "
                            "in the Fusion page.\n"),
            std::string::npos)
      << box.output;
}

} // namespace
