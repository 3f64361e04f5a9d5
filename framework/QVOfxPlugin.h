#pragma once
// The base class of every effect: one virtual operation per OpenFX action, a default body for
// each, and the dispatcher that turns an action name into the call.
//
// The plug-in manager builds one object of the effect class per library (QVOfxPluginManager.h)
// and hands it every action. An effect fills its identity and describe flags in its
// constructor, supplies its pixel depths, contexts, components and render, and overrides what
// differs (clips, parameters, page layout, parameter changes). Per-instance state lives in an
// instance data object attached to the effect instance, never in the plug-in object: one object
// serves every instance and every host thread, and the base keeps no mutable state.
#include <atomic>
#include <cstdint>

#include "HostContext.h"
#include "QVOfxErrorHandler.h"
#include "QVOfxHelper.h"
#include "image/core/QVMem.h"
#include "platform/ofx/ofx.h"

namespace qvofx {

// Lists of names (pixel depths, contexts, components) exchanged with the effect: at most
// kMaxOfxNames names of kOfxNameLength characters, terminator included. The caller hands them
// over empty; a count above kMaxOfxNames is read as kMaxOfxNames.
inline constexpr int kMaxOfxNames = 15;
inline constexpr int kOfxNameLength = 256;
using QVOfxNameList = char[kMaxOfxNames][kOfxNameLength];

// Appends a name to a list (cut to fit); does nothing when the list is full.
void AddOfxName(QVOfxNameList& names, int* count, const char* name);

// Field extraction codes of a clip record.
enum QVOfxFieldExtraction : int32_t {
  kFieldExtractionBoth = 0, // also every value other than the two below
  kFieldExtractionSingle = 1,
  kFieldExtractionDoubled = 2,
};

// One clip of an effect, as the effect declares it.
struct QVOfxClipRecord {
  uint8_t required = 0;       // declared with "OfxImageClipPropOptional" = 0
  uint8_t temporalAccess = 1; // "OfxImageEffectPropTemporalClipAccess"
  char name[kOfxNameLength] = {};
  int32_t fieldExtraction = kFieldExtractionBoth;
};

inline constexpr int kMaxClipRecords = 15;
using QVOfxClipList = QVOfxClipRecord[kMaxClipRecords];

// Sets a record (the name cut to fit).
void SetClipRecord(QVOfxClipRecord* record, const char* name, bool required, bool temporalAccess,
                   int32_t fieldExtraction);

// The per-instance object an effect attaches to "OfxPropInstanceData" at create-instance; the
// shared destroy-instance body deletes it through this base. When the effect's last instance
// goes, the memory its renders kept for the next one goes too (QVMemReleaseKept): no instance is
// left to render.
class QVOfxInstanceData : public QVMem {
public:
  QVOfxInstanceData() { Live().fetch_add(1, std::memory_order_relaxed); }
  virtual ~QVOfxInstanceData() {
    if (Live().fetch_sub(1, std::memory_order_acq_rel) == 1) QVMemReleaseKept();
  }
  QVOfxInstanceData(const QVOfxInstanceData&) = delete;
  QVOfxInstanceData& operator=(const QVOfxInstanceData&) = delete;

private:
  static std::atomic<int64_t>& Live() {
    static std::atomic<int64_t> live{0};
    return live;
  }
};

// The longest effect name, grouping and label, terminator included.
inline constexpr int kPluginTextLength = 128;

template <class ErrorHandler> class QVOfxPlugin : public QVMem {
public:
  QVOfxPlugin(HostContext* context, QVOfxHelper* helper, ErrorHandler* errorHandler)
      : hostContext(context), helper(helper), errorHandler(errorHandler) {}

  // Run once by the factory right after construction: 0, or a failure status (1 to 11).
  virtual OfxStatus initialize() { return kOfxStatOK; }
  // The three pointers are not owned.
  virtual ~QVOfxPlugin() = default;

  virtual OfxStatus getSupportedPixelDepths(OfxImageEffectHandle effect, int* count,
                                            QVOfxNameList& names) = 0;
  virtual OfxStatus getSupportedContexts(OfxImageEffectHandle effect, int* count,
                                         QVOfxNameList& names) = 0;
  virtual OfxStatus getSupportedComponents(OfxImageEffectHandle effect, const char* context,
                                           const char* clipName, int* count,
                                           QVOfxNameList& names) = 0;
  virtual OfxStatus actionRender(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                                 OfxPropertySetHandle outArgs) = 0;
  virtual OfxStatus defineParameters(OfxImageEffectHandle effect, const char* context,
                                     OfxParamSetHandle paramSet);
  // The page "Main"; every effect lays out its own pages instead.
  virtual OfxStatus setParameterPageLayout(OfxImageEffectHandle effect, const char* context,
                                           OfxParamSetHandle paramSet);
  // Called at create-instance (initializing, time 0, no reason) and for every
  // instance-changed action.
  virtual OfxStatus instanceChanged(OfxImageEffectHandle effect, bool initializing, double time,
                                    const char* reason, const char* type, const char* name);
  // Declares the input clips and the first output clip on the host.
  virtual OfxStatus defineClips(OfxImageEffectHandle effect, const char* context);
  // The input clips of a context: "Source" (filter, retimer), "SourceFrom" and "SourceTo"
  // (transition), "Source" and "Brush" (paint), none otherwise.
  virtual OfxStatus getInputClips(OfxImageEffectHandle effect, const char* context, int* count,
                                  QVOfxClipList& clips);
  // One clip "Output".
  virtual OfxStatus getOutputClips(OfxImageEffectHandle effect, const char* context, int* count,
                                   QVOfxClipList& clips);
  // Calls the operation of the action. An action name that matches none, and any exception that
  // escapes the operation, answer kOfxStatReplyDefault; nothing reaches the host. Memory that
  // could not be had (PLErr 1, std::bad_alloc) escaping the operation is the exception: it posts
  // "Out of memory." and answers kOfxStatErrMemory, as a render that catches it itself does.
  virtual OfxStatus dispatchAction(const char* action, const void* handle,
                                   OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs);

  using Args = OfxPropertySetHandle;
  virtual OfxStatus actionLoad(OfxImageEffectHandle, Args, Args) { return kOfxStatOK; }
  virtual OfxStatus actionUnload(OfxImageEffectHandle effect, Args inArgs, Args outArgs);
  virtual OfxStatus actionDescribe(OfxImageEffectHandle effect, Args inArgs, Args outArgs);
  virtual OfxStatus actionDescribeInContext(OfxImageEffectHandle effect, Args inArgs, Args outArgs);
  virtual OfxStatus actionCreateInstance(OfxImageEffectHandle effect, Args inArgs, Args outArgs);
  virtual OfxStatus actionDestroyInstance(OfxImageEffectHandle effect, Args inArgs, Args outArgs);
  virtual OfxStatus actionBeginInstanceChanged(OfxImageEffectHandle e, Args in, Args out) {
    return replyDefault(e, in, out);
  }
  virtual OfxStatus actionEndInstanceChanged(OfxImageEffectHandle e, Args in, Args out) {
    return replyDefault(e, in, out);
  }
  virtual OfxStatus actionInstanceChanged(OfxImageEffectHandle effect, Args inArgs, Args outArgs);
  // Working memory the image library keeps between renders goes back to the host.
  virtual OfxStatus actionPurgeCaches(OfxImageEffectHandle e, Args in, Args out) {
    QVMemReleaseKept();
    return replyDefault(e, in, out);
  }
  virtual OfxStatus actionSyncPrivateData(OfxImageEffectHandle e, Args in, Args out) {
    return replyDefault(e, in, out);
  }
  virtual OfxStatus actionBeginInstanceEdit(OfxImageEffectHandle e, Args in, Args out) {
    return replyDefault(e, in, out);
  }
  virtual OfxStatus actionEndInstanceEdit(OfxImageEffectHandle e, Args in, Args out) {
    return replyDefault(e, in, out);
  }
  virtual OfxStatus actionGetRegionOfDefinition(OfxImageEffectHandle e, Args in, Args out) {
    return replyDefault(e, in, out);
  }
  virtual OfxStatus actionGetRegionsOfInterest(OfxImageEffectHandle e, Args in, Args out) {
    return replyDefault(e, in, out);
  }
  virtual OfxStatus actionGetFramesNeeded(OfxImageEffectHandle e, Args in, Args out) {
    return replyDefault(e, in, out);
  }
  // The first input clip at the same time, for render windows narrower than about 32 pixels.
  virtual OfxStatus actionIsIdentity(OfxImageEffectHandle effect, Args inArgs, Args outArgs);
  virtual OfxStatus actionBeginSequenceRender(OfxImageEffectHandle e, Args in, Args out) {
    return replyDefault(e, in, out);
  }
  virtual OfxStatus actionEndSequenceRender(OfxImageEffectHandle e, Args in, Args out) {
    return replyDefault(e, in, out);
  }
  virtual OfxStatus actionGetClipPreferences(OfxImageEffectHandle, Args, Args) {
    return kOfxStatOK;
  }
  virtual OfxStatus actionGetTimeDomain(OfxImageEffectHandle e, Args in, Args out) {
    return replyDefault(e, in, out);
  }
  virtual OfxStatus actionDialog(OfxImageEffectHandle) { return kOfxStatOK; }

  // The answer of the actions an effect leaves to the host.
  static OfxStatus replyDefault(OfxImageEffectHandle, Args, Args) { return kOfxStatReplyDefault; }

  // ---- Bodies the effects bind in place of the base operations ------------------------------
  // Describes nothing on a DaVinciResolve host older than 15.1.1; elsewhere the base describe.
  OfxStatus actionDescribeExceptOldResolve(OfxImageEffectHandle effect, Args inArgs, Args outArgs);
  // The base destroy-instance, then the instance data object is deleted.
  OfxStatus actionDestroyInstanceWithData(OfxImageEffectHandle effect, Args inArgs, Args outArgs);
  // The region of definition of the named input clip at the time snapped to half a frame.
  OfxStatus actionGetRegionOfDefinitionOfFirstInput(OfxImageEffectHandle effect, Args inArgs,
                                                    Args outArgs, const char* firstInputClip);
  // Asks the host for discrete samples only.
  OfxStatus actionGetClipPreferencesDiscrete(OfxImageEffectHandle effect, Args inArgs,
                                             Args outArgs);
  // The create-instance body of an effect that keeps instance data: attaches data (owned from
  // here on) to "OfxPropInstanceData" and runs the first parameter-changed pass. When either
  // fails the data is taken back and deleted, since a host whose create-instance fails sends no
  // destroy-instance; the answer is then kOfxStatFailed.
  OfxStatus actionCreateInstanceWithData(OfxImageEffectHandle effect, QVOfxInstanceData* data);
  // Byte, short and float.
  static OfxStatus sharedSupportedPixelDepths(int* count, QVOfxNameList& names);
  // RGBA and alpha.
  static OfxStatus sharedSupportedComponents(int* count, QVOfxNameList& names);

  // Fields, in order.
  HostContext* hostContext = nullptr;
  QVOfxHelper* helper = nullptr;
  ErrorHandler* errorHandler = nullptr;
  char name[kPluginTextLength] = {};
  char grouping[kPluginTextLength] = {};
  int32_t version = 0; // major x 10000 + minor x 100 + patch
  char label[kPluginTextLength] = {};
  uint8_t fieldRenderTwiceAlways = 0;
  uint8_t multipleClipDepths = 0;
  uint8_t supportsMultiResolution = 0;
  uint8_t supportsTiles = 0;
  uint8_t hostFrameThreading = 0;
  uint8_t sequentialRender = 0;
  uint8_t temporalClipAccess = 0;

protected:
  // The answer of an action that ran out of memory: "Out of memory." posted, kOfxStatErrMemory.
  OfxStatus outOfMemory(OfxImageEffectHandle effect) const;
  // The base operation's clips of a context; a failure is reported as coming from functionName
  // and returned.
  OfxStatus getBaseInputClips(OfxImageEffectHandle effect, const char* context, int* count,
                              QVOfxClipList& clips, const char* functionName);
  // Appends an input clip with the plug-in's temporal access and both fields; nothing when the
  // list is full.
  void appendInputClip(int* count, QVOfxClipList& clips, const char* clipName, bool required) const;
  // Copies text into one of the fixed text fields (cut to fit).
  static void setText(char (&field)[kPluginTextLength], const char* text);
  // Sets the label to the name and the version, "name 2.1" (or "name 2.1.3" with a patch number).
  void setVersionLabel();
  // The suites, or null while the host is unknown.
  const OfxPropertySuiteV1* propertySuite() const {
    return hostContext ? hostContext->propertySuite : nullptr;
  }
  const OfxImageEffectSuiteV1* imageEffectSuite() const {
    return hostContext ? hostContext->imageEffectSuite : nullptr;
  }
  // The effect's property set, or null.
  OfxPropertySetHandle effectProperties(OfxImageEffectHandle effect,
                                        OfxStatus* status = nullptr) const;
  // The effect's context name ("" when unknown).
  const char* effectContext(OfxImageEffectHandle effect) const;
  // The "OfxPropTime" of an action's arguments snapped down to half a frame; 0 when the host
  // does not give one.
  double snappedActionTime(Args inArgs) const;
  // Asks for two frames of an input clip in a frames-needed answer: the ranges {a, a} and
  // {b, b}, or the one range {a, a} when the frames agree.
  void setFramesNeeded(Args outArgs, const char* clipName, double a, double b) const;
  // Asks for up to four single frames, each as its range {f, f}, in the order given; a frame
  // equal to an earlier one is asked once.
  void setFramesNeeded(Args outArgs, const char* clipName, const double* frames, int count) const;
};

// The two error-handler variants are compiled once, in the framework library.
extern template class QVOfxPlugin<QVOfxErrorHandler>;
extern template class QVOfxPlugin<QVOfxErrorHandlerV2>;

} // namespace qvofx
