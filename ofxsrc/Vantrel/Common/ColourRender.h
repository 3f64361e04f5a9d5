#pragma once
// What the renders of the colour effects share: host images fetched and wrapped for the length
// of one render, straight-alpha float working copies, the one-time check for colour under zero
// alpha, and the signal colour a failed render leaves in its output.
//
// A render holds each host image in a WrappedClipImage, so that the image goes back to the host
// on every path, an exception included. Failures inside the renders travel as PLErr; the
// statuses of the host come back from the fetch and are turned into codes by the caller, which
// also chooses the message (each effect posts its own texts under its own function names).
#include <atomic>
#include <initializer_list>
#include <memory>

#include "ColourChoices.h"
#include "ColourCodes.h"
#include "WorkingImages.h"
#include "colour/ColourTransferEntry.h"
#include "framework/HostContext.h"
#include "framework/QVOfxHelper.h"
#include "image/core/PLErr.h"
#include "image/core/PLImage.h"
#include "platform/ofx/ofx.h"

namespace qvofx {
class EffectParams;
}

namespace vantrel {

// A clip's image at a time, wrapped in place as a PLImage (4 channels, or 1 for an alpha-only
// image) and released when the holder goes.
class WrappedClipImage {
public:
  WrappedClipImage() = default;
  ~WrappedClipImage() { release(); }
  WrappedClipImage(const WrappedClipImage&) = delete;
  WrappedClipImage& operator=(const WrappedClipImage&) = delete;

  // Releases what the holder had, then fetches and wraps. 0; kOfxStatFailed for a clip that
  // does not exist or is not connected; the host's status when it refuses the fetch;
  // kOfxStatErrUnknown when it gives no image; the wrap's status for an image the library cannot
  // address (no pixels, an empty size, rows shorter than the width). Never 0 without an image.
  // An input clip's host pixels are only read (a fix-up of its alpha goes into a copy).
  OfxStatus fetch(const HostContext& host, const qvofx::QVOfxHelper& helper,
                  OfxImageEffectHandle effect, const char* clipName, double time);
  // Gives the host image back; the wrap is emptied. Nothing when none is held.
  void release();

  // An image is held and wrapped.
  bool held() const { return image_ != nullptr; }
  // An image is held and has pixels (hosts hand out images of no width or no height, for an
  // empty render window for instance).
  bool hasPixels() const { return held() && width > 0 && height > 0; }
  // The wrap; only while held().
  PLImage& image() const { return *image_; }
  PLImage* get() const { return image_.get(); }
  OfxPropertySetHandle hostImage() const { return hostImage_; }

  int width = 0;
  int height = 0;
  int depth = 0; // qvofx::QVOfxDepth
  bool hasColour = false;
  bool premultiplied = false;

private:
  const OfxImageEffectSuiteV1* suite_ = nullptr;
  OfxPropertySetHandle hostImage_ = nullptr;
  std::unique_ptr<PLImage> image_;
};

// The "OfxImageEffectPropRenderScale" of a render's arguments; 1 and 1 where they do not carry it.
void ReadRenderScale(const HostContext& host, OfxPropertySetHandle inArgs, double scale[2]);

// The library code a failed fetch is raised as: the host's status mapped
// (QVOfxHelper::ofxStatusToPLErr), PLErr 5 where that mapping has no code.
[[noreturn]] void ThrowFetchStatus(OfxStatus status);

// A new image of the size, channels and pixel type; PLErr 1 when its memory cannot be had.
std::unique_ptr<PLImage> NewImage(int64_t width, int64_t height, int32_t channels,
                                  int32_t pixelType);
// Premultiplied colour of a float RGBA image made straight (QVMultAlpha): 0 or its code.
int32_t StraightenColour(PLImage& image);
// A float RGBA image of the size from the pool (a new image without one) holding a converting
// copy of the image (QVCopy: the centred overlap, on transparent black, when the sizes differ).
// A refused copy is raised as its code.
WorkingImage FloatRGBACopy(PLImage& image, int64_t width, int64_t height, WorkingImagePool* pool);
// A float RGBA working image of the size from the pool (a new image without one).
WorkingImage WorkingFloatRGBA(WorkingImagePool* pool, int64_t width, int64_t height);

// "transferMethod" and "gammaSpace" at time, as a render reads them once. A value that cannot be
// read is None for the method (an instance without parameters, on Resolve's Edit page, renders
// a copy) and the definition's default for the gamma space.
ColourChoices ReadColourChoices(const HostContext& host, const qvofx::EffectParams& params,
                                double time);
// "gammaSpace" at time, the definition's default (GammaSpaceDefault) where it cannot be read: the
// read of every colour effect's render.
GammaSpace GammaSpaceAt(const HostContext& host, const qvofx::EffectParams& params, double time);

// The colour transfer's kind a transfer method runs as (QVColorTransferRange): the copy for
// "None", the method's own transfer for the four that match, and none for the stored analysis
// and the colour image, which run no transfer (and a value of no option).
QVTransferKind TransferKindOf(TransferMethod method);

// What a match may do with its source and reference: read them only (the host's images, read
// where they lie), or spend them (the render's own working copies, which it reads no more after
// the transfer: the transfer then works in their memory, QVColorTransferConsuming).
enum class MatchInputs { kRead, kSpent };

// The colour transfer entry for a match's inputs: QVColorTransferConsuming where they are spent,
// else QVColorTransferRange. spanTop: the top of [-0.5, 1.5] in the match's gamma space
// (SpanTopInGammaSpace).
int32_t TransferColours(MatchInputs inputs, PLImage* destination, PLImage* source,
                        PLImage* reference, PLImage* sourceCopy, PLImage* mask, float amount,
                        int32_t kind, bool windowFlag, int32_t colourMode, int32_t blendMode,
                        bool cutFlag = false, float cutLow = 0.0f, float cutHigh = 1.0f,
                        float spanTop = 1.5f);

// The float RGBA image a general road's match writes its result in where it needs one of its own
// (an 8-bit or 16-bit Output): the reference's working copy where the match builds its result
// there (inReference: a histogram kind of QVColorTransferConsuming) and the copy has the result's
// size, else a working image of the size from the pool, held by holder.
PLImage* MatchResultImage(bool inReference, PLImage* reference, int64_t width, int64_t height,
                          WorkingImagePool* pool, WorkingImage& holder);

// Whether an image's alpha is full (1, or the type's maximum) in every pixel, or it has none.
// Colour under such alpha is the same premultiplied or straight, so the steps between the two
// are skipped for it: they would leave every value as it is.
bool AlphaFullEverywhere(PLImage& image);

// The message of a clip whose image has no pixels at all, for a "%s" of the clip's name.
inline constexpr const char* kEmptyImageFormat =
    "%s has no pixels to measure colours from (its image is empty): nothing was matched.";

// The messages of a clip copy that fails: each text under its function name (the empty image's,
// a format for the clip's name, under the straightening's).
struct ClipCopyMessages {
  const char* fetchFunction;
  const char* fetchFailure;
  const char* straightenFunction;
  const char* straightenFailure;
  const char* emptyFormat = kEmptyImageFormat;
};

// Where a match reads its reference: the clips (the Source's named where it has nothing to
// measure), the reference's time, the messages of its fetch, and whether its colour is taken as
// premultiplied whatever the image says.
struct MatchReference {
  const char* sourceClip;
  const char* referenceClip;
  double time;
  ClipCopyMessages messages;
  bool straightenAlways = false;
};

// A clip's image at a time into image: a refused fetch posts its failure and raises the fetch's
// code; an image without pixels (nothing to take colours from) posts the empty image's message
// and raises PLErr 5.
template <class ErrorHandler>
void FetchClipWithPixels(const HostContext& host, const qvofx::QVOfxHelper& helper,
                         const ErrorHandler& errors, OfxImageEffectHandle effect,
                         const char* clipName, double time, const ClipCopyMessages& messages,
                         WrappedClipImage& image) {
  const OfxStatus status = image.fetch(host, helper, effect, clipName, time);
  if (status != kOfxStatOK) {
    errors.postErrorMessage(effect, status, messages.fetchFunction, "%s", messages.fetchFailure);
    ThrowFetchStatus(status);
  }
  if (!image.hasPixels()) {
    errors.postErrorMessage(effect, kOfxStatErrValue, messages.straightenFunction,
                            messages.emptyFormat, clipName);
    PLThrow(kPLErrInvalid);
  }
}

// A clip's image at a time as a float RGBA copy of its own size with straight colour, the host
// image given back at once: a refused fetch posts its failure and raises the fetch's code, a
// failed unpremultiplication posts its failure and raises its code, and an image without pixels
// (nothing to take colours from) posts the empty image's message and raises PLErr 5. The
// image's depth code into *depth when given; the copy in an image of the pool when one is given.
template <class ErrorHandler>
WorkingImage StraightFloatClipCopy(const HostContext& host, const qvofx::QVOfxHelper& helper,
                                   const ErrorHandler& errors, OfxImageEffectHandle effect,
                                   const char* clipName, double time,
                                   const ClipCopyMessages& messages, int* depth = nullptr,
                                   WorkingImagePool* pool = nullptr) {
  WrappedClipImage image;
  FetchClipWithPixels(host, helper, errors, effect, clipName, time, messages, image);
  WorkingImage copy = FloatRGBACopy(image.image(), image.width, image.height, pool);
  if (depth) *depth = image.depth;
  const bool premultiplied = image.premultiplied && !AlphaFullEverywhere(image.image());
  image.release();
  if (premultiplied) {
    if (const int32_t code = StraightenColour(*copy)) {
      errors.postErrorMessage(effect, helper.plErrToOfxStatus(code), messages.straightenFunction,
                              "%s", messages.straightenFailure);
      PLThrow(code);
    }
  }
  return copy;
}

// Whether a render's output wants premultiplied colour: always on Nuke, elsewhere unless the host
// marks the output image unpremultiplied. The output's alpha is not looked at: it holds no
// picture yet.
bool OutputWantsPremultiplied(const HostContext& host, OfxPropertySetHandle outputImage);

// True when the image holds pixels and has a width and a height: a failed render may paint it.
bool CanPaint(const PLImage* image);
// Paints the output of a failed render with a signal colour when it can be painted; true when
// it was.
bool PaintSignalColour(PLImage* output, const float rgba[4]);

// A choice's name and the value a render read of it.
struct ChoiceRead {
  const char* name;
  int value;
};

// The first of the choices whose value read is none of its options (a project saved by a
// version with more options, or a damaged one), with that value and the choice's label; null
// when every one holds. A name that is missing or is not a choice is passed over.
const char* ChoiceOutsideOptions(const HostContext& host, OfxImageEffectHandle effect,
                                 std::initializer_list<ChoiceRead> choices, int* value,
                                 const char** label);

// Fetches a render's output at time and paints it with a signal colour: the answer of a render
// refused before it fetched anything. kOfxStatOK when painted, kOfxStatFailed when there was no
// output to paint (the host then learns of the failure).
OfxStatus PaintRefusedOutput(const HostContext& host, const qvofx::QVOfxHelper& helper,
                             OfxImageEffectHandle effect, double time, const float rgba[4]);

// A render refused for a choice outside its options (ChoiceOutsideOptions): one error message
// naming the choice under functionName, and the output painted with the effect's failure colour.
// True, with the render's answer in status, when it was refused.
template <class ErrorHandler>
bool RefuseChoiceOutsideOptions(const HostContext& host, const qvofx::QVOfxHelper& helper,
                                const ErrorHandler& errors, OfxImageEffectHandle effect,
                                double time, std::initializer_list<ChoiceRead> choices,
                                const char* functionName, const float rgba[4], OfxStatus* status) {
  int value = 0;
  const char* label = nullptr;
  if (!ChoiceOutsideOptions(host, effect, choices, &value, &label)) return false;
  errors.postErrorMessage(effect, kOfxStatErrValue, functionName,
                          "\"%s\" holds %d, which is none of its options: choose one again.", label,
                          value);
  *status = PaintRefusedOutput(host, helper, effect, time, rgba);
  return true;
}

// Whether a float RGBA image has, in each of R, G and B, a value the transfers' statistics
// measure (finite, at most kPLLargestMeasuredValue in magnitude) in a pixel that they count
// (alpha at least 1e-4): a match measured on nothing would be no match. Images of another layout
// are not judged (true).
bool HasMeasuredPixels(const PLImage& image);
// The message of a side with nothing to measure, for a "%s" of the clip's name.
inline constexpr const char* kNothingToMeasureFormat =
    "%s has no pixel to measure colours from (its mask, window, filter or alpha leaves none, or "
    "its values are not finite or lie beyond 1e18): nothing was matched.";
// The same for Store Analysis, which then keeps the analysis it had.
inline constexpr const char* kNothingToStoreFormat =
    "%s has no pixel to measure colours from (its image is empty, or its window, alpha or values "
    "leave none): no analysis was stored.";
// Store Analysis whose method could not measure the pictures (a histogram with no span of values
// to lay its table over): the analysis it had is kept.
inline constexpr const char* kAnalysisNotMeasured =
    "The colours of these pictures could not be analysed by this method (their values leave it "
    "nothing to measure): no analysis was stored.";

// Takes a once-per-instance flag: true when it was set (it is then clear).
inline bool TakeFlag(std::atomic<bool>& flag) { return flag.exchange(false); }
inline bool TakeFlag(bool& flag) {
  const bool was = flag;
  flag = false;
  return was;
}

inline constexpr const char* kColourUnderZeroAlphaWarning =
    "Warning: The source image has non-zero RGB values in a pixel with zero in Alpha channel.";

// The check for colour under zero alpha that a premultiplied source gets once per instance
// (pending is the instance's flag and is cleared by the first check): a found pixel posts the
// warning to the user (as a warning, or as a note where warning is clear), a failed scan posts
// "QVNotZeroRGBWhereAlphaIsZero failed." and raises its code. Both under functionName.
int32_t ScanColourUnderZeroAlpha(PLImage& image, bool* found);
template <class ErrorHandler, class Flag>
void CheckColourUnderZeroAlpha(const ErrorHandler& errors, const qvofx::QVOfxHelper& helper,
                               OfxImageEffectHandle effect, PLImage& image, Flag& pending,
                               const char* functionName, bool warning = true) {
  if (!TakeFlag(pending)) return;
  bool found = false;
  const int32_t code = ScanColourUnderZeroAlpha(image, &found);
  if (code != 0) {
    errors.postErrorMessage(effect, helper.plErrToOfxStatus(code), functionName, "%s",
                            "QVNotZeroRGBWhereAlphaIsZero failed.");
    PLThrow(code);
  }
  if (found) {
    errors.postUserMessage(effect, kOfxStatOK, warning, functionName, "%s",
                           kColourUnderZeroAlphaWarning);
  }
}

} // namespace vantrel
