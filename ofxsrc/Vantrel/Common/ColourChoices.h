#pragma once
// The parameters several colour effects share: their script names and the values of their
// choices, defined once here and brought into each effect's names. Hosts store values under these
// names, and choices by option index, in their projects: they never change.
#include <cstdint>

namespace vantrel {

// "transferMethod" of the effects that keep a stored analysis (VantrelColor, VantrelColorBasic),
// whose options StoredAnalysisTransferMethodChoice (ColourPlugins.h) gives.
enum TransferMethod : int {
  kMethodNone = 0,
  kMethodMeanShift = 1,
  kMethodGainOffset = 2,
  kMethodHistogram1 = 3,
  kMethodHistogram2 = 4,
  kMethodStoredAnalysis = 5,
  kMethodShowColorSource = 6,
  kTransferMethodCount = 7,
};

// The kind a transfer method runs as in the colour transfer (QVTransferKind,
// colour/ColourTransferEntry.h) and is measured as in an analysis (ColorTransferKind,
// ColourAnalysis.h): one above the method, "None" the copy; and the method an analysis kind was
// measured with.
constexpr int32_t TransferKindOf(int method) { return method + 1; }
constexpr int MethodOfTransferKind(int32_t kind) { return kind - 1; }

// "gammaSpace" of the colour effects (GammaSpaceChoice, ColourPlugins.h): the match raises colour
// to 1 / 2.2 (Delinearize) or 2.2 (Linearize) before it measures, and undoes it after.
enum GammaSpace : int {
  kGammaIgnore = 0,
  kGammaDelinearize = 1,
  kGammaLinearize = 2,
  kGammaSpaceCount = 3,
};

// Whether a gamma space is entered at all.
constexpr bool EntersGammaSpace(int gammaSpace) {
  return gammaSpace == kGammaDelinearize || gammaSpace == kGammaLinearize;
}

// "imageOrigin": where the corner positions start, offered where the host's origin is unknown.
// Its options are the ImageOriginKind values kOriginLowerLeft to kOriginCentre (HostContext.h).
inline constexpr const char* kImageOrigin = "imageOrigin";

} // namespace vantrel
