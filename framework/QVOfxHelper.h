#pragma once
// The framework's helper record: parameter and page definition, version publication, clips and
// host images, and the mapping between library error codes and OpenFX statuses. It holds the
// host context and keeps no other state, so one helper serves every instance and every host
// thread.
#include <cstdarg>
#include <cstdint>

#include "HostContext.h"
#include "QVOfxParamDefs.h"
#include "image/core/Progress.h"
#include "image/core/QVMem.h"
#include "platform/ofx/ofx.h"

class PLImage;

namespace qvofx {

// Parameter kinds for setParamLabels: the labels a host shows depend on them.
enum ParamLabelKind : int {
  kParamKindChoice = 0,
  kParamKindInteger = 1,
  kParamKindBoolean = 2,
  kParamKindDouble = 3,
  kParamKindDouble2D = 4,
  kParamKindRGB = 5,
};

// Where a page layout stands while parameters are placed: the page being filled, the next child
// index on it, the rows taken in its current column, that column (from 0), the pages made so
// far and the number the next page is named with.
struct QVOfxPageLayout {
  OfxPropertySetHandle page = nullptr;
  int childIndex = 0;
  int rowsUsed = 0;
  int column = 0;
  int pages = 0;
  int pageNumber = 0;
};

// Most characters of a choice option text where the host needs it rewritten.
inline constexpr int kChoiceOptionCopyLength = 63;

// Pixel depth codes of host images; they are also the PLImage pixel types.
enum QVOfxDepth : int {
  kDepthByte = 0,
  kDepthShort = 1,
  kDepthFloat = 2,
  kDepthHalf = 3,
};

// What a host image holds of a video frame.
enum QVOfxField : int {
  kFieldWholeFrame = 1,
  kFieldUpper = 2,
  kFieldLower = 3,
};

// The field a clip shows first.
enum QVOfxFieldOrder : int {
  kFieldOrderNone = 0,
  kFieldOrderUpperFirst = 1,
  kFieldOrderLowerFirst = 2,
};

class QVOfxHelper : public QVMem {
public:
  explicit QVOfxHelper(HostContext* context) : hostContext(context) {}

  // ---- Parameters and pages -------------------------------------------------------------------
  // The define operations define the parameter under the given name and set its parent (a group
  // name, or empty for none), labels, script name and hint, then the values of its type. Host
  // statuses are not examined: a property the host rejects stays unset. They return 0, or 4
  // without a host.
  OfxStatus defineBooleanParam(OfxParamSetHandle paramSet, const char* name, const char* parent,
                               const char* label, const char* shortLabel, const char* scriptName,
                               const char* hint, bool enabled, bool secret, bool defaultValue,
                               bool animates) const;
  // Variable arguments: count option texts (const char*); a null text ends the list early.
  OfxStatus defineChoiceParam(OfxParamSetHandle paramSet, const char* name, const char* parent,
                              const char* label, const char* shortLabel, const char* scriptName,
                              const char* hint, bool enabled, bool animates, bool secret, int count,
                              int defaultIndex, ...) const;
  // The same with the option texts in an array of count entries.
  OfxStatus defineChoiceParamList(OfxParamSetHandle paramSet, const char* name, const char* parent,
                                  const char* label, const char* shortLabel, const char* scriptName,
                                  const char* hint, bool enabled, bool animates, bool secret,
                                  int count, int defaultIndex, const char* const* options) const;
  OfxStatus defineIntegerParam(OfxParamSetHandle paramSet, const char* name, const char* parent,
                               const char* label, const char* shortLabel, const char* scriptName,
                               const char* hint, bool enabled, bool animates, bool secret,
                               int displayMin, int displayMax, bool hasMin, int minimum,
                               bool hasMax, int maximum, int defaultValue) const;
  // The largest finite double stands for "no limit" where a host needs a limit: on Toxik the
  // display range is the hard range; without a hard limit, Assimilator, Toxik and unknown hosts
  // get the largest finite double and the other hosts no limit property at all.
  OfxStatus defineDoubleParam(OfxParamSetHandle paramSet, const char* name, const char* parent,
                              const char* label, const char* shortLabel, const char* scriptName,
                              const char* hint, bool enabled, bool animates, bool secret,
                              const char* doubleType, double displayMin, double displayMax,
                              int digits, bool hasMin, double minimum, bool hasMax, double maximum,
                              double defaultValue) const;
  // Limits, when asked, per component (x, y); no display range.
  OfxStatus defineDouble2DParam(OfxParamSetHandle paramSet, const char* name, const char* parent,
                                const char* label, const char* shortLabel, const char* scriptName,
                                const char* hint, bool enabled, bool animates, bool secret,
                                const char* doubleType, int digits, bool hasMin,
                                const double minimum[2], bool hasMax, const double maximum[2],
                                const double defaultValue[2]) const;
  // Groups take their labels as given on every host.
  OfxStatus defineGroupParam(OfxParamSetHandle paramSet, const char* name, const char* parent,
                             const char* label, const char* shortLabel, const char* scriptName,
                             const char* hint, bool open, bool secret) const;
  // On Baselight the button's changes run on the host's main thread.
  OfxStatus definePushButtonParam(OfxParamSetHandle paramSet, const char* name, const char* parent,
                                  const char* label, const char* shortLabel, const char* scriptName,
                                  const char* hint, bool enabled, bool secret) const;
  OfxStatus defineRGBParam(OfxParamSetHandle paramSet, const char* name, const char* parent,
                           const char* label, const char* shortLabel, const char* scriptName,
                           const char* hint, bool enabled, bool animates, bool secret, double red,
                           double green, double blue) const;
  // The named-field forms (QVOfxParamDefs.h), one per type; each passes its fields to the
  // positional helper above.
  OfxStatus define(OfxParamSetHandle paramSet, const ChoiceParamDef& d) const;
  OfxStatus define(OfxParamSetHandle paramSet, const BooleanParamDef& d) const;
  OfxStatus define(OfxParamSetHandle paramSet, const IntegerParamDef& d) const;
  OfxStatus define(OfxParamSetHandle paramSet, const DoubleParamDef& d) const;
  OfxStatus define(OfxParamSetHandle paramSet, const Double2DParamDef& d) const;
  OfxStatus define(OfxParamSetHandle paramSet, const RGBParamDef& d) const;
  OfxStatus define(OfxParamSetHandle paramSet, const GroupParamDef& d) const;
  OfxStatus define(OfxParamSetHandle paramSet, const PushButtonParamDef& d) const;
  // Sets "OfxPropLabel", "OfxPropLongLabel" and "OfxPropShortLabel" the way the host shows them.
  void setParamLabels(OfxPropertySetHandle properties, const char* label, const char* shortLabel,
                      int kind) const;
  // The named parameter of an effect, or null.
  OfxParamHandle getParamHandle(OfxImageEffectHandle effect, const char* name) const;
  // Hides or shows the named parameter. Returns 0.
  OfxStatus setParamSecret(OfxImageEffectHandle effect, const char* name, bool secret) const;
  // Enables or disables the named parameter where the host lets effects do so; elsewhere
  // nothing. Always 0.
  OfxStatus setParamEnabled(OfxImageEffectHandle effect, const char* name, bool enabled) const;
  // Offers the named parameter to the user or withdraws it: setParamEnabled, and on Fusion, where
  // the effects hide a withdrawn control rather than grey it, also shows or hides it. Always 0.
  OfxStatus setParamUsable(OfxImageEffectHandle effect, const char* name, bool usable) const;

  // ---- Page layout ----------------------------------------------------------------------------
  // Pages are filled column by column; a page holds up to the host's column count plus one
  // columns (the column counter starts at 0 and a new page is opened only when a full column is
  // met while the counter already equals the column count). On Assimilator every parameter goes
  // into one column of the first page. The page order is recorded on the parameter set, where
  // hosts read it, under the names the pages were given.

  // Opens the first page of a layout under name and records it in the page order; the status
  // of createParamPage.
  OfxStatus startParamPage(OfxParamSetHandle paramSet, QVOfxPageLayout& layout,
                           const char* name) const;
  // Places a parameter of a type as the next child, after a column break or a new page (named
  // after pageName) when the current column has no room for it. Overflow past the host's page
  // limit keeps filling the last page. Always 0.
  OfxStatus addParamToPage(OfxParamSetHandle paramSet, QVOfxPageLayout& layout,
                           const char* pageName, const char* scriptName,
                           const char* typeName) const;
  // Ends the current column: a column break, or a new page when the columns are used up.
  // Nothing on Assimilator. Always 0.
  OfxStatus nextPageColumn(OfxParamSetHandle paramSet, QVOfxPageLayout& layout,
                           const char* pageName) const;
  // Defines the next page of a layout: "name" for page number 0, else "name N" with N = page
  // number + 1; then counts the page and resets the child index, column and row counters.
  // 3 when the host's page limit is reached (at once on hosts without pages); 8 when the name
  // cannot be built.
  OfxStatus createParamPage(OfxParamSetHandle paramSet, OfxPropertySetHandle* pageProperties,
                            const char* name, int* childIndex, int* column, int* row,
                            int* pagesCreated, int* pageNumber) const;
  // Publishes the version number major x 10000 + minor x 100 + patch as "OfxPropVersionLabel"
  // and "OfxPropVersion". 0, or 1 when the host refuses them.
  OfxStatus setVersionProperties(OfxImageEffectHandle effect, int version) const;

  // ---- Clips and images -----------------------------------------------------------------------
  // Host images enter the library in one of two ways: the render output is wrapped in place,
  // the inputs are copied into new images. Both address the host's rows through its row bytes
  // (negative row bytes included), keep the host's bottom row as row 0, and read an alpha-only
  // host image as one channel. Library failures come back as statuses (plErrToOfxStatus), and a
  // failure is never answered with 0. Every host image a helper fetches is released by it on
  // every path; images the caller fetched stay the caller's.

  // Width and height of the "OfxImagePropBounds" of an image (or of a set that carries them);
  // 0 by 0 when they cannot be read. 0, or the host's status.
  OfxStatus getImageBoundsSize(OfxPropertySetHandle image, int* width, int* height) const;
  // The size of one screen pixel of an interact in canvas units, from its "OfxInteractPropPixelScale"
  // and "OfxImageEffectPropRenderScale" (each 1 where the arguments do not carry it).
  void getInteractPixelScale(OfxPropertySetHandle interactArgs, double* x, double* y) const;

  // True when the named clip exists and is connected.
  bool isClipConnected(OfxImageEffectHandle effect, const char* clipName) const;
  // Re-wraps target around the host image's pixels (4 channels, or 1 for an alpha-only image)
  // and reports its size, depth code, whether it has colour and whether it counts as
  // premultiplied. On Nuke an RGBA image marked opaque whose alpha is zero everywhere gets alpha
  // 1.0: in the host's pixels, or with hostPixelsReadOnly (an input image) in pixels of the
  // target's own, which it frees. No target: 1; no host image: missing set and 1; no pixel data
  // or a size that does not fit the rows: 1.
  OfxStatus getQVImage(PLImage* target, OfxPropertySetHandle hostImage, int* width, int* height,
                       int* depth, bool* hasColour, bool* premultiplied, bool* missing,
                       bool hostPixelsReadOnly = false) const;
  // Copies a fetched host image into a new image: 4 channels (an alpha-only host image widened),
  // or 1 with singleChannel (sourceChannel of a colour image, or the whole alpha-only image);
  // the host's depth, or forcedDepth with useForcedDepth. The caller owns the new image.
  // A reuse image, which the call takes over, holds the copy where its pixels have the copy's
  // layout (a caller keeping its copies between renders spares the fresh pages of a new image);
  // it comes back as a new image would, and any other is freed before the copy is made.
  OfxStatus copyHostImage(PLImage** image, OfxImageEffectHandle effect, const char* clipName,
                          double time, OfxPropertySetHandle hostImage, int forcedDepth,
                          bool useForcedDepth, bool singleChannel, int sourceChannel, int* width,
                          int* height, int* field, bool* hasColour, bool* premultiplied,
                          PLImage* reuse = nullptr) const;
  // Fetches the clip's image at a time, copies it as copyHostImage does and releases it. A
  // disconnected clip gives 1 with connected false; a clip without an image at that time gives
  // 1 with missing set; a host refusal gives the host's status; running out of memory gives 8.
  // A reuse image is taken over as copyHostImage takes it, on every path.
  OfxStatus getClipImageCopy(PLImage** image, OfxImageEffectHandle effect, const char* clipName,
                             double time, int forcedDepth, bool useForcedDepth, bool singleChannel,
                             int sourceChannel, int* width, int* height, int* field,
                             bool* hasColour, bool* premultiplied, bool* connected, bool* missing,
                             PLImage* reuse = nullptr) const;
  // The host marks the image "OfxImageOpaque".
  bool isOpaque(OfxPropertySetHandle hostImage) const;
  // Always on Nuke; elsewhere false only for an image marked unpremultiplied whose alpha is not
  // full somewhere.
  bool treatAsPremultiplied(OfxPropertySetHandle hostImage, PLImage* image) const;
  // The depth code of an "OfxBitDepth..." name; 0 for any other name.
  static int pixelDepthFromName(const char* name);
  // The field a host image holds (kFieldWholeFrame except on Vegas hosts). 0, or the library
  // code of a host failure.
  int getImageField(OfxImageEffectHandle effect, OfxPropertySetHandle hostImage,
                    const char* clipName, double time, int* field) const;
  // The clip's field order (kFieldOrderNone when unknown).
  int getClipFieldOrder(OfxImageEffectHandle effect, const char* clipName) const;

  // ---- Status mapping -------------------------------------------------------------------------
  OfxStatus plErrToOfxStatus(int code) const;
  static int ofxStatusToPLErr(OfxStatus status);

  HostContext* hostContext = nullptr;

private:
  OfxStatus defineChoiceParamImpl(OfxParamSetHandle paramSet, const char* name, const char* parent,
                                  const char* label, const char* shortLabel, const char* scriptName,
                                  const char* hint, bool enabled, bool animates, bool secret,
                                  int count, int defaultIndex, const char* const* list,
                                  va_list* args) const;
  // Defines a parameter and sets parent, labels, script name and hint; null when the host does
  // not define it.
  OfxPropertySetHandle defineCommon(OfxParamSetHandle paramSet, const char* type, const char* name,
                                    const char* parent, const char* label, const char* shortLabel,
                                    const char* scriptName, const char* hint, int kind) const;
  bool hasSuites() const;
  // The property set of an instance's parameter, or null.
  OfxPropertySetHandle instanceParamProperties(OfxImageEffectHandle effect, const char* name) const;
};

// The progress object of the effects' renders: carries the host's abort request into the image
// library. A report while the host asks to abort marks the object interrupted and raises PLErr 6;
// otherwise reports are dropped (neither kept nor passed on). The library reports from the
// calling thread of a parallel-for only, so the host is polled from that thread.
class QVOfxIdleProgress : public QVIdleAndProgressClass {
public:
  QVOfxIdleProgress(const OfxImageEffectSuiteV1* suite, OfxImageEffectHandle effect)
      : QVIdleAndProgressClass(nullptr), imageEffectSuite(suite), effect(effect) {}
  void SetProgress(float fraction) override;

  const OfxImageEffectSuiteV1* imageEffectSuite = nullptr;
  OfxImageEffectHandle effect = nullptr;
};

} // namespace qvofx
