// The stored transfer text of VantrelColorBasic through the bundle, the form without still
// times: a project's text is read when an instance is created and written back at each
// private-data sync. Whole records come back exactly; texts whose analysis is not whole and
// sound lose the analysis, with one message, and keep the rest. (The reader is the colour
// effects' shared one; VantrelColor's tests cover its rules field by field.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "colorbasic_support.h"
#include "testsupport/random.h"
#include "testsupport/stored_text.h"

namespace colorbasic_stored_text {

using namespace colorbasic_test;
using Case = vtest::StoredTextCase;

std::string Fixed(double v) {
  char text[400];
  std::snprintf(text, sizeof text, "%.6f", v);
  return text;
}

// A record as the text carries it, written by a plain reference formatter.
struct Record {
  int header = 2;
  int hasAnalysis = 0;
  int method = 0;
  float gains[3] = {};
  float offsets[3] = {};
  float low = 0.0f;
  float high = 1.0f;
  int colorMode = 0;
  int entries = 0;
  int lutBytes = 0;
  std::vector<float> table;
  int width = 0;
  int height = 0;
  int bits = 8;
};

std::string Text(const Record& r) {
  std::string t = std::to_string(r.header) + " " + std::to_string(r.hasAnalysis) + " ";
  if (r.hasAnalysis == 1) {
    t += std::to_string(r.method) + " ";
    for (float g : r.gains) t += Fixed(g) + " ";
    for (float o : r.offsets) t += Fixed(o) + " ";
    t += Fixed(r.low) + " " + Fixed(r.high) + " " + std::to_string(r.colorMode) + " " +
         std::to_string(r.entries) + " ";
  }
  t += std::to_string(r.lutBytes) + " ";
  for (float v : r.table) t += Fixed(v) + " ";
  return t + std::to_string(r.width) + " " + std::to_string(r.height) + " " +
         std::to_string(r.bits);
}

// A histogram analysis with a table of entries + 1 values per channel, in [0, 1).
Record Histogram(int entries) {
  Record r;
  r.hasAnalysis = 1;
  r.method = 4;
  r.entries = entries;
  r.lutBytes = 12 * entries + 12;
  r.table.resize(static_cast<size_t>(r.lutBytes / 4));
  vtest::Rand15 random(99);
  for (float& v : r.table) v = random.Fraction();
  r.width = 1920;
  r.height = 1080;
  return r;
}

TEST(ColorBasicStoredText, WholeRecordsComeBackExactly) {
  Record gainOffset;
  gainOffset.hasAnalysis = 1;
  gainOffset.method = 2;
  gainOffset.gains[0] = gainOffset.gains[1] = gainOffset.gains[2] = 1.0f;
  gainOffset.offsets[0] = 0.05f;
  gainOffset.offsets[1] = -0.02f;
  gainOffset.width = 1280;
  gainOffset.height = 720;
  gainOffset.bits = 16;
  // The text of that record, as the effect's projects hold it.
  EXPECT_EQ(Text(gainOffset), "2 1 2 1.000000 1.000000 1.000000 0.050000 -0.020000 0.000000 "
                              "0.000000 1.000000 0 0 0 1280 720 16");
  Record meanShift;
  meanShift.hasAnalysis = 1;
  meanShift.method = 1;
  meanShift.offsets[2] = 0.125f;
  meanShift.colorMode = 2;
  meanShift.bits = 32;
  Record noAnalysis;
  noAnalysis.width = 640;
  noAnalysis.height = 480;
  for (const Record& r : {gainOffset, meanShift, noAnalysis, Histogram(255), Histogram(8192)}) {
    const std::string text = Text(r);
    SCOPED_TRACE(text.substr(0, 60));
    Effect e(HostProfile::Unknown(), Build::kShipped, kGeneral, true, text);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e.host.messages().empty());
    EXPECT_EQ(e.storedText(), text);
  }
  // A 255-entry table is 3072 bytes.
  EXPECT_EQ(Histogram(255).lutBytes, 3072);
}

TEST(ColorBasicStoredText, FieldsOutsideTheAnalysisReadLeniently) {
  const std::vector<Case> cases = {
      // Bit counts other than 8, 16 and 32 leave the depth as it was (8 bits at creation).
      {"bits 24", "2 0 0 1280 720 24", "2 0 0 1280 720 8"},
      {"bits 32", "2 0 0 1280 720 32", "2 0 0 1280 720 32"},
      // Without an analysis the analysis fields are not in the text.
      {"no analysis", "2 0 0 0 0 8", "2 0 0 0 0 8"},
      {"ends early", "2 0", "2 0 0 0 0 8"},
      {"trailing letters", "2 0 0x 640z 480 16", "2 0 0 640 480 16"},
  };
  vtest::ExpectEachTextReadQuietly<Effect>(cases, HostProfile::Unknown(), Build::kShipped, kGeneral,
                                           true);
}

TEST(ColorBasicStoredText, UnsoundAnalysesAreDroppedWithOneMessage) {
  const Record good = Histogram(255);
  const std::string goodText = Text(good);
  auto with = [&](auto change) {
    Record r = good;
    change(r);
    return Text(r);
  };
  const std::string kept = "2 0 0 1920 1080 8";
  const std::string keptNoSize = "2 0 0 0 0 8";
  const std::vector<Case> cases = {
      // each keeps no analysis
      {"truncated table", goodText.substr(0, goodText.size() / 2), keptNoSize},
      {"truncated analysis", "2 1 2 1.0 1.0", keptNoSize},
      {"huge lutBytes", with([](Record& r) { r.lutBytes = 2147483647; }), keptNoSize},
      {"negative lutBytes", with([](Record& r) { r.lutBytes = -3072; }), keptNoSize},
      {"entries and size disagree", with([](Record& r) { r.entries = 256; }), kept},
      {"too few entries", with([](Record& r) {
         r.entries = 100;
         r.lutBytes = 1212;
         r.table.resize(303);
       }),
       kept},
      {"empty range", with([](Record& r) { r.high = r.low; }), kept},
      {"nan in table", with([](Record& r) { r.table[7] = std::nanf(""); }), kept},
      {"inf in gains", with([](Record& r) { r.gains[1] = INFINITY; }), kept},
      {"histogram without table", with([](Record& r) {
         r.lutBytes = 0;
         r.table.clear();
       }),
       kept},
      {"has analysis neither 0 nor 1", "2 7 0 640 480 16", "2 0 0 640 480 16"},
      // A method no analysis is stored with would render the Source unchanged and pass for a
      // match.
      {"method of no analysis", with([](Record& r) { r.method = 6; }), kept},
      {"negative method", with([](Record& r) { r.method = -3; }), kept},
      {"colour mode not a number", "2 1 2 1.0 1.0 1.0 0.0 0.0 0.0 0.0 1.0 lab 0 0 1920 1080 8",
       kept},
      // A VantrelColor text: its first still time stands where the byte size belongs, and the
      // fields after it are read as they come.
      {"text with still times",
       "2 1 1 0.000000 0.000000 0.000000 0.100000 -0.050000 0.020000 0.000000 1.000000 0 0 "
       "3.000000 -276447232.000000 -276447232.000000 -276447232.000000 0 1920 1080 8",
       "2 0 0 -276447232 -276447232 8"},
  };
  vtest::ExpectEachAnalysisDropped<Effect>(
      cases,
      "VantrelColorBasicPlugin::readStoredTransferData(): The stored analysis is damaged and "
      "was discarded. Store the analysis again.",
      HostProfile::Unknown(), Build::kShipped, kGeneral, true);
}

TEST(ColorBasicStoredText, CatalystReadsTheTextAtItsFirstRender) {
  // Catalyst Edit gives an instance its project's values after creating it.
  Effect e(HostProfile::CatalystEdit(), Build::kShipped, kFilter);
  ASSERT_TRUE(e.ok());
  e.param("storedTransferData")->setValue({{}, "2 0 0 320 200 16"});
  e.setValue("transferMethod", 0);
  e.instance->clip("Source")->connect(Image(4, 4));
  ASSERT_EQ(e.render(0, Image(4, 4)), kOfxStatOK);
  EXPECT_EQ(e.storedText(), "2 0 0 320 200 16");
  // Read once: later texts are the instance's own.
  e.param("storedTransferData")->setValue({{}, "2 0 0 1 1 8"});
  ASSERT_EQ(e.render(0, Image(4, 4)), kOfxStatOK);
  EXPECT_EQ(e.storedText(), "2 0 0 320 200 16");
}

} // namespace colorbasic_stored_text
