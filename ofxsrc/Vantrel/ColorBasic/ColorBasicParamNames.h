#pragma once
// Script names of the VantrelColorBasic parameters and the values of its choices. Hosts store
// values under these names, and choices by option index, in their projects: they never change.
#include "ofxsrc/Vantrel/Common/ColourChoices.h"

namespace colorbasic {

using vantrel::kTransferMethod;
inline constexpr const char* kColorSpace = "colorSpace";
using vantrel::kGammaSpace;
inline constexpr const char* kMatchMode = "matchMode";
inline constexpr const char* kReferenceFrame = "referenceFrame";
inline constexpr const char* kStoreAnalysis = "storeAnalysis";
inline constexpr const char* kStoredAnalysis = "storedAnalysis";
inline constexpr const char* kApplyAmount = "applyAmount";
inline constexpr const char* kLimitChange = "limitChange";

// Changes under these names key their choice (no parameter of the effect has them; hosts that
// keep such selectors from other colour effects may send them).
inline constexpr const char* kTransferMethodSelector = "transferMethodSelector";
inline constexpr const char* kColorSpaceSelector = "colorSpaceSelector";
inline constexpr const char* kGammaSpaceSelector = "gammaSpaceSelector";

// The parameters of the page, in the order the host shows them.
inline constexpr const char* kPageParams[9] = {kTransferMethod, kColorSpace,     kGammaSpace,
                                               kMatchMode,      kReferenceFrame, kStoreAnalysis,
                                               kStoredAnalysis, kApplyAmount,    kLimitChange};

// "transferMethod" and "gammaSpace" are the choices of the colour effects (ColourChoices.h).
using vantrel::TransferMethod;
using enum vantrel::TransferMethod;
using vantrel::GammaSpace;
using enum vantrel::GammaSpace;

enum ColorSpace : int {
  kSpaceRGB = 0,
  kSpaceLab = 1,
  kSpaceLuminance = 2,
  kSpaceChroma = 3,
  kColorSpaceCount = 4,
};

enum MatchMode : int {
  kMatchEveryFrame = 0,
  kMatchSingleFrame = 1,
};

// Defaults of the parameters, where the effect also falls back on them when a value cannot be
// read.
inline constexpr double kApplyAmountDefault = 100.0;
inline constexpr double kLimitChangeDefault = 0.0;

} // namespace colorbasic
