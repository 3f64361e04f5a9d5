// The stored transfer text through the bundle: a project's text is read when an instance is
// created and written back at each private-data sync. Whole records come back exactly (to the
// six decimals the text holds, tables of any bin count); texts whose analysis is not whole and
// sound lose the analysis, with one message, and keep the rest.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "color_support.h"
#include "testsupport/random.h"
#include "testsupport/stored_text.h"

namespace {

using namespace color_test;

constexpr double kUnset = -276447232.0;

using Case = vtest::StoredTextCase;

// A record as the text carries it, written by a plain reference formatter.
struct Record {
  int version = 2;
  int stored = 0;
  int method = 0;
  float stats[6] = {};
  float low = 0.0f;
  float high = 1.0f;
  int colorMode = 0;
  int lastIndex = 0;
  double stills[4] = {0, 0, 0, 0};
  int lutBytes = 0;
  std::vector<float> table;
  int width = 0;
  int height = 0;
  int bits = 8;
};

std::string Text(const Record& r) {
  std::string t = std::to_string(r.version) + " " + std::to_string(r.stored) + " ";
  if (r.stored == 1) {
    t += std::to_string(r.method) + " ";
    for (float s : r.stats) t += Fixed(s) + " ";
    t += Fixed(r.low) + " " + Fixed(r.high) + " " + std::to_string(r.colorMode) + " " +
         std::to_string(r.lastIndex) + " ";
  }
  for (double s : r.stills) t += Fixed(s) + " ";
  t += std::to_string(r.lutBytes) + " ";
  for (float v : r.table) t += Fixed(v) + " ";
  return t + std::to_string(r.width) + " " + std::to_string(r.height) + " " +
         std::to_string(r.bits);
}

// The text with its field number index replaced.
std::string WithField(const std::string& text, int index, const std::string& field) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find(' ', start) + 1;
  const size_t end = text.find(' ', start);
  return text.substr(0, start) + field + (end == std::string::npos ? "" : text.substr(end));
}

std::string Repeat(const std::string& s, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += s;
  return out;
}

// Field numbers in the text of an analysis.
constexpr int kMethodField = 2;
constexpr int kStatsField = 3;
constexpr int kHighField = 10;
constexpr int kColourModeField = 11;
constexpr int kLastIndexField = 12;
constexpr int kTableField = 18;

// A histogram analysis with a table of bins + 1 entries per channel, values in [0, 1).
Record Histogram(int bins) {
  Record r;
  r.stored = 1;
  r.method = 3;
  r.colorMode = 2;
  r.lastIndex = bins;
  r.low = 0.05f;
  r.high = 0.95f;
  vtest::Rand15 random(12345);
  for (float& s : r.stats) s = random.Fraction();
  r.lutBytes = 12 * (bins + 1);
  r.table.resize(static_cast<size_t>(r.lutBytes / 4));
  for (float& v : r.table) v = random.Fraction();
  r.stills[0] = 12;
  r.stills[1] = kUnset;
  r.stills[2] = 3.5;
  r.width = 1920;
  r.height = 1080;
  r.bits = 16;
  return r;
}

TEST(ColorStoredText, NewInstancesStoreTheirStartingText) {
  {
    // Vegas starts its still times at 0.
    Effect e(Vegas(), Build::kShipped);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.storedText(), "2 0 0.000000 0.000000 0.000000 0.000000 0 0 0 8");
  }
  {
    Effect e(HostProfile::Nuke());
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.storedText(), "2 0 -276447232.000000 -276447232.000000 -276447232.000000 "
                              "-276447232.000000 0 0 0 8");
  }
}

TEST(ColorStoredText, WholeRecordsComeBackExactly) {
  Record meanShift;
  meanShift.stored = 1;
  meanShift.method = 1;
  meanShift.stats[3] = 0.1f;
  meanShift.stats[4] = -0.05f;
  meanShift.stats[5] = 0.02f;
  meanShift.stills[0] = 7;
  meanShift.width = 720;
  meanShift.height = 576;
  meanShift.bits = 32;
  Record gainOffset = meanShift;
  gainOffset.method = 2;
  gainOffset.stats[0] = 2.0f;
  gainOffset.stats[1] = 1.5f;
  gainOffset.stats[2] = 0.75f;
  gainOffset.colorMode = 2;
  for (const Record& r : {meanShift, gainOffset, Histogram(128), Histogram(512), Histogram(8192)}) {
    const std::string text = Text(r);
    SCOPED_TRACE(text.substr(0, 60));
    Effect e(Vegas(), Build::kShipped, kGeneral, true, text);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e.host.messages().empty());
    EXPECT_EQ(e.storedText(), text);
  }
  // The largest table's text is far longer than any fixed buffer a record's text would fit.
  EXPECT_GT(Text(Histogram(8192)).size(), 200000u);
}

TEST(ColorStoredText, FieldsOutsideTheAnalysisReadLeniently) {
  const std::string stills = "1.000000 2.000000 3.000000 4.000000 ";
  const std::vector<Case> cases = {
      {"bits 16", "2 0 1 2 3 4 0 640 480 16", "2 0 " + stills + "0 640 480 16"},
      // A half-float analysis was written as 32 bits: it reads back as float.
      {"bits 32", "2 0 1 2 3 4 0 640 480 32", "2 0 " + stills + "0 640 480 32"},
      // Other bit counts, and a missing one, leave the depth as it was (8 bits at creation).
      {"bits 12", "2 0 1 2 3 4 0 640 480 12", "2 0 " + stills + "0 640 480 8"},
      {"no bits", "2 0 1 2 3 4 0 640 480", "2 0 " + stills + "0 640 480 8"},
      // Fields missing at the end read as 0.
      {"ends early", "2 0 1 2", "2 0 1.000000 2.000000 0.000000 0.000000 0 0 0 8"},
      // Whatever follows a number up to the next blank is passed over.
      {"trailing letters", "2 0 1x 2.5y 3 4 0 640z 480 16",
       "2 0 1.000000 2.500000 3.000000 4.000000 0 640 480 16"},
      // A still time that is no finite number is unset; a size that does not fit an int is 0.
      {"non-finite stills", "2 0 nan inf -1e999 4 0 1e30 480 16",
       "2 0 -276447232.000000 -276447232.000000 -276447232.000000 4.000000 0 0 480 16"},
  };
  vtest::ExpectEachTextReadQuietly<Effect>(cases, Vegas(), Build::kShipped, kGeneral, true);
}

TEST(ColorStoredText, UnsoundAnalysesAreDroppedWithOneMessage) {
  const Record good = Histogram(128);
  const std::string goodText = Text(good);
  auto with = [&](auto change) {
    Record r = good;
    change(r);
    return Text(r);
  };
  // What is left of the good record without its analysis.
  const std::string kept = "2 0 12.000000 -276447232.000000 3.500000 0.000000 0 1920 1080 16";
  // The same where the fields after the table cannot be found.
  const std::string keptNoSize = "2 0 12.000000 -276447232.000000 3.500000 0.000000 0 0 0 8";
  const Case cases[] = {
      // The text ends inside the table.
      {"truncated table", goodText.substr(0, goodText.size() / 2), keptNoSize},
      {"truncated analysis", "2 1 3 0.5 0.5", "2 0 0.000000 0.000000 0.000000 0.000000 0 0 0 8"},
      // Sizes that no table of the analysis has: never allocated; a size that could be a
      // table is passed over to the fields after it.
      {"huge lutBytes", with([](Record& r) { r.lutBytes = 2147483647; }), keptNoSize},
      {"negative lutBytes", with([](Record& r) { r.lutBytes = -1548; }), keptNoSize},
      {"count and size disagree", with([](Record& r) {
         r.lutBytes = 12 * 130;
         r.table.resize(390);
       }),
       kept},
      {"too few bins", with([](Record& r) {
         r.lastIndex = 127;
         r.lutBytes = 12 * 128;
         r.table.resize(384);
       }),
       kept},
      {"too many bins", with([](Record& r) {
         r.lastIndex = 8193;
         r.lutBytes = 12 * 8194;
         r.table.resize(3 * 8194, 0.5f);
       }),
       keptNoSize},
      {"empty range", with([](Record& r) { r.high = r.low; }), kept},
      {"reversed range", with([](Record& r) { std::swap(r.low, r.high); }), kept},
      {"stored neither 0 nor 1", "2 7 1 2 3 4 0 640 480 16",
       "2 0 1.000000 2.000000 3.000000 4.000000 0 640 480 16"},
      // A method no analysis is stored with (the stored-analysis and the colour-image choices,
      // or no choice at all) would render the Source unchanged and pass for a match.
      {"method of no analysis", with([](Record& r) { r.method = 5; }), kept},
      {"method beyond the choices", with([](Record& r) { r.method = 12; }), kept},
      {"negative method", with([](Record& r) { r.method = -1; }), kept},
      // A histogram analysis is its table.
      {"histogram without table", with([](Record& r) {
         r.lutBytes = 0;
         r.table.clear();
       }),
       kept},
      // Without an analysis the text has no bin count for a table.
      {"table without analysis", "2 0 1 2 3 4 1548 " + Repeat("0.5 ", 387) + "640 480 16",
       "2 0 1.000000 2.000000 3.000000 4.000000 0 640 480 16"},
      // A still time the still-time controls cannot hold is never fetched nor written back.
      {"still time beyond the controls", "2 0 1e308 2 3 -101 0 640 480 16",
       "2 0 -276447232.000000 2.000000 3.000000 -276447232.000000 0 640 480 16"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases)); // each keeps no analysis
  // Values that are no finite float, in the table and in the analysis fields.
  all.push_back({"nan in table", WithField(goodText, kTableField + 5, "nan"), kept});
  all.push_back({"letters in table", WithField(goodText, kTableField, "x"), kept});
  all.push_back({"inf in stats", WithField(goodText, kStatsField + 2, "inf"), kept});
  all.push_back({"range beyond float", WithField(goodText, kHighField, "1e39"), kept});
  all.push_back({"letters for the method", WithField(goodText, kMethodField, "x"), kept});
  all.push_back({"letters for the colour mode", WithField(goodText, kColourModeField, "L"), kept});
  all.push_back({"letters for the bin count", WithField(goodText, kLastIndexField, "n"), kept});
  vtest::ExpectEachAnalysisDropped<Effect>(
      all,
      "VantrelColorPlugin::readStoredTransferData(): The stored analysis is damaged and was "
      "discarded. Store the analysis again.",
      Vegas(), Build::kShipped, kGeneral, true);
}

} // namespace
