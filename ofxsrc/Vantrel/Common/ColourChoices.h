#pragma once
// The parameters several colour effects share: their script names and the values of their
// choices, defined once here and brought into each effect's names. Hosts store values under these
// names, and choices by option index, in their projects: they never change.
#include <cstdint>

namespace vantrel {

// "transferMethod" of the effects that keep a stored analysis (VantrelColor, VantrelColorBasic),
// whose options StoredAnalysisTransferMethodChoice (ColourPlugins.h) gives. A render runs a
// method as the colour transfer's kind TransferKindOf gives (ColourRender.h); a stored analysis
// records the method it was measured with (AnalysisKindOf, StoredAnalysis.h).
inline constexpr const char* kTransferMethod = "transferMethod";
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
inline constexpr TransferMethod kTransferMethodDefault = kMethodMeanShift;

// "gammaSpace" of the colour effects (GammaSpaceChoice, ColourPlugins.h): the match raises colour
// to 1 / 2.2 (Delinearize) or 2.2 (Linearize) before it measures, and undoes it after.
inline constexpr const char* kGammaSpace = "gammaSpace";
enum GammaSpace : int {
  kGammaIgnore = 0,
  kGammaDelinearize = 1,
  kGammaLinearize = 2,
  kGammaSpaceCount = 3,
};
// Delinearize where the host is Nuke, else Ignore.
constexpr GammaSpace GammaSpaceDefault(bool nuke) {
  return nuke ? kGammaDelinearize : kGammaIgnore;
}

// Whether a gamma space is entered at all.
constexpr bool EntersGammaSpace(int gammaSpace) {
  return gammaSpace == kGammaDelinearize || gammaSpace == kGammaLinearize;
}

// The two choices above as a render of VantrelColor or VantrelColorBasic reads them, once at its
// time (ReadColourChoices, ColourRender.h), and hands them to every road and step it runs.
struct ColourChoices {
  TransferMethod method = kMethodNone;
  GammaSpace gammaSpace = kGammaIgnore;
};

// "imageOrigin": where the corner positions start, offered where the host's origin is unknown.
// Its options are the ImageOriginKind values kOriginLowerLeft to kOriginCentre (HostContext.h).
inline constexpr const char* kImageOrigin = "imageOrigin";

} // namespace vantrel
