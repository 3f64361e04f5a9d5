#pragma once
// The stored transfer text: one line of ASCII that keeps an instance's analysis (and, in
// VantrelColor, its four still times) and the size of its source in the hidden custom parameter
// "storedTransferData", so that they survive saving and reopening the project. It is the colour
// effects' only persistent format; projects keep it, so it never changes.
//
// Fields, each followed by one blank except the last ("%d" integers, "%.6f" floating values,
// floats widened to double; no line break):
//   formatVersion analysisStored
//   [analysisMethod stats[0..5] lutLow lutHigh analysisColorMode lutLastIndex]   analysisStored 1
//   stillTime[0..3]                                                              VantrelColor only
//   lutBytes
//   [lutBytes / 4 table values]                                                  lutBytes > 0
//   [n0 n1 n2, then per channel n pairs of knots x y]               lutBytes kRankMapLutBytes
//   projectWidth projectHeight bits (8, 16, 32; 0 for an unknown depth code)
// An analysis of images whose values no histogram table resolves carries the rank match's map
// (PLRankMap, image/statistics/RankMatch.h) instead of a table: its text starts with
// kStoredRankFormatVersion, its lutLastIndex is 0, its lutBytes kRankMapLutBytes, and each knot
// is written as the shortest decimal that reads back as the same float. Versions that knew no
// map refuse such a text as a damaged table rather than render it wrongly.
// VantrelColorBasic writes and reads the same text without the still times; its instance record
// calls the fields headerValue, hasAnalysis, gains and offsets (stats), colorMode
// (analysisColorMode), lutEntries (lutLastIndex), sourceWidth, sourceHeight and sourceDepth
// (projectWidth, projectHeight, bitDepth).
//
// Numbers are written and read in the same form whatever the process's locale ("." as the
// decimal point), so a project reads back on any machine.
//
// The text comes from project files that users exchange, so the reader trusts none of it: it
// never reads past the text, allocates a table only after checking its size, and takes an
// analysis only when it is whole and sound (see parseStoredTransferData). A text it cannot take
// the analysis of leaves the record without an analysis, never with part of one.
#include <cstddef>
#include <cstdint>

#include "ColourChoices.h"
#include "image/statistics/RankMatch.h"

// An unset still time; a still time counts as set when it is greater.
inline constexpr double kStillTimeUnset = -276447232.0;
// The range of the still-time controls; a stored time outside it is refused.
inline constexpr double kStillTimeMin = -100.0;
inline constexpr double kStillTimeMax = 300000.0;
// The first number of every text this effect writes, but for an analysis that carries a map.
inline constexpr int kStoredFormatVersion = 2;
// The first number of a text whose analysis carries a rank match's map, and the lutBytes that
// stands for the map.
inline constexpr int kStoredRankFormatVersion = 3;
inline constexpr int kRankMapLutBytes = -1;
// The most knots a stored map may have per channel.
inline constexpr int kMaxRankKnots = 1 << 21;
// The bin counts an analysis table may have: its last index per channel.
inline constexpr int kMinLutLastIndex = 128;
inline constexpr int kMaxLutLastIndex = 8192;
// Bytes of a table: three channels of lutLastIndex + 1 floats.
inline constexpr int64_t LutBytesFor(int64_t lutLastIndex) { return 12 * (lutLastIndex + 1); }
// The method of the inverted histogram kind (kStatsInvertedHistogram), which no choice offers but
// an analysis may carry: the last method a text may name.
inline constexpr int kLastAnalysisMethod = 7;
// Transfer methods whose analysis is a table ("Histogram 1", "Histogram 2", and the inverted
// histogram kind).
inline bool AnalysisNeedsTable(int analysisMethod) {
  return analysisMethod == vantrel::kMethodHistogram1 ||
         analysisMethod == vantrel::kMethodHistogram2 || analysisMethod == kLastAnalysisMethod;
}
// Transfer methods an analysis can have been stored with: "None" (0), "Mean shift", "GainOffset"
// and the table methods. Three refusals, each of its own: no method at all, one beyond the
// choices, and the choices between that no analysis is stored with (the stored analysis itself
// and the colour image).
inline bool KnownAnalysisMethod(int analysisMethod) {
  if (analysisMethod < 0) return false;
  if (analysisMethod > kLastAnalysisMethod) return false;
  return analysisMethod != vantrel::kMethodStoredAnalysis &&
         analysisMethod != vantrel::kMethodShowColorSource;
}

// The two forms of the text.
enum class StoredTextForm {
  kWithStillTimes,    // VantrelColor
  kWithoutStillTimes, // VantrelColorBasic
};

// The fields the text carries, with their values in a new instance.
struct StoredTransfer {
  StoredTransfer() = default;
  ~StoredTransfer() { freeTable(); }
  StoredTransfer(const StoredTransfer&) = delete;
  StoredTransfer& operator=(const StoredTransfer&) = delete;
  StoredTransfer(StoredTransfer&& other) noexcept { *this = static_cast<StoredTransfer&&>(other); }
  StoredTransfer& operator=(StoredTransfer&& other) noexcept;

  // Frees the table and clears lutLastIndex and lutBytes.
  void freeTable();
  // Back to no analysis: the analysis fields take their values of a new instance.
  void clearAnalysis();
  bool stillTimeSet(int i) const { return stillTime[i] > kStillTimeUnset; }

  int formatVersion = kStoredFormatVersion;
  int analysisStored = 0; // 1 once an analysis is stored
  int analysisMethod = 0; // the transfer method it was made with
  float stats[6] = {};    // gains, then offsets (R, G, B)
  float lutLow = 0.0f;
  float lutHigh = 1.0f;
  int analysisColorMode = 0;
  int lutLastIndex = 0;
  int lutBytes = 0;
  float* lut = nullptr; // lutBytes / 4 floats, owned (image allocator)
  // The analysis is a rank match's map instead of a table (a table method's only).
  bool rankMatched = false;
  PLRankMap rankMap;
  double stillTime[4] = {kStillTimeUnset, kStillTimeUnset, kStillTimeUnset, kStillTimeUnset};
  int projectWidth = 0;
  int projectHeight = 0;
  int bitDepth = 0; // pixel type code of the analysed images
};

// Length of the record's text, terminator excluded.
uint64_t StoredTransferTextLength(const StoredTransfer& record,
                                  StoredTextForm form = StoredTextForm::kWithStillTimes);

// Writes the record's text and its terminator into buffer. 1, with nothing written, when the
// buffer is null or holds fewer than StoredTransferTextLength + 1 bytes; else 0.
int formatStoredTransferData(const StoredTransfer& record, char* buffer, uint64_t capacity,
                             StoredTextForm form = StoredTextForm::kWithStillTimes);

// Reads a text into the record. Fields the text lacks at its end read as 0 (a missing bit depth,
// or one other than 8, 16 or 32, leaves bitDepth as it was; a non-finite still time reads as
// unset; one outside [kStillTimeMin, kStillTimeMax] reads as unset and counts as damage; the form
// without still times leaves them as they were). Without an analysis in the
// text the analysis fields keep their values, the table excepted. The analysis is taken only when
// analysisStored is 0 or 1 and, with 1, every analysis field up to lutBytes is a number, the
// method is one an analysis can be stored with (KnownAnalysisMethod) and the floats are finite; a
// table only when lutBytes = 12 x (lutLastIndex + 1) with lutLastIndex in [128, 8192],
// lutHigh > lutLow and all its values are there and finite; a map only in a text of
// kStoredRankFormatVersion, for a table method, with lutLastIndex 0 and every knot there, finite,
// x rising and y never falling within at most kMaxRankKnots a channel; and a histogram analysis
// only with its table or map. Otherwise the record is left without an analysis and
// *analysisDropped is set.
//
// 1 for a null text (record unchanged), else 0. Throws PLErr 1 when the table cannot be
// allocated (record unchanged).
int parseStoredTransferData(StoredTransfer& record, const char* text,
                            bool* analysisDropped = nullptr,
                            StoredTextForm form = StoredTextForm::kWithStillTimes);
// The same for a text of length bytes that need not end with a terminator.
int parseStoredTransferText(StoredTransfer& record, const char* text, size_t length,
                            bool* analysisDropped = nullptr,
                            StoredTextForm form = StoredTextForm::kWithStillTimes);
