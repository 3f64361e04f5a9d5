// Fuzz target of the stored transfer text reader (libFuzzer). Every input is read as the text a
// project might hold, in both forms (VantrelColor's with still times, VantrelColorBasic's
// without); whatever it holds, the reader must stay inside it, take an analysis only when it is
// sound, and leave a record whose text is written whole and reads back to the same table.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/core/PLErr.h"
#include "ofxsrc/Vantrel/Common/StoredTransferText.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckSound(const StoredTransfer& r) {
  Check(r.analysisStored == 0 || r.analysisStored == 1);
  for (float s : r.stats) Check(std::isfinite(s));
  Check(std::isfinite(r.lutLow) && std::isfinite(r.lutHigh));
  if (r.lutBytes == 0) {
    Check(r.lut == nullptr);
  } else {
    Check(r.lut != nullptr);
    Check(r.lutLastIndex >= kMinLutLastIndex && r.lutLastIndex <= kMaxLutLastIndex);
    Check(r.lutBytes == LutBytesFor(r.lutLastIndex));
    Check(r.lutHigh > r.lutLow);
    for (int i = 0; i < r.lutBytes / 4; ++i) Check(std::isfinite(r.lut[i]));
  }
  if (r.analysisStored == 1) Check(KnownAnalysisMethod(r.analysisMethod));
  // A table method's analysis holds a table, or a rank match's map in its place (which maps a
  // channel without knots as it is).
  if (r.rankMatched) Check(r.analysisStored == 1 && r.lutBytes == 0 && r.rankMap.Sound());
  if (r.analysisStored == 1 && AnalysisNeedsTable(r.analysisMethod))
    Check(r.lutBytes != 0 || r.rankMatched);
  for (double t : r.stillTime) Check(std::isfinite(t));
}

void ReadWriteReadBack(const uint8_t* data, size_t size, StoredTextForm form) {
  StoredTransfer record;
  bool dropped = false;
  try {
    Check(parseStoredTransferText(record, reinterpret_cast<const char*>(data), size, &dropped,
                                  form) == 0);
  } catch (PLErr) {
    // Only a table that cannot be allocated throws, and tables are small.
    Check(false);
  }
  CheckSound(record);

  const uint64_t length = StoredTransferTextLength(record, form);
  std::vector<char> text(length + 1, 'x');
  Check(formatStoredTransferData(record, text.data(), length, form) == 1);
  Check(formatStoredTransferData(record, text.data(), length + 1, form) == 0);
  Check(std::strlen(text.data()) == length);

  StoredTransfer again;
  bool droppedAgain = false;
  Check(parseStoredTransferData(again, text.data(), &droppedAgain, form) == 0);
  CheckSound(again);
  // Written values are rounded to six decimals, which can close a table's value range: only
  // then is a written analysis refused.
  if (droppedAgain) {
    Check(record.lutBytes != 0 && !(again.lutHigh > again.lutLow));
  } else {
    Check(again.analysisStored == record.analysisStored);
    Check(again.lutBytes == record.lutBytes && again.lutLastIndex == record.lutLastIndex);
    // A map's knots are written exactly.
    Check(again.rankMatched == record.rankMatched);
    for (int k = 0; k < 3; ++k)
      Check(again.rankMap.x[k] == record.rankMap.x[k] && again.rankMap.y[k] == record.rankMap.y[k]);
  }
  Check(again.projectWidth == record.projectWidth && again.projectHeight == record.projectHeight);
  Check(again.bitDepth == record.bitDepth);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadWriteReadBack(data, size, StoredTextForm::kWithStillTimes);
  ReadWriteReadBack(data, size, StoredTextForm::kWithoutStillTimes);
  return 0;
}
