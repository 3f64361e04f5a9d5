// Shorter roads of the histogram methods of VantrelColorBasic: on the levels of an opaque 8-bit
// or 16-bit Source, and on float frames read where they lie.
//
// Every step of such a match after its statistics is per channel and pointwise, and its
// statistics (the channel ranges, the cumulative histograms, the pixel-pair table) are sums over
// the frame's pixels that only their levels and the count of each level decide. So the match
// runs, by the library's own steps, on a ramp holding every level once with those counts, and
// the Output is looked up from the host's Source: no float copy of the Source, the reference or
// the result, and no pass over them. Where the reference's pixel order decides the iterative
// table (two levels of one bin reaching different bins), its levels are walked in that order;
// where the levels cannot decide (zeros of both signs at an end of a range), the general road
// runs instead.
//
// A float Source and reference whose colour needs no straightening, without a gamma space, are
// only read by the histogram process: it reads them where they lie instead of float copies.
#include <cmath>
#include <cstdint>
#include <vector>

#include "ColorBasicParamNames.h"
#include "VantrelColorBasicPlugin.h"
#include "framework/EffectParams.h"
#include "image/GlobalTransfer.h"
#include "image/HistogramMatch.h"
#include "image/ImageAPI.h"
#include "image/ImageLayout.h"
#include "image/core/PLErr.h"
#include "ofxsrc/Vantrel/Common/ColourFinish.h"
#include "ofxsrc/Vantrel/Common/ColourFuse.h"
#include "ofxsrc/Vantrel/Common/ColourRender.h"

using namespace colorbasic;

namespace {

// Off in the test build that renders every match by the general road.
#ifdef VANTREL_COLOUR_GENERAL_ROAD_ONLY
constexpr bool kShorterRoads = false;
#else
constexpr bool kShorterRoads = true;
#endif

constexpr const char* kMatchFunction = "VantrelColorBasicPlugin::renderVantrelColorBasic()";
constexpr const char* kProcessFunction = "VantrelColorBasicOFX::process()";
constexpr const char* kAlphaCheckFunction = "VantrelColorBasicOFX::renderVantrelColorBasic()";
// Nuke hands premultiplied images whatever they are marked; a prefix of its identifier names it.
constexpr const char* kNukePrefix = "uk.co.thefoundry.nuk";

// The levels cannot decide the match: the general road does it.
struct LeftToTheGeneralRoad {};

bool LevelImage(const PLImage& image, int32_t pixelType) {
  return image.channels == 4 && image.pixelType == pixelType &&
         image.maxValue == kPLMaxValue[pixelType] && image.pixels && image.width > 0 &&
         image.height > 0 && !image.CPUAccessStale();
}

// A float RGBA host image the process can read where it lies, as the float copy holds it.
bool FloatFrame(const PLImage& image) {
  return image.channels == 4 && image.pixelType == kPLPixelFloat && image.maxValue == 1.0f &&
         image.pixels && image.width > 0 && image.height > 0 && !image.CPUAccessStale();
}

// The settings both histogram roads share: a histogram method in RGB without the limit.
bool HistogramSettings(const qvofx::EffectParams& params, double time, int* method) {
  *method = params.intAt(kTransferMethod, time);
  if (*method != kMethodHistogram1 && *method != kMethodHistogram2) return false;
  if (params.intAt(kColorSpace, time) != kSpaceRGB) return false;
  // The limit step as the general road decides it: off up to 0.001.
  const float limit = static_cast<float>(params.doubleAt(kLimitChange, time, 0.0) * 0.01);
  return limit < 1.0f && static_cast<double>(limit) <= 0.001;
}

} // namespace

bool VantrelColorBasicPlugin::matchHistogramFloat(OfxImageEffectHandle effect, double time,
                                                  vantrel::WrappedClipImage& sourceImage,
                                                  vantrel::WrappedClipImage& output) {
  if (!kShorterRoads) return false;
  VantrelColorBasicInstanceData* data = instanceData(effect);
  if (!data) return false;
  PLImage& in = sourceImage.image();
  PLImage& out = output.image();
  const qvofx::EffectParams params(hostContext, effect);
  int method = 0;
  if (!HistogramSettings(params, time, &method)) return false;
  // The gamma space would be entered in the Source itself.
  const int gammaSpace = params.intAt(kGammaSpace, time);
  if (gammaSpace == 1 || gammaSpace == 2) return false;
  if (!FloatFrame(in) || !FloatFrame(out) || in.width != out.width || in.height != out.height ||
      PLImagesShareMemory(&in, &out)) {
    return false;
  }
  // Colour to straighten is straightened in a copy by the general road.
  const bool sourceOpaque = vantrel::AlphaFullEverywhere(in);
  const bool straighten =
      sourceImage.premultiplied || hostContext->hostNameStartsWith(kNukePrefix);
  if (straighten && !sourceOpaque) return false;
  if (sourceImage.premultiplied) {
    vantrel::CheckColourUnderZeroAlpha(*errorHandler, *helper, effect, in,
                                       data->alphaCheckPending, kAlphaCheckFunction, false);
  }

  double referencePair[2], sourcePair[2];
  getReferenceFrameRange(effect, time, referencePair, sourcePair);
  vantrel::WrappedClipImage reference;
  vantrel::FetchClipWithPixels(*hostContext, *helper, *errorHandler, effect, referenceClip(effect),
                               referencePair[0],
                               {kMatchFunction, "Failed to get getColorFrom image.",
                                kProcessFunction, "QVMultAlpha mf failed."},
                               reference);
  PLImage& ref = reference.image();
  if (!FloatFrame(ref) || PLImagesShareMemory(&ref, &out) ||
      (reference.premultiplied && !vantrel::AlphaFullEverywhere(ref))) {
    return false;
  }

  // Without a gamma space, a mask or a straightening, the histogram process only reads its
  // Source and reference.
  const int32_t code = process(effect, time, &out, &in, &ref, method);
  if (code != kPLErrNone) {
    PLThrow(code == kPLErrMemory || code == kPLErrAborted ? code : kPLErrInvalid);
  }
  // An opaque Source gives an opaque result: the histogram kinds keep its alpha (the reflection
  // gives (1 - 1) x -1 + 1) and a mix by a finite amount gives (1 - 1) x amount + 1.
  const bool resultOpaque =
      sourceOpaque &&
      (std::isfinite(static_cast<float>(params.doubleAt(kApplyAmount, time, 100.0) * 0.01)) ||
       vantrel::AlphaFullEverywhere(out));
  if (vantrel::OutputWantsPremultiplied(*hostContext, output.hostImage()) && !resultOpaque) {
    if (const int32_t multiplied = QVMultAlpha(&out, kQVAlphaToPremultiplied)) {
      errorHandler->postErrorMessage(effect, helper->plErrToOfxStatus(multiplied),
                                     kProcessFunction, "%s", "QVMultAlpha df failed.");
      PLThrow(multiplied);
    }
  }
  return true;
}

bool VantrelColorBasicPlugin::matchHistogramLevels(OfxImageEffectHandle effect, double time,
                                                   vantrel::WrappedClipImage& sourceImage,
                                                   vantrel::WrappedClipImage& output) {
  if (!kShorterRoads) return false;
  VantrelColorBasicInstanceData* data = instanceData(effect);
  if (!data) return false;
  PLImage& in = sourceImage.image();
  PLImage& out = output.image();
  const qvofx::EffectParams params(hostContext, effect);
  int method = 0;
  if (!HistogramSettings(params, time, &method)) return false;
  const int32_t type = in.pixelType;
  if ((type != kPLPixel8 && type != kPLPixel16) || !LevelImage(in, type) ||
      !LevelImage(out, type) || in.width != out.width || in.height != out.height) {
    return false;
  }
  const size_t levels = type == kPLPixel8 ? 256 : 65536;
  // Straight and premultiplied colour are one under full alpha, and no alpha step moves it.
  std::vector<uint64_t> sourceCounts(3 * levels);
  if (!PLCountOpaqueLevels(in, sourceCounts.data())) return false;

  // The reference is held until the match is built: where its pixels' order decides the
  // iterative table, its levels are walked in that order.
  std::vector<uint64_t> referenceCounts(3 * levels);
  double referencePair[2], sourcePair[2];
  getReferenceFrameRange(effect, time, referencePair, sourcePair);
  vantrel::WrappedClipImage reference;
  vantrel::FetchClipWithPixels(*hostContext, *helper, *errorHandler, effect, referenceClip(effect),
                               referencePair[0],
                               {kMatchFunction, "Failed to get getColorFrom image.",
                                kProcessFunction, "QVMultAlpha mf failed."},
                               reference);
  if (!LevelImage(reference.image(), type) ||
      !PLCountOpaqueLevels(reference.image(), referenceCounts.data())) {
    return false;
  }

  const int gammaSpace = params.intAt(kGammaSpace, time);
  const double amount = params.doubleAt(kApplyAmount, time, 100.0) * 0.01;
  const int32_t kind =
      method == kMethodHistogram1 ? kPLTransferIterativeHistogram : kPLTransferHistogram;
  // Full alpha hides no colour: the once-per-instance check has nothing to find.
  if (sourceImage.premultiplied) vantrel::TakeFlag(data->alphaCheckPending);

  vantrel::LevelTables tables;
  bool built = false;
  try {
    built = tables.build(
        type,
        [&](PLImage& sourceLevels) {
          // Source and reference share their depth, so the reference's float copy holds the
          // same value for each level.
          vantrel::WorkingImage referenceLevels =
              vantrel::WorkingFloatRGBA(nullptr, sourceLevels.width, sourceLevels.height);
          vantrel::Check(QVCopy(referenceLevels.get(), &sourceLevels));
          ApplyGammaSpace(gammaSpace, false, &sourceLevels, referenceLevels.get());
          // The transfer's mix with the Source, as the general road's process decides it.
          const double a = static_cast<float>(amount);
          vantrel::WorkingImage sourceCopy;
          if (a < 0.999 || a > 1.0001) {
            sourceCopy =
                vantrel::WorkingFloatRGBA(nullptr, sourceLevels.width, sourceLevels.height);
            vantrel::Check(QVCopy(sourceCopy.get(), &sourceLevels));
          }
          vantrel::WorkingImage result =
              vantrel::WorkingFloatRGBA(nullptr, sourceLevels.width, sourceLevels.height);
          bool decided = true;
          const int32_t code = PLColorTransferLevelsRGB(
              PLLevelImage{&sourceLevels, sourceCounts.data()},
              PLLevelImage{referenceLevels.get(), referenceCounts.data()}, result.get(), kind,
              &decided, &reference.image());
          // A failed transfer is reported by the general road, which fails the same way.
          if (code != 0 || !decided) throw LeftToTheGeneralRoad{};
          if (sourceCopy) {
            // Opaque on both sides, the straight mix is the plain blend.
            if (QVAlphaIsNotFullOn(result.get()) || QVAlphaIsNotFullOn(sourceCopy.get())) {
              throw LeftToTheGeneralRoad{};
            }
            vantrel::Check(QVBlend(result.get(), sourceCopy.get(), static_cast<float>(amount)));
          }
          ApplyGammaSpace(gammaSpace, true, result.get(), sourceCopy.get());
          return result;
        },
        nullptr);
  } catch (const LeftToTheGeneralRoad&) {
    return false;
  }
  // A result whose alpha is not full would be premultiplied by the general road.
  if (!built) return false;
  tables.apply(in, out);
  return true;
}
