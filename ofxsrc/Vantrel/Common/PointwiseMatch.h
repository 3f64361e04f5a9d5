#pragma once
// The pointwise match: shorter roads through a colour match whose every step after the
// statistics is per channel and pointwise (the statistic transfers in RGB, the gamma space, the
// apply amount, no limit and no recombination) on an opaque Source: the float working images
// between the host's Source and Output are what made such renders memory-bound, and these roads
// leave them out with the very same values.
//
// - 8-bit and 16-bit: the steps run, as the general road runs them, over a small ramp holding
//   every level once; the converted ramp is a table per channel, and the Output is looked up from
//   the Source directly.
// - Float: the transform, the mix, the gamma space left and the write into the Output in one
//   pass, with the arithmetic of the passes it stands for.
//
// Statistics go through MeasureChannelStatistics, the one place that reads a host image for
// them.
#include <cstdint>
#include <functional>
#include <vector>

#include "ColourRender.h"
#include "StoredTransferParam.h"
#include "StoredTransferText.h"
#include "WorkingImages.h"
#include "image/core/PLImage.h"
#include "image/statistics/LevelTable.h"

namespace vantrel {

enum class Moments { kMeans, kMeansAndDeviations };

// What the statistic transfer measures: the means for the mean shift, the deviations too for the
// gain and offset.
inline Moments MomentsFor(bool gainOffset) {
  return gainOffset ? Moments::kMeansAndDeviations : Moments::kMeans;
}

struct ChannelStatistics {
  float means[3] = {0.0f, 0.0f, 0.0f};
  float deviations[3] = {0.0f, 0.0f, 0.0f};
  // Each of R, G and B has a pixel the statistics count (a finite value under alpha at least the
  // transfers' threshold): a match measured on nothing would be no match.
  bool measured = false;
};

// R, G and B of a 4-channel image (8-bit, 16-bit or float, colour straight or alpha full) as the
// statistic transfers measure them: in float, after the "Gamma Space" step (ApplyGammaSpace),
// over the pixels whose alpha reaches the transfers' threshold; the means as PLChannelMeans
// gives them (kMeans) or as PLChannelMeanAndDeviation does, with the deviations. The image is
// only read. A float copy in gamma space, when one was made, is handed to *kept when asked for
// (a float RGBA image in no gamma space is measured where it lies and none is made). Throws PLErr.
ChannelStatistics MeasureChannelStatistics(const PLImage& image, int gammaSpace, Moments moments,
                                           WorkingImagePool* pool, WorkingImage* kept = nullptr);
// The same on a float RGBA working image of the caller's, which takes the gamma step in place.
ChannelStatistics MeasureWorkingStatistics(PLImage& working, int gammaSpace, Moments moments);

// Whether MeasureIfOpaque can measure the image: RGBA (8-bit, 16-bit or float) with pixels in
// CPU memory, measured where it lies or from its levels (no gamma space entered).
bool MeasurableIfOpaque(const PLImage& image, int gammaSpace);
// For such an image: true, with *out the statistics MeasureChannelStatistics gives, when its
// alpha is exactly 1 everywhere; false (*out untouched) as soon as one alpha is not. The alpha
// test and the measuring share one pass over the image. Throws PLErr.
bool MeasureIfOpaque(const PLImage& image, Moments moments, ChannelStatistics* out);

// A clip's image at a time measured as MeasureChannelStatistics measures it, after the straight
// float copy StraightFloatClipCopy would make (the same messages and codes on every failure; a
// failed straightening is told only where messages.straightenFailure is given): an image whose
// colour needs no straightening is measured without that copy. With straightenAlways the
// colour is taken as premultiplied whatever the image says. The host image goes back at once.
template <class ErrorHandler>
ChannelStatistics MeasureClipStatistics(const HostContext& host, const qvofx::QVOfxHelper& helper,
                                        const ErrorHandler& errors, OfxImageEffectHandle effect,
                                        const char* clipName, double time,
                                        const ClipCopyMessages& messages, int gammaSpace,
                                        Moments moments, WorkingImagePool* pool,
                                        bool straightenAlways = false) {
  WrappedClipImage image;
  FetchClipWithPixels(host, helper, errors, effect, clipName, time, messages, image);
  const bool straighten = image.premultiplied || straightenAlways;
  if (straighten && MeasurableIfOpaque(image.image(), gammaSpace)) {
    ChannelStatistics s;
    if (MeasureIfOpaque(image.image(), moments, &s)) return s;
  } else if (!straighten || AlphaFullEverywhere(image.image())) {
    return MeasureChannelStatistics(image.image(), gammaSpace, moments, pool);
  }
  WorkingImage copy = FloatRGBACopy(image.image(), image.width, image.height, pool);
  image.release();
  if (const int32_t code = StraightenColour(*copy)) {
    if (messages.straightenFailure) {
      errors.postErrorMessage(effect, helper.plErrToOfxStatus(code), messages.straightenFunction,
                              "%s", messages.straightenFailure);
    }
    PLThrow(code);
  }
  return MeasureWorkingStatistics(*copy, gammaSpace, moments);
}

// The per-channel steps of a statistic transfer after its statistics: the gain and offset
// (PLApplyGainOffset) or the mean shift (PLApplyMeanShift), inside the gamma space, then the mix
// with the Source by amount (when an amount other than 1 mixes), then the gamma space left.
struct PointwiseTransfer {
  int gammaSpace = 0;
  bool gainOffset = false;
  ChannelStatistics source, reference;
  float amount = 1.0f;
  // A stored analysis's own gains and offsets (offsets alone for its mean shift), taken as they
  // are instead of from the statistics; for the float pass (ApplyPointwiseTransferFloat) only.
  bool givenCoefficients = false;
  float gains[3] = {1.0f, 1.0f, 1.0f};
  float offsets[3] = {0.0f, 0.0f, 0.0f};
};

// A stored analysis's own gains and offsets as the float pass's coefficients, or false where its
// kind is not a statistic one (mean shift, gain and offset). The caller holds the stored lock.
bool TakeStoredCoefficients(const StoredTransfer& stored, PointwiseTransfer* transfer);

// Whether an amount mixes the result with the Source (as the transfers decide it: in single
// precision, where 1.0001 lies just outside the band that counts as 100 %, though inside it as a
// double). The Source's copy a mix needs is kept exactly where this holds.
bool AmountMixes(float amount);

// The transfer's float steps, run by the library's passes, on a float RGBA image holding the
// Source in gamma space: the result (a new image; the Source image stays as it is).
WorkingImage RunPointwiseTransfer(PLImage& sourceInGamma, const PointwiseTransfer& transfer,
                                  WorkingImagePool* pool);

// How the steps of a table of levels treat the ramp: as one image (their result may hang on every
// level at once), or each pixel alone, run a band of levels at a time (PLPixelStepsLevelTableOf).
enum class LevelSteps { kWholeRamp, kEachPixelAlone };

// One table per channel from the levels of an 8-bit or 16-bit Source to those of an Output of
// the same pixel type.
class LevelTables {
public:
  // steps takes the Source's levels as the render's float copy holds them (every level once in
  // R, G and B, alpha full) and returns the float RGBA result the render would convert into the
  // Output. False, with no tables, when the result's alpha is not full at every level (the
  // general road would premultiply) or not one value for all levels. Throws PLErr.
  bool build(int32_t pixelType, const std::function<WorkingImage(PLImage& levels)>& steps,
             LevelSteps form = LevelSteps::kWholeRamp);
  // Output = the tables applied to the Source's R, G and B, alpha the one the steps gave; both
  // 4-channel images of the tables' pixel type and of one size. Rows on the worker pool.
  void apply(const PLImage& source, PLImage& output) const;

private:
  PLLevelTable table_;
};

// The transfer's float steps fused into one pass from a float RGBA image holding the Source in
// gamma space (the host's Source itself where no gamma space is chosen) into a float RGBA Output
// of its size: the values RunPointwiseTransfer gives, written straight into the Output. Rows on
// the worker pool.
void ApplyPointwiseTransferFloat(const PLImage& sourceInGamma, PLImage& output,
                                 const PointwiseTransfer& transfer);

// The images a pointwise match writes through: a 4-channel Source and Output of one size and one
// pixel type, 8-bit, 16-bit or float.
bool PointwiseImagesFit(const PLImage& source, const PLImage& output);

// Whether the Source of a pointwise match is opaque: straight and premultiplied colour are one
// under full alpha, and no alpha step moves it. Asked to measure, a Source that MeasurableIfOpaque
// has its alpha tested in the measuring pass, and its statistics are kept.
struct OpaqueSource {
  bool opaque = false;
  bool measured = false;
  ChannelStatistics statistics;
  // The statistics for StartPointwiseTransfer: the kept ones, or none to take them there.
  const ChannelStatistics* measuredStatistics() const { return measured ? &statistics : nullptr; }
};
OpaqueSource TestOpaqueSource(const PLImage& source, int gammaSpace, Moments moments, bool measure);

// The pointwise match's last measuring step: the Reference clip's statistics at referenceTime
// into transfer->reference (MeasureClipStatistics in the transfer's gamma space, with the
// deviations its gain and offset need); then a side with nothing to measure, the Source's first,
// is told (kNothingToMeasureFormat under messages.straightenFunction) and raises PLErr 5.
template <class ErrorHandler>
void MeasurePointwiseReference(const HostContext& host, const qvofx::QVOfxHelper& helper,
                               const ErrorHandler& errors, OfxImageEffectHandle effect,
                               const char* sourceClip, const char* referenceClip,
                               double referenceTime, const ClipCopyMessages& messages,
                               bool straightenAlways, WorkingImagePool* pool,
                               PointwiseTransfer* transfer) {
  transfer->reference = MeasureClipStatistics(
      host, helper, errors, effect, referenceClip, referenceTime, messages, transfer->gammaSpace,
      MomentsFor(transfer->gainOffset), pool, straightenAlways);
  const char* empty = !transfer->source.measured      ? sourceClip
                      : !transfer->reference.measured ? referenceClip
                                                      : nullptr;
  if (!empty) return;
  errors.postErrorMessage(effect, kOfxStatErrValue, messages.straightenFunction,
                          kNothingToMeasureFormat, empty);
  PLThrow(kPLErrInvalid);
}

// A pointwise match's transfer with the Source's statistics: those already taken from the opaque
// Source (measured), or taken now. For a float Output the Source in gamma space is kept in
// *sourceInGamma when a copy was made for it.
PointwiseTransfer StartPointwiseTransfer(const PLImage& source, const PLImage& output,
                                         int gammaSpace, bool gainOffset, double amount,
                                         const ChannelStatistics* measured, Moments moments,
                                         WorkingImagePool* pool, WorkingImage* sourceInGamma);

// Premultiplies a match's straight float result for an Output that wants premultiplied colour,
// unless its alpha is full everywhere: known to be (an opaque Source whose steps keep it so) or
// found to be, where full alpha leaves premultiplied colour as it is. A failed premultiplication
// goes to failed(code), then is thrown.
void PremultiplyUnlessOpaque(PLImage& output, bool outputWantsPremultiplied, bool knownOpaque,
                             const std::function<void(int32_t)>& failed);

// A live pointwise match of an opaque Source (opaque: TestOpaqueSource's answer, its statistics
// used where it kept them) by the mean shift or, with gainOffset, the gain and offset: the
// transfer started (StartPointwiseTransfer), the reference measured (MeasurePointwiseReference),
// beforeWrite() where one is given, and the match written into the Output (WritePointwiseMatch,
// a failed premultiplication told as "QVMultAlpha df failed." under premultiplyFunction). False
// where the general road is to do the match.
template <class ErrorHandler>
bool MatchLivePointwise(const HostContext& host, const qvofx::QVOfxHelper& helper,
                        const ErrorHandler& errors, OfxImageEffectHandle effect,
                        const MatchReference& reference, const PLImage& source,
                        const WrappedClipImage& output, int gammaSpace, bool gainOffset,
                        double amount, const OpaqueSource& opaque, WorkingImagePool* pool,
                        const char* premultiplyFunction,
                        const std::function<void()>& beforeWrite = nullptr) {
  WorkingImage sourceInGamma;
  PointwiseTransfer transfer = StartPointwiseTransfer(
      source, output.image(), gammaSpace, gainOffset, amount, opaque.measuredStatistics(),
      MomentsFor(gainOffset), pool, &sourceInGamma);
  MeasurePointwiseReference(host, helper, errors, effect, reference.sourceClip,
                            reference.referenceClip, reference.time, reference.messages,
                            reference.straightenAlways, pool, &transfer);
  if (beforeWrite) beforeWrite();
  return WritePointwiseMatch(
      source, sourceInGamma ? *sourceInGamma : source, output.image(), transfer,
      OutputWantsPremultiplied(host, output.hostImage()), [&](int32_t code) {
        errors.postErrorMessage(effect, helper.plErrToOfxStatus(code), premultiplyFunction, "%s",
                                "QVMultAlpha df failed.");
      });
}

// A stored analysis that a pointwise match can apply: neither in L*a*b* nor with its luminance
// recombined (both mix the channels), and for a float Output one of the statistic kinds, whose
// own gains and offsets then go to *transfer (TakeStoredCoefficients). False where the match is
// the general road's. Takes the stored lock.
bool TakeStoredPointwise(const StoredTransferInstance& data, bool floatOutput,
                         PointwiseTransfer* transfer);

// An effect's apply of its stored analysis to the levels of a table: into result, from levels
// in the gamma space, with copy the levels as they were where the amount mixes (else null); a
// failure is thrown.
using StoredAnalysisSteps = std::function<void(PLImage& result, PLImage& levels, PLImage* copy)>;

// A stored analysis written into the Output of an opaque Source, in the gamma space and mixed by
// amount: a float Output by the fused pass with the analysis's own coefficients (transfer, from
// TakeStoredPointwise) from the Source in the gamma space (a copy from pool where one is entered;
// a failed premultiplication goes to failed(code), then is thrown), an 8-bit or 16-bit Output
// through tables of levels of apply's steps. False where the tables cannot be built.
bool WriteStoredPointwise(const PLImage& source, PLImage& output, PointwiseTransfer transfer,
                          int gammaSpace, double amount, WorkingImagePool* pool,
                          bool outputWantsPremultiplied, const std::function<void(int32_t)>& failed,
                          const StoredAnalysisSteps& apply);

// The pointwise match written into the Output: one fused pass into a float Output (premultiplied
// again where a mix can move alpha off full and the host wants premultiplied colour), a table of
// levels into an 8/16-bit one. sourceInGamma is the Source in gamma space for a float Output
// (the Source itself without one). False when the tables cannot be built: the general road then
// does the whole match. A failed premultiplication goes to failed(code), then is thrown.
bool WritePointwiseMatch(const PLImage& source, const PLImage& sourceInGamma, PLImage& output,
                         const PointwiseTransfer& transfer, bool outputWantsPremultiplied,
                         const std::function<void(int32_t)>& failed);

} // namespace vantrel
