/*
 * Moves an instance's analysis between its record and a ColorTransferStats, and runs the measure
 * and the apply on that separate copy. A measure copies the record out, computes on the images,
 * then copies the result back; an apply only copies out. Both hold storedLock just for the
 * copying, so the image work never keeps other threads from the record. The two copy functions
 * take no lock themselves: their callers here hold it.
 */
#include "StoredAnalysis.h"

#include <cstring>
#include <memory>

#include "ColourCodes.h"
#include "StoredTransferText.h"
#include "image/core/PLErr.h"
#include "image/core/QVMem.h"

int copyStatsFromInstanceData(const StoredTransfer& data, ColorTransferStats* stats) {
  if (!stats) return 1;
  // The table is copied rather than shared, so the stats stay usable after the lock is released,
  // even if another thread then replaces the record's table. A byte count of 0 passes null,
  // whatever the pointer holds.
  stats->copyTable(data.lutBytes != 0 ? data.lut : nullptr, data.lutBytes);
  stats->version = data.formatVersion;
  stats->stored = data.analysisStored;
  stats->kind = vantrel::AnalysisKindOf(data.analysisMethod);
  // The record keeps both sets in one array: gains from index 0, offsets from index 3.
  // copyStatsToInstanceData must use the same split.
  std::memcpy(stats->gains, data.stats, sizeof stats->gains);
  std::memcpy(stats->offsets, data.stats + 3, sizeof stats->offsets);
  stats->lutLow = data.lutLow;
  stats->lutHigh = data.lutHigh;
  stats->colorMode = data.analysisColorMode;
  std::memcpy(stats->stillTime, data.stillTime, sizeof stats->stillTime);
  stats->lutLastIndex = data.lutLastIndex;
  stats->lutBytes = data.lutBytes;
  stats->rankMatched = data.rankMatched;
  stats->rankMap = data.rankMap;
  return 0;
}

int copyStatsToInstanceData(StoredTransfer& data, const ColorTransferStats* stats) {
  if (!stats) return 1;
  // The new table is allocated and filled before the old one is freed. An allocation that throws
  // therefore leaves the record untouched.
  float* table = nullptr;
  if (stats->lutBytes != 0 && stats->lut) {
    table = static_cast<float*>(QVMemAlloc(static_cast<size_t>(stats->lutBytes)));
    std::memcpy(table, stats->lut, static_cast<size_t>(stats->lutBytes));
  }
  data.freeTable();
  data.lut = table;
  data.formatVersion = stats->version;
  data.analysisStored = stats->stored;
  data.analysisMethod = vantrel::AnalysisMethodOf(stats->kind);
  std::memcpy(data.stats, stats->gains, sizeof stats->gains);
  std::memcpy(data.stats + 3, stats->offsets, sizeof stats->offsets);
  data.lutLow = stats->lutLow;
  data.lutHigh = stats->lutHigh;
  data.analysisColorMode = stats->colorMode;
  std::memcpy(data.stillTime, stats->stillTime, sizeof data.stillTime);
  data.lutLastIndex = stats->lutLastIndex;
  // The size follows the table really made: stats with lutBytes 4096 but a null lut store 0, so
  // the next copy out asks for no table.
  data.lutBytes = table ? stats->lutBytes : 0;
  data.rankMatched = stats->rankMatched;
  data.rankMap = stats->rankMap;
  return 0;
}

namespace vantrel {

ColorTransferKind AnalysisKindOf(int analysisMethod) {
  switch (analysisMethod) {
  case kMethodNone: return kStatsNone;
  case kMethodMeanShift: return kStatsMeanShift;
  case kMethodGainOffset: return kStatsGainOffset;
  case kMethodHistogram1: return kStatsHistogram1;
  case kMethodHistogram2: return kStatsHistogram2;
  case kLastAnalysisMethod: return kStatsInvertedHistogram;
  default: return kStatsNoKind;
  }
}

// Written out case by case, like its inverse above, so the stored numbers do not depend on the
// values of the kinds. An unknown method does not survive the round trip: it becomes kStatsNoKind,
// then -1.
int AnalysisMethodOf(int32_t kind) {
  switch (kind) {
  case kStatsNone: return kMethodNone;
  case kStatsMeanShift: return kMethodMeanShift;
  case kStatsGainOffset: return kMethodGainOffset;
  case kStatsHistogram1: return kMethodHistogram1;
  case kStatsHistogram2: return kMethodHistogram2;
  case kStatsInvertedHistogram: return kLastAnalysisMethod;
  default: return -1;
  }
}

namespace {

struct TableFree {
  void operator()(float* table) const { QVMemFree(table); }
};

} // namespace

void MeasureStoredAnalysis(StoredTransferInstance& data, PLImage* image, PLImage* reference,
                           TransferMethod method, int32_t colourMode, int depth, float spanTop,
                           float wayOut, bool sourceRedGreen) {
  // Measured into a record of its own and taken into the instance only when whole.
  ColorTransferStats stats;
  {
    const auto lock = data.storedLock();
    if (copyStatsFromInstanceData(data.transfer, &stats) != 0) PLThrow(kPLErrIncompatible);
  }
  // A table of another method has no meaning for this one.
  const int32_t kind = AnalysisKindOf(method);
  // Stats of the same kind go into the computation with their old table and rank map. For another
  // kind the sizes are cleared too, because a method that yields no table would otherwise carry
  // the old size back to the record.
  if (stats.kind != kind) {
    stats.freeTable();
    stats.lutLastIndex = 0;
    stats.lutBytes = 0;
    stats.rankMatched = false;
    stats.rankMap = PLRankMap();
    stats.kind = kind;
  }
  stats.stored = 1;
  // Measured as the live match of the colour space runs: an analysis that kept the mode of the
  // one before it measured L*a*b* matches in RGB.
  stats.colorMode = colourMode;
  QVHistogramParameter histogram;
  SetAnalysisHistogramParameters(&histogram);
  int32_t status = 0;
  // The pointer owns the computed table, so it is freed on the throw below as well as on the
  // normal way out.
  const std::unique_ptr<float, TableFree> table(ComputeColorTransferStats(
      image, reference, &stats, &histogram, &status, spanTop, wayOut, sourceRedGreen));
  // Memory the host refused stays what it is, for the user to be told.
  if (status != 0) PLThrow(status == kPLErrMemory ? kPLErrMemory : kPLErrIncompatible);
  // No table with status 0 is not a failure: the stats then go to the record with the table they
  // already hold, if any.
  if (table) storeTransferTable(&stats, table.get(), &histogram);

  const auto lock = data.storedLock();
  if (copyStatsToInstanceData(data.transfer, &stats) != 0) PLThrow(kPLErrIncompatible);
  // Set under the same lock as the analysis, so no reader holding the lock sees the new analysis
  // with the old depth.
  data.transfer.bitDepth = depth;
}

bool StoredAnalysisInLab(const StoredTransferInstance& data) {
  const auto lock = data.storedLock();
  return data.transfer.analysisColorMode == kAnalysisModeLab;
}

PLErr ApplyStoredAnalysis(const StoredTransferInstance& data, PLImage* destination, PLImage* source,
                          PLImage* sourceCopy, float blend, bool sourceRedGreen) {
  return Guarded([&] {
    ColorTransferStats stats;
    {
      const auto lock = data.storedLock();
      // The result needs no check: 1 comes back only for null stats, and a table that cannot be
      // copied throws.
      copyStatsFromInstanceData(data.transfer, &stats);
    }
    Check(ApplyColorTransferStats(destination, source, sourceCopy, blend, &stats, sourceRedGreen));
  });
}

std::string StoredRecordText(const StoredTransferInstance& data, StoredTextForm form) {
  const auto lock = data.storedLock();
  // The extra character is room for the terminator and stays in the string's size: a text of 120
  // characters gives a size of 121. Readers should go through c_str().
  std::string text(StoredTransferTextLength(data.transfer, form) + 1, '\0');
  formatStoredTransferData(data.transfer, text.data(), text.size(), form);
  return text;
}

} // namespace vantrel
