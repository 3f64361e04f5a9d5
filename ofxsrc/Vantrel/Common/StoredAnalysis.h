#pragma once
// Store Analysis and the apply of a stored analysis in the effects that keep one in their stored
// transfer text (VantrelColor, VantrelColorBasic): the analysis fields of an instance's record
// moved into a ColorTransferStats and back, the measure that replaces them only when it is whole,
// and the apply. The record is read and written under its lock.
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "ColourAnalysis.h"
#include "ColourChoices.h"
#include "ColourRender.h"
#include "StoredTransferParam.h"
#include "image/core/PLErr.h"
#include "image/core/PLImage.h"
#include "platform/ofx/ofx.h"

// The analysis fields of an instance's stored transfer into a stats record (the kind the method
// names, AnalysisKindOf, the table copied) and back (the method of the kind, the table replaced
// by a copy, none for lutBytes 0).
// 1 without a stats record, else 0. PLErr 1 when a table cannot be copied.
int copyStatsFromInstanceData(const StoredTransfer& data, ColorTransferStats* stats);
int copyStatsToInstanceData(StoredTransfer& data, const ColorTransferStats* stats);

namespace vantrel {

// The analysis kind of a stored method (StoredTransfer::analysisMethod, a TransferMethod or
// kLastAnalysisMethod) and the stored method of a kind: "None" to "Histogram 2" are the kinds
// kStatsNone to kStatsHistogram2, kLastAnalysisMethod the inverted histogram. Stored projects
// keep these numbers, so they never change. A method of no analysis is kStatsNoKind, a kind of
// no method -1 (which no text takes back).
ColorTransferKind AnalysisKindOf(int analysisMethod);
int AnalysisMethodOf(int32_t kind);

// The transfer methods that have an analysis to store: "Mean shift", "GainOffset",
// "Histogram 1" and "Histogram 2".
inline bool MethodHasAnalysis(TransferMethod method) {
  return method >= kMethodMeanShift && method <= kMethodHistogram2;
}

// Analysing "None", the stored analysis itself or the colour image would replace the stored
// analysis with one that changes nothing: such a method is told to the user under functionName
// and true is answered.
template <class ErrorHandler>
bool RefuseMethodWithoutAnalysis(const ErrorHandler& errors, OfxImageEffectHandle effect,
                                 TransferMethod method, const char* functionName) {
  if (MethodHasAnalysis(method)) return false;
  errors.postErrorMessage(effect, kOfxStatErrValue, functionName, "%s",
                          "Store Analysis needs one of the transfer methods Mean shift, "
                          "GainOffset, Histogram 1 or Histogram 2.");
  return true;
}

// The colour modes an analysis is measured and applied in (ColorTransferStats::colorMode, kept
// in the stored text): RGB, and L*a*b*, where the live match of the L*a*b* colour spaces runs.
// The Luminance colour space matches in RGB and puts the colours back after the match, so its
// analysis is an RGB one. (Mode 4, which applies in RGB and puts them back in the apply itself,
// is only read from texts that carry it.)
inline constexpr int32_t kAnalysisModeRGB = 0;
inline constexpr int32_t kAnalysisModeLab = 2;

// Measures the analysis of a transfer method between image (the one to be corrected) and
// reference, float RGBA with straight colour, in a colour mode (kAnalysisModeRGB or
// kAnalysisModeLab, as the live match of the chosen colour space runs), into the instance's
// record, with the depth code of the image's clip: the record's analysis is marked stored and
// takes the colour mode, a table of another method is dropped, and a new table replaces the old
// one. The record changes only when the whole analysis has been had; a failure raises its PLErr
// (7 for statistics that cannot be had). spanTop: as the live RGB or L*a*b* match is handed it
// (ComputeColorTransferStats), else 1.5. wayOut: the exponent the render leaves the gamma space
// by (WayOutOfGammaSpace), in every colour mode. sourceRedGreen: the live match in L*a*b* is
// Chroma's (ComputeColorTransferStats); the record keeps kAnalysisModeLab either way.
void MeasureStoredAnalysis(StoredTransferInstance& data, PLImage* image, PLImage* reference,
                           TransferMethod method, int32_t colourMode, int depth,
                           float spanTop = 1.5f, float wayOut = 1.0f, bool sourceRedGreen = false);

// Whether the record's analysis was measured in L*a*b* (kAnalysisModeLab).
bool StoredAnalysisInLab(const StoredTransferInstance& data);

// Applies the record's analysis to a float RGBA source into destination (ApplyColorTransferStats):
// 0, or the code that stopped it.
PLErr ApplyStoredAnalysis(const StoredTransferInstance& data, PLImage* destination, PLImage* source,
                          PLImage* sourceCopy, float blend, bool sourceRedGreen = false);

// The measure of a Store Analysis as both effects tell it: an image with no pixel to measure is
// told (kNothingToStoreFormat, naming its clip) and 1 answered; a failure of the measure that is
// the pictures' (neither memory nor an abort) is told (kAnalysisNotMeasured) and raised again, as
// memory and aborts are. The record keeps the analysis it had on every failure; 0 once stored.
template <class ErrorHandler>
int MeasureStoredAnalysisTold(const ErrorHandler& errors, OfxImageEffectHandle effect,
                              const char* functionName, StoredTransferInstance& data,
                              PLImage* image, const char* imageClip, PLImage* reference,
                              const char* referenceClip, TransferMethod method, int32_t colourMode,
                              int depth, float spanTop = 1.5f, float wayOut = 1.0f,
                              bool sourceRedGreen = false) {
  // An analysis measured on nothing would be stored as a match; the one kept stays.
  for (const auto& [measured, name] :
       {std::pair{image, imageClip}, std::pair{reference, referenceClip}}) {
    if (!HasMeasuredPixels(*measured)) {
      errors.postErrorMessage(effect, kOfxStatErrValue, functionName, kNothingToStoreFormat, name);
      return 1;
    }
  }
  try {
    MeasureStoredAnalysis(data, image, reference, method, colourMode, depth, spanTop, wayOut,
                          sourceRedGreen);
  } catch (PLErr code) {
    if (code != kPLErrMemory && code != kPLErrAborted) {
      errors.postErrorMessage(effect, kOfxStatErrValue, functionName, "%s", kAnalysisNotMeasured);
    }
    throw;
  }
  return 0;
}

// Runs a Store Analysis (body answers 0, or 1 for a failure it told) and tells memory the host
// refused as a render tells it, not as a silent failure: 1 on any failure.
template <class ErrorHandler, class Body>
int RunStoreAnalysis(const ErrorHandler& errors, OfxImageEffectHandle effect,
                     const char* functionName, const Body& body) {
  try {
    return body();
  } catch (PLErr code) {
    if (code == kPLErrMemory) {
      errors.postErrorMessage(effect, kOfxStatErrMemory, functionName, "%s", "Out of memory.");
    }
  } catch (const std::bad_alloc&) {
    errors.postErrorMessage(effect, kOfxStatErrMemory, functionName, "%s", "Out of memory.");
  }
  return 1;
}

// The record's text as it stands, to put the analysis back with (WriteOrPutBack).
std::string StoredRecordText(const StoredTransferInstance& data, StoredTextForm form);

// Writes the new analysis's text; where the host refuses the memory of the text, the analysis
// kept before (its text) is put back in the record, so that the instance renders what the
// project holds, and false is answered. Other failures are raised.
template <class Write>
bool WriteOrPutBack(StoredTransferInstance& data, const std::string& before, StoredTextForm form,
                    const Write& write) {
  try {
    write();
    return true;
  } catch (PLErr code) {
    if (code != kPLErrMemory) throw;
  }
  const auto lock = data.storedLock();
  try {
    parseStoredTransferData(data.transfer, before.c_str(), nullptr, form);
  } catch (PLErr) {
    // Without the memory of its table either, no analysis is better than the unwritten one.
    data.transfer.clearAnalysis();
  }
  return false;
}

} // namespace vantrel
