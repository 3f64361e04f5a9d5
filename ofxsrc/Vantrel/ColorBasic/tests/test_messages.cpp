// Where the messages of VantrelColorBasic reach each host: errors, informations and notes go
// through the second message suite where the host has one, with the message type and the effect
// handle each host shows best.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "colorbasic_support.h"

namespace {

using namespace colorbasic_test;

enum class Kind { kError, kInfo, kNote };

// Makes the effect post one message of a kind through a render, and returns what the host got.
std::vector<standin::MessageRecord> PostOne(Effect& e, Kind kind) {
  e.host.clearMessages();
  switch (kind) {
  case Kind::kError:
    // "None" copies the Source, which does not fit the Output.
    e.setValue("transferMethod", 0);
    e.instance->clip("Source")->connect(Image(4, 4));
    EXPECT_EQ(e.render(0, Image(5, 5)), kOfxStatOK);
    break;
  case Kind::kInfo:
    e.setValue("transferMethod", 0);
    e.instance->clip("Source")->connect(Image(4, 4));
    e.instance->clip("Output")->fetchStatus = kOfxStatFailed;
    EXPECT_EQ(e.render(0, Image(4, 4)), kOfxStatFailed);
    e.instance->clip("Output")->fetchStatus = kOfxStatOK;
    break;
  case Kind::kNote:
    // A premultiplied Source with colour under zero alpha in one pixel.
    e.setValue("transferMethod", 1);
    e.instance->clip("Source")->connect(MakeImage(
        4, 4,
        [](int x, int y) {
          return x == 0 && y == 0 ? Pixel{0.2f, 0.0f, 0.0f, 0.0f} : Pixel{0.2f, 0.3f, 0.4f, 1.0f};
        },
        kOfxBitDepthByte));
    EXPECT_EQ(e.render(0, Image(4, 4)), kOfxStatOK);
    break;
  }
  return e.host.messages();
}

TEST(ColorBasicMessages, EachHostGetsEachKindWhereItShowsIt) {
  struct Case {
    const char* label;
    HostProfile profile;
    Kind kind;
    const char* type;
    bool toEffect;
    const char* text;
  };
  HostProfile hitFilm = HostProfile::Named("com.FXHOME.HITFILM");
  HostProfile resolve = HostProfile::Resolve(standin::ResolvePage::kFusion);
  const std::string error =
      "VantrelColorBasicPlugin::renderCopy(): Source dimensions (4,4) do not match output image "
      "dimensions (5, 5).";
  const std::string info = "VantrelColorBasicPlugin::renderCopy(): Empty Output image";
  const std::string note = "VantrelColorBasicOFX::renderVantrelColorBasic(): Warning: The source "
                           "image has non-zero RGB values in a pixel with zero in Alpha channel.";
  const char* err = kOfxMessageError;
  const char* msg = kOfxMessageMessage;
  const char* log = kOfxMessageLog;
  const Case cases[] = {
      {"nuke error", HostProfile::Nuke(), Kind::kError, log, false, "\n"},
      {"toxik error", Toxik(), Kind::kError, msg, true, ""},
      {"fusion error", HostProfile::Fusion(), Kind::kError, err, true, ""},
      {"hitfilm error", hitFilm, Kind::kError, err, true, ""},
      {"resolve error", resolve, Kind::kError, err, false, ""},
      {"nuke info", HostProfile::Nuke(), Kind::kInfo, log, false, "\n"},
      {"toxik info", Toxik(), Kind::kInfo, msg, false, ""},
      {"fusion info", HostProfile::Fusion(), Kind::kInfo, msg, true, ""},
      {"hitfilm info", hitFilm, Kind::kInfo, msg, true, ""},
      {"resolve info", resolve, Kind::kInfo, msg, false, ""},
      // The render's note is no warning: a log on Nuke, addressed to the effect elsewhere.
      {"nuke note", HostProfile::Nuke(), Kind::kNote, log, false, "\n\n"},
      {"toxik note", Toxik(), Kind::kNote, msg, true, "\n"},
      {"fusion note", HostProfile::Fusion(), Kind::kNote, msg, true, ""},
      {"hitfilm note", hitFilm, Kind::kNote, msg, true, ""},
      {"resolve note", resolve, Kind::kNote, msg, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile);
    ASSERT_TRUE(e.ok());
    const auto messages = PostOne(e, c.kind);
    ASSERT_EQ(messages.size(), 1u);
    const standin::MessageRecord& m = messages[0];
    const std::string& text = c.kind == Kind::kError ? error : c.kind == Kind::kInfo ? info : note;
    EXPECT_EQ(m.text, text + c.text);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.handle != nullptr, c.toEffect);
    EXPECT_EQ(m.format, "%s");
    EXPECT_EQ(m.suiteVersion, 2);
  }
}

TEST(ColorBasicMessages, HostsWithoutTheSecondSuiteGetTheFirst) {
  HostProfile profile = HostProfile::Unknown();
  profile.messageSuiteV2 = false;
  Effect e(profile);
  ASSERT_TRUE(e.ok());
  const auto messages = PostOne(e, Kind::kError);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].suiteVersion, 1);
  EXPECT_EQ(messages[0].type, kOfxMessageError);
}

TEST(ColorBasicMessages, TheNoteComesOncePerInstance) {
  for (int instance = 0; instance < 2; ++instance) {
    Effect e;
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(PostOne(e, Kind::kNote).size(), 1u) << instance;
    EXPECT_EQ(PostOne(e, Kind::kNote).size(), 0u) << instance;
  }
}

TEST(ColorBasicMessages, AnOpaqueFirstSourceIsTheOneCheck) {
  // The first premultiplied render checks for colour under zero alpha, and only it: an opaque
  // Source has nothing to find, and colour under zero alpha in a later one is not told about.
  // Histogram 1 on its float road and, with a gamma space, on the general road.
  const PixelFormula hidden = [](int x, int y) {
    return x == 1 && y == 2 ? Pixel{0.4f, 0, 0, 0} : Picture(1)(x, y);
  };
  for (int gamma : {0, 1}) {
    SCOPED_TRACE(gamma);
    Effect e;
    ASSERT_TRUE(e.ok());
    e.setValue("transferMethod", 3);
    e.setValue("gammaSpace", gamma);
    e.instance->clip("Reference")->connect(MakeImage(8, 8, Picture(2)));
    for (const PixelFormula& source : {PixelFormula(Picture(1)), hidden}) {
      e.instance->clip("Source")->connect(MakeImage(8, 8, source));
      EXPECT_EQ(e.render(0, MakeImage(8, 8, Flat({0, 0, 0, 0}))), kOfxStatOK);
    }
    EXPECT_EQ(e.host.messages().size(), 0u);
  }
}

} // namespace
