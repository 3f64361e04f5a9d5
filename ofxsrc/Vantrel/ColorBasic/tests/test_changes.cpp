// VantrelColorBasic answering parameter and clip changes: the controls the transfer method and
// match mode enable, the DaVinci Resolve notices, the Source size kept in the stored text, and
// the reference frame retired after a clip change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "colorbasic_support.h"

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
    std::string initial;     // enabled states of kFeeds after creation
    std::string stored;      // with "Use stored analysis"
    std::string live;        // back to "Mean shift" (Every Frame)
    std::string singleFrame; // then Single Frame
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
  const std::string caption = "Talvix Effects Warning: ";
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
    // The desktop box of the stand-in platform writes "caption: text" to standard error.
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
