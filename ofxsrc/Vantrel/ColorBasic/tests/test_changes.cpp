// VantrelColorBasic answering parameter and clip changes: the controls the transfer method and
// match mode enable, the DaVinci Resolve notices, the Source size kept in the stored text, and
// the reference frame retired after a clip change.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "colorbasic_support.h"
#include "testsupport/refused_store_analysis.h"

namespace {

using namespace colorbasic_test;

// The named parameters' states, "1" or "0" each (a missing one as "-").
std::string States(const Effect& e, const std::vector<std::string>& names, const char* property) {
  std::string s;
  for (const std::string& n : names) {
    const int v = e.prop(n, property);
    s += v < 0 ? "-" : std::to_string(v);
  }
  return s;
}

const std::vector<std::string> kFeeds = {"colorSpace", "matchMode", "referenceFrame",
                                         "storeAnalysis"};

TEST(ColorBasicChanges, MethodAndMatchModeEnableWhatFeedsAnAnalysis) {
  struct Case {
    const char* label;
    HostProfile profile;
    Build build;
    std::string initial;      // enabled states of kFeeds after creation
    std::string stored;       // with "Use stored analysis"
    std::string live;         // back to "Mean shift" (Every Frame)
    std::string singleFrame;  // then Single Frame
    std::string storedSecret; // secret states with "Use stored analysis"
  };
  const Case cases[] = {
      {"nuke", HostProfile::Nuke(), Build::kShipped, "1101", "0000", "1101", "1111", "0000"},
      // Where positions are fractions of the image the reference frame is always in use.
      {"catalyst", HostProfile::CatalystEdit(), Build::kShipped, "1111", "0000", "1111", "1111",
       "0000"},
      {"vegas", HostProfile::Vegas(), Build::kEveryHost, "1111", "0000", "1111", "1111", "0000"},
      // Fusion hides what it disables.
      {"fusion", HostProfile::Fusion(), Build::kShipped, "1111", "0000", "1111", "1111", "1111"},
      // Without enabling nothing changes.
      {"unknown host", HostProfile::Unknown(), Build::kShipped, "1101", "1101", "1101", "1101",
       "0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile, c.build, c.profile.name == "com.sony.Catalyst.Edit" ? kFilter : kGeneral);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(States(e, kFeeds, kOfxParamPropEnabled), c.initial);
    ASSERT_EQ(e.set("transferMethod", {5}), kOfxStatOK);
    EXPECT_EQ(States(e, kFeeds, kOfxParamPropEnabled), c.stored);
    EXPECT_EQ(States(e, kFeeds, kOfxParamPropSecret), c.storedSecret);
    ASSERT_EQ(e.set("transferMethod", {1}), kOfxStatOK);
    EXPECT_EQ(States(e, kFeeds, kOfxParamPropEnabled), c.live);
    EXPECT_EQ(States(e, kFeeds, kOfxParamPropSecret), "0000");
    ASSERT_EQ(e.set("matchMode", {1}), kOfxStatOK);
    EXPECT_EQ(States(e, kFeeds, kOfxParamPropEnabled), c.singleFrame);
  }
}

TEST(ColorBasicChanges, ResolvePagesWhereTheEffectCannotWorkTellTheUser) {
  struct Case {
    const char* label;
    standin::ResolvePage page;
    const char* context;
    std::string box;
    std::string secret; // of the nine page parameters
  };
  const std::string caption =
      std::string(program_invocation_short_name) + ": warning: Talvix Effects Warning: ";
  const Case cases[] = {
      {"color page", standin::ResolvePage::kColor, kGeneral,
       caption + "Vantrel Color Basic plugin cannot be applied in DaVinci Resolve Color page. "
                 "Please use it in the Fusion page.\n",
       "111111111"},
      {"edit page", standin::ResolvePage::kEdit, kFilter,
       caption + "Vantrel Color Basic plugin cannot be applied in DaVinci Resolve Edit page. "
                 "Please use it in the Fusion page.\n",
       "---------"},
      {"fusion page", standin::ResolvePage::kFusion, kGeneral, "", "000000000"},
  };
  const std::vector<std::string> page = {"transferMethod", "colorSpace",     "gammaSpace",
                                         "matchMode",      "referenceFrame", "storeAnalysis",
                                         "storedAnalysis", "applyAmount",    "limitChange"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The desktop box of the stand-in platform writes "program: warning: caption: text" to
    // standard error.
    testing::internal::CaptureStderr();
    Effect e(HostProfile::Resolve(c.page), Build::kShipped, c.context);
    const std::string boxes = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(boxes, c.box);
    EXPECT_EQ(States(e, page, kOfxParamPropSecret), c.secret);
  }
}

TEST(ColorBasicChanges, ClipChangesRetireAReferenceFrameInUse) {
  struct Case {
    const char* label;
    HostProfile profile;
    Build build;
    const char* clip;
    double frameAfter;
    int enabledAfter;
  };
  const Case cases[] = {
      {"nuke, reference", HostProfile::Nuke(), Build::kShipped, "Reference", 0, 0},
      {"nuke, source", HostProfile::Nuke(), Build::kShipped, "Source", 0, 0},
      // Hosts that keep positions as fractions leave it alone.
      {"fusion, reference", HostProfile::Fusion(), Build::kShipped, "Reference", 12, 1},
      {"vegas, reference", HostProfile::Vegas(), Build::kEveryHost, "Background", 12, 1},
      // Resolve's Fusion page reads no Source size but retires the frame.
      {"resolve fusion page, source", HostProfile::Resolve(standin::ResolvePage::kFusion),
       Build::kShipped, "Source", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile, c.build);
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e.set("matchMode", {1}), kOfxStatOK);
    e.setValue("referenceFrame", 12);
    const int64_t fetched = e.host.imagesFetched();
    ASSERT_EQ(e.connect(c.clip, Image(8, 4)), kOfxStatOK);
    EXPECT_EQ(e.value("referenceFrame"), std::vector<double>{c.frameAfter});
    EXPECT_EQ(e.prop("referenceFrame", kOfxParamPropEnabled), c.enabledAfter);
    EXPECT_EQ(e.value("matchMode"), std::vector<double>{1});
    if (c.profile.resolvePage == "Fusion") {
      EXPECT_EQ(e.host.imagesFetched(), fetched);
    }
    // A frame already retired is not reset again.
    e.setValue("referenceFrame", 7);
    ASSERT_EQ(e.connect(c.clip, Image(16, 4)), kOfxStatOK);
    EXPECT_EQ(e.value("referenceFrame"), std::vector<double>{7});
  }
}

TEST(ColorBasicChanges, SourceSizeIsKeptInTheStoredText) {
  {
    // A host that writes the stored text at once.
    Effect e(HostProfile::Unknown());
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e.connect("Source", Image(64, 32)), kOfxStatOK);
    EXPECT_EQ(e.param("storedTransferData")->valueAt(0).text, "2 0 0 64 32 8");
    // The same size changes nothing, not even a reference frame in use.
    ASSERT_EQ(e.set("matchMode", {1}), kOfxStatOK);
    e.setValue("referenceFrame", 12);
    e.param("storedTransferData")->setValue({{}, "untouched"});
    ASSERT_EQ(e.connect("Source", Image(64, 32)), kOfxStatOK);
    EXPECT_EQ(e.param("storedTransferData")->valueAt(0).text, "untouched");
    EXPECT_EQ(e.value("referenceFrame"), std::vector<double>{12});
  }
  // Nuke writes the text at its sync; a Source without image there has the project's size.
  Effect nuke(HostProfile::Nuke());
  ASSERT_TRUE(nuke.ok());
  nuke.instance->setProjectSize(1920, 1080);
  ASSERT_EQ(nuke.connect("Source", Image(64, 32)), kOfxStatOK);
  EXPECT_EQ(nuke.param("storedTransferData")->valueAt(0).text, "");
  EXPECT_EQ(nuke.storedText(), "2 0 0 64 32 8");
  nuke.instance->clip("Source")->disconnect();
  ASSERT_EQ(nuke.instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeClip, "Source", 0),
            kOfxStatOK);
  EXPECT_EQ(nuke.storedText(), "2 0 0 1920 1080 8");
}

TEST(ColorBasicChanges, AFailedSourceFetchFailsTheChangeWithAMessage) {
  Effect e;
  ASSERT_TRUE(e.ok());
  e.instance->clip("Source")->connect(Image(8, 4));
  e.instance->clip("Source")->fetchStatus = kOfxStatErrMemory;
  // The framework answers a failed change with 1.
  EXPECT_EQ(e.instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeClip, "Source", 0),
            kOfxStatFailed);
  const auto messages = e.host.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "VantrelColorBasicOFX::getSourceDimensions(): Out of memory.");
  e.host.clearMessages();
  e.instance->clip("Source")->fetchStatus = kOfxStatErrBadHandle;
  EXPECT_EQ(e.instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeClip, "Source", 0),
            kOfxStatFailed);
  ASSERT_EQ(e.host.messages().size(), 1u);
  EXPECT_EQ(e.host.messages()[0].text,
            "VantrelColorBasicOFX::getSourceDimensions(): clipGetImage failed for Source.");
}

} // namespace

namespace {

using namespace colorbasic_test;

// An instance with an opaque Source and Reference of different colours.
struct Matching : Effect {
  Matching() {
    if (!ok()) return;
    instance->clip("Source")->connect(MakeImage(8, 4, Picture(1)));
    instance->clip("Reference")->connect(MakeImage(8, 4, Picture(2)));
  }
};

// The blank-separated fields of a text.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(' ', start), text.size());
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

TEST(ColorBasicStoreAnalysis, StoresTheAnalysisAndSwitchesToIt) {
  for (const HostProfile& profile : {HostProfile::Nuke(), NoPushButtons()}) {
    SCOPED_TRACE(profile.name);
    Effect e(profile);
    ASSERT_TRUE(e.ok());
    e.instance->clip("Source")->connect(MakeImage(8, 4, Flat({0.2f, 0.3f, 0.4f, 1})));
    e.instance->clip("Reference")->connect(MakeImage(8, 4, Flat({0.25f, 0.25f, 0.5f, 1})));
    e.setValue("gammaSpace", 0);
    ASSERT_EQ(e.press("storeAnalysis"), kOfxStatOK);
    EXPECT_EQ(e.value("transferMethod"), std::vector<double>{5});
    EXPECT_EQ(e.value("storedAnalysis"), std::vector<double>{1});
    EXPECT_EQ(e.prop("storedAnalysis", kOfxParamPropEnabled), 0);
    // The check box acts once and is unticked again.
    if (e.param("storeAnalysis")->type().kind == standin::ParamKind::kBoolean) {
      EXPECT_EQ(e.value("storeAnalysis"), std::vector<double>{0});
    }
    // The text is written at once, also on Nuke, which otherwise writes it at its sync: the mean
    // shift's offsets, the Source's size unknown until its clip changes.
    EXPECT_EQ(e.param("storedTransferData")->valueAt(0).text,
              "2 1 1 0.000000 0.000000 0.000000 0.050000 -0.050000 0.100000 0.000000 1.000000 0 "
              "0 0 0 0 32");
  }
}

TEST(ColorBasicStoreAnalysis, MethodsWithoutAnAnalysisAreRefused) {
  for (int method : {0, 5, 6}) {
    SCOPED_TRACE(method);
    Matching e;
    ASSERT_TRUE(e.ok());
    e.setValue("transferMethod", method);
    EXPECT_EQ(e.press("storeAnalysis"), kOfxStatFailed);
    EXPECT_EQ(e.value("transferMethod"), std::vector<double>{double(method)});
    EXPECT_EQ(e.value("storedAnalysis"), std::vector<double>{0});
    EXPECT_EQ(e.storedText(), "2 0 0 0 0 8");
    ASSERT_EQ(e.host.messages().size(), 1u);
    EXPECT_EQ(e.host.messages()[0].text,
              "VantrelColorBasicOFX::computeStats(): Store Analysis needs one of the transfer "
              "methods Mean shift, GainOffset, Histogram 1 or Histogram 2.");
  }
}

TEST(ColorBasicStoreAnalysis, AFailedAnalysisKeepsTheStoredOne) {
  Matching e;
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e.press("storeAnalysis"), kOfxStatOK);
  const std::string stored = e.storedText();
  e.setValue("transferMethod", 4);
  e.instance->clip("Reference")->fetchStatus = kOfxStatErrBadHandle;
  EXPECT_EQ(e.press("storeAnalysis"), kOfxStatFailed);
  EXPECT_EQ(e.storedText(), stored);
  EXPECT_EQ(e.value("transferMethod"), std::vector<double>{4});
  // On a host without push buttons the box shows that nothing new was stored.
  EXPECT_EQ(e.value("storedAnalysis"), std::vector<double>{0});
  ASSERT_EQ(e.host.messages().size(), 1u);
  EXPECT_EQ(e.host.messages()[0].text,
            "VantrelColorBasicPlugin::renderVantrelColorBasic(): Failed to get getColorFrom "
            "image.");
}

// Whichever request of its memory the host refuses, Store Analysis tells the user and keeps the
// analysis stored before: a mean shift's, then a histogram's with its table.
TEST(ColorBasicStoreAnalysis, RefusedMemoryIsToldAndKeepsTheStoredOne) {
  for (int method : {1, 3}) {
    SCOPED_TRACE("method " + std::to_string(method));
    Effect e(HostProfile::Nuke());
    ASSERT_TRUE(e.ok());
    e.instance->clip("Source")->connect(MakeImage(64, 32, Picture(1), kOfxBitDepthFloat));
    e.instance->clip("Reference")->connect(MakeImage(64, 32, Picture(2), kOfxBitDepthFloat));
    vtest::ExpectRefusedStoreAnalysisTellsOutOfMemory(
        e.host, *e.instance, [&] { return e.press("storeAnalysis"); },
        [&] { return e.storedText(); }, "transferMethod", 2, method);
  }
}

// A black Source and Reference (as a nearly black 16-bit plate taken out of linear light gives)
// leave a histogram's grid no width: the analysis is measured on the grid the live match widens to
// take in [0, 1] and stored, as on any other pictures. It was once refused as nothing to measure.
TEST(ColorBasicStoreAnalysis, AHistogramAnalysisOfBlackPicturesIsStored) {
  for (int method : {3, 4}) {
    SCOPED_TRACE("method " + std::to_string(method));
    Matching e;
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e.press("storeAnalysis"), kOfxStatOK);
    const std::string stored = e.storedText();
    e.setValue("transferMethod", method);
    for (const char* clip : {"Source", "Reference"})
      e.instance->clip(clip)->connect(MakeImage(8, 4, Flat({0, 0, 0, 1}), kOfxBitDepthShort));
    EXPECT_EQ(e.press("storeAnalysis"), kOfxStatOK);
    EXPECT_NE(e.storedText(), stored);
    EXPECT_EQ(e.value("transferMethod"), std::vector<double>{5});
    EXPECT_TRUE(e.host.messages().empty());
  }
}

TEST(ColorBasicStoreAnalysis, AnotherMethodDropsTheTable) {
  Matching e;
  ASSERT_TRUE(e.ok());
  // Smooth pictures, whose Histogram 2 analysis is a table (the grid's match of pictures of a
  // few values each is off their rank match, whose map is stored instead).
  auto smooth = [](float bend) {
    return [bend](int x, int y) {
      const float t = float(x + 64 * y) / 2048.0f;
      return Pixel{0.2f + 0.6f * std::pow(t, bend), 0.1f + 0.7f * t * t, 0.3f + 0.5f * std::sqrt(t),
                   1.0f};
    };
  };
  e.instance->clip("Source")->connect(MakeImage(64, 32, smooth(1.0f)));
  e.instance->clip("Reference")->connect(MakeImage(64, 32, smooth(1.5f)));
  e.setValue("transferMethod", 4);
  ASSERT_EQ(e.press("storeAnalysis"), kOfxStatOK);
  std::string text = e.storedText();
  // Header, analysis, method, eight floats, colour mode, entries, byte size, the table, size.
  std::vector<std::string> f = Fields(text);
  ASSERT_GT(f.size(), 14u);
  EXPECT_EQ(f[2], "4");
  const int entries = std::stoi(f[12]);
  EXPECT_GE(entries, 128);
  EXPECT_EQ(std::stoi(f[13]), 12 * entries + 12);
  EXPECT_EQ(f.size(), 14u + 3u * (entries + 1) + 3u);
  e.setValue("transferMethod", 1);
  ASSERT_EQ(e.press("storeAnalysis"), kOfxStatOK);
  // The table is gone; the gains are those of the earlier analysis (none for a histogram).
  f = Fields(e.storedText());
  ASSERT_EQ(f.size(), 17u);
  EXPECT_EQ(f[2], "1");
  EXPECT_EQ(f[3], "0.000000");
  EXPECT_EQ(f[13], "0");
}

} // namespace

TEST(ColorBasicStoreAnalysis, AnAnalysisMeasuredOnNothingIsNotStored) {
  struct Case {
    const char* clip;
    std::shared_ptr<ImageBuffer> image;
    std::string message;
  };
  const std::string transparent = "has no pixel to measure colours from (its image is empty, or "
                                  "its window, alpha or values leave none): no analysis was "
                                  "stored.";
  const Case cases[] = {
      {"Source", MakeImage(8, 4, Flat({0.2f, 0.3f, 0.4f, 0})), "Source " + transparent},
      {"Reference", MakeImage(8, 4, Flat({0.2f, 0.3f, 0.4f, 0})), "Reference " + transparent},
      {"Source", MakeImage(0, 0, Flat({})), "Source " + transparent},
      {"Reference", MakeImage(8, 4, Flat({INFINITY, NAN, 0.5f, 1})), "Reference " + transparent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + std::to_string(c.image->width));
    Matching e;
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e.press("storeAnalysis"), kOfxStatOK);
    const std::string stored = e.storedText();
    e.setValue("transferMethod", 3);
    e.instance->clip(c.clip)->connect(c.image);
    EXPECT_EQ(e.press("storeAnalysis"), kOfxStatFailed);
    EXPECT_EQ(e.storedText(), stored);
    EXPECT_EQ(e.value("transferMethod"), std::vector<double>{3});
    ASSERT_EQ(e.host.messages().size(), 1u);
    EXPECT_EQ(e.host.messages()[0].text, "VantrelColorBasicOFX::computeStats(): " + c.message);
    EXPECT_EQ(e.host.liveImages(), 0);
  }
}
