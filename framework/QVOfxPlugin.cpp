/*
 * Turns the host's OpenFX action calls into method calls on a plug-in object and supplies default
 * bodies an effect can keep or build on. dispatchAction matches the action name and runs the
 * matching method, and turns exceptions into status codes. Describing writes the plug-in's
 * settings to the host's property set; describing in a context then declares clips, parameters and
 * a page, in that order. Clip and name lists are fixed arrays with a separate count, which is
 * limited before the lists are read. Instance data travels as a pointer in the effect's property
 * set, from creation to destruction.
 */
#include "QVOfxPlugin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "image/OpenCL/DeviceManager.h"

namespace qvofx {

// The caller must set *count before the first call, since it is both the write position and the
// new length. A null or negative count or a full list leaves the list unchanged without an error,
// and a name longer than kOfxNameLength - 1 characters is cut.
void AddOfxName(QVOfxNameList& names, int* count, const char* name) {
  if (!count || *count < 0 || *count >= kMaxOfxNames) return;
  std::snprintf(names[*count], kOfxNameLength, "%s", name ? name : "");
  ++*count;
}

// The record must not be null. A null name is stored as an empty one, and a long name is cut to
// the field, so the stored text still ends in a null.
void SetClipRecord(QVOfxClipRecord* record, const char* name, bool required, bool temporalAccess,
                   int32_t fieldExtraction) {
  record->required = required ? 1 : 0;
  record->temporalAccess = temporalAccess ? 1 : 0;
  std::snprintf(record->name, sizeof record->name, "%s", name ? name : "");
  record->fieldExtraction = fieldExtraction;
}

namespace {

// The count an effect reported, limited to what a list can hold.
int ListCount(int count, int capacity) { return std::clamp(count, 0, capacity); }

// An unknown code gives "both", the same extraction that the default clip lists here ask for.
const char* FieldExtractionName(int32_t code) {
  switch (code) {
  case kFieldExtractionSingle: return kOfxImageFieldSingle;
  case kFieldExtractionDoubled: return kOfxImageFieldDoubled;
  default: return kOfxImageFieldBoth;
  }
}

// Only the first argument may be null, which compares as unequal; the second must be a real
// string.
bool Equal(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

// True when the render arguments hold a window without pixels (zero or negative width or
// height): a render with nothing to do. A missing window is left to the effect.
bool EmptyRenderWindow(const OfxPropertySuiteV1* props, OfxPropertySetHandle inArgs) {
  int window[4] = {};
  if (!props ||
      props->propGetIntN(inArgs, kOfxImageEffectPropRenderWindow, 4, window) != kOfxStatOK) {
    return false;
  }
  // The four values are x1, y1, x2, y2, so {10, 0, 10, 50} has zero width and counts as empty
  // although its height is 50.
  return window[2] <= window[0] || window[3] <= window[1];
}

// The actions in the order the dispatcher compares them.
enum Action {
  kLoad,
  kUnload,
  kDescribe,
  kCreateInstance,
  kDestroyInstance,
  kBeginInstanceChanged,
  kEndInstanceChanged,
  kInstanceChanged,
  kPurgeCaches,
  kSyncPrivateData,
  kBeginInstanceEdit,
  kEndInstanceEdit,
  kDescribeInContext,
  kGetRegionOfDefinition,
  kGetRegionsOfInterest,
  kGetFramesNeeded,
  kIsIdentity,
  kRender,
  kBeginSequenceRender,
  kEndSequenceRender,
  kGetClipPreferences,
  kGetTimeDomain,
  kDialog,
  // Doubles as the value for an unknown action: the dispatcher's search stops here when no name
  // matched.
  kActionCount
};

// Indexed by Action, so an action added to the enum needs its name at the same position here. An
// entry out of place would send a host call to the wrong method.
constexpr const char* kActionNames[kActionCount] = {
    kOfxActionLoad,
    kOfxActionUnload,
    kOfxActionDescribe,
    kOfxActionCreateInstance,
    kOfxActionDestroyInstance,
    kOfxActionBeginInstanceChanged,
    kOfxActionEndInstanceChanged,
    kOfxActionInstanceChanged,
    kOfxActionPurgeCaches,
    kOfxActionSyncPrivateData,
    kOfxActionBeginInstanceEdit,
    kOfxActionEndInstanceEdit,
    kOfxImageEffectActionDescribeInContext,
    kOfxImageEffectActionGetRegionOfDefinition,
    kOfxImageEffectActionGetRegionsOfInterest,
    kOfxImageEffectActionGetFramesNeeded,
    kOfxImageEffectActionIsIdentity,
    kOfxImageEffectActionRender,
    kOfxImageEffectActionBeginSequenceRender,
    kOfxImageEffectActionEndSequenceRender,
    kOfxImageEffectActionGetClipPreferences,
    kOfxImageEffectActionGetTimeDomain,
    kOfxActionDialog,
};

} // namespace

// The array reference fixes the field's size at compile time. Longer text is cut to fit, and null
// becomes an empty text.
template <class EH>
void QVOfxPlugin<EH>::setText(char (&field)[kPluginTextLength], const char* text) {
  std::snprintf(field, kPluginTextLength, "%s", text ? text : "");
}

// Builds the label from the name and the version, so both must be set before the call. Version
// 10203 splits into 1, 2 and 3 and is formatted with three parts; 10200 ends in 0 and is formatted
// with two.
template <class EH> void QVOfxPlugin<EH>::setVersionLabel() {
  const int parts[3] = {version / 10000, version / 100 % 100, version % 100};
  char number[kHostVersionLength] = {};
  FormatVersionString(number, parts, parts[2] != 0 ? 3 : 2);
  char text[kPluginTextLength + kHostVersionLength + 1] = {};
  // The joined text can be longer than the label field; setText then cuts its end, which is where
  // the version number stands.
  std::snprintf(text, sizeof text, "%s %s", name, number);
  setText(label, text);
}

// Returns the handle only together with kOfxStatOK, so a caller may test either the pointer or the
// status. The status argument may be null for callers that don't need the cause.
template <class EH>
OfxPropertySetHandle QVOfxPlugin<EH>::effectProperties(OfxImageEffectHandle effect,
                                                       OfxStatus* status) const {
  OfxStatus s = kOfxStatErrMissingHostFeature;
  OfxPropertySetHandle properties = nullptr;
  // Without the suite, the status keeps its starting value, kOfxStatErrMissingHostFeature.
  if (imageEffectSuite()) s = imageEffectSuite()->getPropertySet(effect, &properties);
  // A host can report success and still leave the handle null; that is turned into an error, so
  // that no caller writes to a null property set.
  if (s == kOfxStatOK && !properties) s = kOfxStatErrBadHandle;
  if (status) *status = s;
  return s == kOfxStatOK ? properties : nullptr;
}

// Gives the host's own string, not a copy, so it must not be changed or freed. A failed read gives
// an empty string instead of null.
template <class EH> const char* QVOfxPlugin<EH>::effectContext(OfxImageEffectHandle effect) const {
  OfxPropertySetHandle properties = effectProperties(effect);
  char* context = nullptr;
  if (!properties ||
      propertySuite()->propGetString(properties, kOfxImageEffectPropContext, 0, &context) !=
          kOfxStatOK ||
      !context) {
    return "";
  }
  return context;
}

// A missing time is answered as 0.0, which a caller can't tell from a real time of zero.
template <class EH> double QVOfxPlugin<EH>::snappedActionTime(Args inArgs) const {
  double time = 0.0;
  if (!propertySuite() ||
      propertySuite()->propGetDouble(inArgs, kOfxPropTime, 0, &time) != kOfxStatOK) {
    return 0.0;
  }
  return SnapTimeToHalfFrame(time);
}

// Asks for two single frames, not the span between them: 4 and 9 don't bring in 5 to 8. Equal
// values shrink to one range.
template <class EH>
void QVOfxPlugin<EH>::setFramesNeeded(Args outArgs, const char* clipName, double a,
                                      double b) const {
  const double frames[2] = {a, b};
  setFramesNeeded(outArgs, clipName, frames, 2);
}

// Each frame becomes a range that starts and ends on it, and repeats are dropped: frames 5, 6, 5
// give 5, 5, 6, 6 with n = 4. Only the first four frames are read, because the range buffer holds
// four pairs. A null list or a count below one writes nothing.
template <class EH>
void QVOfxPlugin<EH>::setFramesNeeded(Args outArgs, const char* clipName, const double* frames,
                                      int count) const {
  if (!propertySuite() || !frames || count < 1) return;
  char property[kOfxNameLength];
  // OpenFX names this property per clip: a fixed prefix followed by the clip's name.
  std::snprintf(property, sizeof property, "%s%s", kOfxImageClipPropFrameRange_,
                clipName ? clipName : "");
  double ranges[8];
  int n = 0;
  for (int i = 0; i < count && i < 4; ++i) {
    bool seen = false;
    // Range starts sit at the even positions, hence the step of two. The comparison is exact, so
    // times that differ by a tiny fraction stay separate ranges.
    for (int j = 0; j < n; j += 2) seen = seen || ranges[j] == frames[i];
    if (seen) continue;
    ranges[n++] = frames[i];
    ranges[n++] = frames[i];
  }
  propertySuite()->propSetDoubleN(outArgs, property, n, ranges);
}

// ---- Default bodies -----------------------------------------------------------------------------

template <class EH>
OfxStatus QVOfxPlugin<EH>::defineParameters(OfxImageEffectHandle, const char*, OfxParamSetHandle) {
  return kOfxStatOK;
}

// Lays out one page named "Main". Every path returns kOfxStatOK, so a host that refuses the page
// still gets through actionDescribeInContext; an override that returns anything else fails that
// action.
template <class EH>
OfxStatus QVOfxPlugin<EH>::setParameterPageLayout(OfxImageEffectHandle, const char*,
                                                  OfxParamSetHandle paramSet) {
  if (!helper || !propertySuite()) return kOfxStatOK;
  OfxPropertySetHandle page = nullptr;
  int child = 0, column = 0, row = 0, pages = 0, number = 0;
  if (helper->createParamPage(paramSet, &page, "Main", &child, &column, &row, &pages, &number) !=
          kOfxStatOK ||
      !page) {
    return kOfxStatOK;
  }
  if (hostContext->isAssimilator()) return kOfxStatOK;
  // On a host that reports page columns, the page's first child becomes a column skip and no
  // second page call follows.
  if (hostContext->pageColumns != 0) {
    propertySuite()->propSetString(page, kOfxParamPropPageChild, 0, kOfxParamPageSkipColumn);
    return kOfxStatOK;
  }
  OfxPropertySetHandle next = nullptr;
  // The second call gets the same counters as the first, so the helper goes on from where it
  // stopped. The page count it leaves then picks the slot in the page order: pages = 1 writes
  // index 0.
  if (helper->createParamPage(paramSet, &next, "Main", &child, &column, &row, &pages, &number) ==
          kOfxStatOK &&
      next) {
    propertySuite()->propSetString(next, kOfxPluginPropParamPageOrder, pages - 1, "Main");
  }
  return kOfxStatOK;
}

// Called with true when an instance is created, with null strings and time 0.0, and with false
// when the host reports a change. An override must accept null strings in the second case too,
// since a property that can't be read is passed as null.
template <class EH>
OfxStatus QVOfxPlugin<EH>::instanceChanged(OfxImageEffectHandle, bool, double, const char*,
                                           const char*, const char*) {
  return kOfxStatOK;
}

// ---- Clips --------------------------------------------------------------------------------------

template <class EH>
OfxStatus QVOfxPlugin<EH>::defineClips(OfxImageEffectHandle effect, const char* context) {
  const OfxPropertySuiteV1* props = propertySuite();
  const OfxImageEffectSuiteV1* effects = imageEffectSuite();
  if (!props || !effects) return kOfxStatErrMissingHostFeature;

  // Declares one clip with its supported components.
  auto declare = [&](const QVOfxClipRecord& record, bool input) -> OfxStatus {
    OfxPropertySetHandle clip = nullptr;
    const OfxStatus defined = effects->clipDefine(effect, record.name, &clip);
    if (defined != kOfxStatOK) return defined;
    if (!clip) return kOfxStatFailed;
    // Only an input can be optional; the output is written as not optional whatever its record
    // says.
    props->propSetInt(clip, kOfxImageClipPropOptional, 0, input && !record.required ? 1 : 0);
    if (input) {
      props->propSetInt(clip, kOfxImageEffectPropTemporalClipAccess, 0,
                        record.temporalAccess ? 1 : 0);
      props->propSetString(clip, kOfxImageClipPropFieldExtraction, 0,
                           FieldExtractionName(record.fieldExtraction));
    }
    int count = 0;
    QVOfxNameList names = {};
    // Components are asked for by clip name, so an effect can give different lists for different
    // clips. A failure here ends the whole clip definition, with this clip already defined at the
    // host.
    const OfxStatus status = getSupportedComponents(effect, context, record.name, &count, names);
    if (status != kOfxStatOK) return status;
    count = ListCount(count, kMaxOfxNames);
    for (int i = 0; i < count; ++i) {
      props->propSetString(clip, kOfxImageEffectPropSupportedComponents, i, names[i]);
    }
    return kOfxStatOK;
  };

  // Inputs are declared in list order, and the first failure stops the rest. The effect's count is
  // limited before the loop, so a wrong count can't read past the array.
  QVOfxClipList clips;
  int count = 0;
  OfxStatus status = getInputClips(effect, context, &count, clips);
  if (status != kOfxStatOK) return status;
  count = ListCount(count, kMaxClipRecords);
  for (int i = 0; i < count; ++i) {
    status = declare(clips[i], true);
    if (status != kOfxStatOK) return status;
  }

  // The same array serves the output, so it is cleared first; otherwise a record that
  // getOutputClips leaves unfilled would still carry an input's name and flags.
  std::fill(std::begin(clips), std::end(clips), QVOfxClipRecord{});
  count = 0;
  status = getOutputClips(effect, context, &count, clips);
  if (status != kOfxStatOK) return status;
  // Only the first output record is declared. No output at all is accepted as success.
  if (count < 1) return kOfxStatOK;
  return declare(clips[0], false);
}

// The context decides the list: one source for a filter or retimer, two for a transition, a source
// and a brush for paint. Another or null context gives zero clips and still succeeds, so callers
// must check the count. The clips added here are all required.
template <class EH>
OfxStatus QVOfxPlugin<EH>::getInputClips(OfxImageEffectHandle, const char* context, int* count,
                                         QVOfxClipList& clips) {
  if (!count) return kOfxStatFailed;
  *count = 0;
  auto add = [&](const char* name) {
    SetClipRecord(&clips[*count], name, true, temporalClipAccess != 0, kFieldExtractionBoth);
    ++*count;
  };
  if (Equal(context, kOfxImageEffectContextFilter) ||
      Equal(context, kOfxImageEffectContextRetimer)) {
    add(kOfxImageEffectSimpleSourceClipName);
  } else if (Equal(context, kOfxImageEffectContextTransition)) {
    add(kOfxImageEffectTransitionSourceFromClipName);
    add(kOfxImageEffectTransitionSourceToClipName);
  } else if (Equal(context, kOfxImageEffectContextPaint)) {
    add(kOfxImageEffectSimpleSourceClipName);
    add("Brush");
  }
  return kOfxStatOK;
}

// The qualified name picks this class's own body, so an effect's getInputClips can start from the
// default list without calling itself. Call it before appendInputClip, because it resets the count
// to zero.
template <class EH>
OfxStatus QVOfxPlugin<EH>::getBaseInputClips(OfxImageEffectHandle effect, const char* context,
                                             int* count, QVOfxClipList& clips,
                                             const char* functionName) {
  const OfxStatus status = QVOfxPlugin::getInputClips(effect, context, count, clips);
  if (status != kOfxStatOK && errorHandler) {
    errorHandler->postErrorMessage(effect, status, functionName,
                                   "Failed to get base plugin input clips.");
  }
  return status;
}

// Adds behind the clips already listed, so *count must be valid on entry. A full list drops the
// clip without telling the caller.
template <class EH>
void QVOfxPlugin<EH>::appendInputClip(int* count, QVOfxClipList& clips, const char* clipName,
                                      bool required) const {
  if (!count || *count < 0 || *count >= kMaxClipRecords) return;
  SetClipRecord(&clips[*count], clipName, required, temporalClipAccess != 0, kFieldExtractionBoth);
  ++*count;
}

// Gives one output in every context and overwrites the first record, whatever the list held
// before.
template <class EH>
OfxStatus QVOfxPlugin<EH>::getOutputClips(OfxImageEffectHandle, const char*, int* count,
                                          QVOfxClipList& clips) {
  if (!count) return kOfxStatFailed;
  SetClipRecord(&clips[0], kOfxImageEffectOutputClipName, true, temporalClipAccess != 0,
                kFieldExtractionBoth);
  *count = 1;
  return kOfxStatOK;
}

// ---- Dispatch -----------------------------------------------------------------------------------

// Memory an action could not have is answered as such, never as a default the host would take
// for nothing done, nor as a picture.
template <class EH> OfxStatus QVOfxPlugin<EH>::outOfMemory(OfxImageEffectHandle effect) const {
  if (errorHandler) {
    errorHandler->postErrorMessage(effect, kOfxStatErrMemory, "QVOfxPlugin::dispatchAction()", "%s",
                                   "Out of memory.");
  }
  return kOfxStatErrMemory;
}

// Runs on the thread the host calls from and lets no exception through to it. A null or unknown
// action gets kOfxStatReplyDefault, which tells the host to do what it does by default.
template <class EH>
OfxStatus QVOfxPlugin<EH>::dispatchAction(const char* action, const void* handle,
                                          OfxPropertySetHandle in, OfxPropertySetHandle out) {
  if (!action) return kOfxStatReplyDefault;
  int which = 0;
  while (which < kActionCount && std::strcmp(action, kActionNames[which]) != 0) ++which;
  // The host's entry point hands over a const pointer, while the suites take a non-const handle,
  // so the const is dropped here once for all actions.
  auto effect = static_cast<OfxImageEffectHandle>(const_cast<void*>(handle));
  try {
    switch (which) {
    case kLoad: return actionLoad(effect, in, out);
    case kUnload: return actionUnload(effect, in, out);
    case kDescribe: return actionDescribe(effect, in, out);
    case kCreateInstance: return actionCreateInstance(effect, in, out);
    case kDestroyInstance: return actionDestroyInstance(effect, in, out);
    case kBeginInstanceChanged: return actionBeginInstanceChanged(effect, in, out);
    case kEndInstanceChanged: return actionEndInstanceChanged(effect, in, out);
    case kInstanceChanged: return actionInstanceChanged(effect, in, out);
    case kPurgeCaches: return actionPurgeCaches(effect, in, out);
    case kSyncPrivateData: return actionSyncPrivateData(effect, in, out);
    case kBeginInstanceEdit: return actionBeginInstanceEdit(effect, in, out);
    case kEndInstanceEdit: return actionEndInstanceEdit(effect, in, out);
    case kDescribeInContext: return actionDescribeInContext(effect, in, out);
    case kGetRegionOfDefinition: return actionGetRegionOfDefinition(effect, in, out);
    case kGetRegionsOfInterest: return actionGetRegionsOfInterest(effect, in, out);
    case kGetFramesNeeded: return actionGetFramesNeeded(effect, in, out);
    case kIsIdentity: return actionIsIdentity(effect, in, out);
    case kRender:
      // Answered as done before the effect is asked, so actionRender isn't called from here with a
      // readable window that has no pixels.
      if (EmptyRenderWindow(propertySuite(), in)) return kOfxStatOK;
      return actionRender(effect, in, out);
    case kBeginSequenceRender: return actionBeginSequenceRender(effect, in, out);
    case kEndSequenceRender: return actionEndSequenceRender(effect, in, out);
    case kGetClipPreferences: return actionGetClipPreferences(effect, in, out);
    case kGetTimeDomain: return actionGetTimeDomain(effect, in, out);
    case kDialog: return actionDialog(effect);
    default: return kOfxStatReplyDefault;
    }
  } catch (PLErr code) {
    // Only the memory code is reported as an error; other thrown codes become the default reply.
    if (code == kPLErrMemory) return outOfMemory(effect);
    return kOfxStatReplyDefault;
  } catch (const std::bad_alloc&) {
    return outOfMemory(effect);
  } catch (...) {
    // Whatever escapes an action stays inside the plug-in: the host only hears "default".
    return kOfxStatReplyDefault;
  }
}

// ---- Actions ------------------------------------------------------------------------------------

template <class EH> OfxStatus QVOfxPlugin<EH>::actionUnload(OfxImageEffectHandle, Args, Args) {
  // The manager is a global, not a member, so the reset reaches whatever else uses it, not just
  // this plug-in object.
  if (gDeviceManager) gDeviceManager->Reset();
  return kOfxStatOK;
}

// Only two things make it fail: no property set, or a refused version on hosts that take one. The
// results of the plain property writes are not looked at, so a host that doesn't know one of them
// still gets the rest.
template <class EH>
OfxStatus QVOfxPlugin<EH>::actionDescribe(OfxImageEffectHandle effect, Args, Args) {
  const OfxPropertySuiteV1* props = propertySuite();
  OfxStatus status = kOfxStatOK;
  OfxPropertySetHandle p = effectProperties(effect, &status);
  if (!p) return kOfxStatFailed;

  props->propSetInt(p, kOfxImageEffectPluginPropFieldRenderTwiceAlways, 0,
                    fieldRenderTwiceAlways ? 1 : 0);
  // In OpenFX "unsafe" means that the host may run only one render of this plug-in at a time. On
  // other hosts the property isn't written here.
  if (hostContext->isVegas()) {
    props->propSetString(p, kOfxImageEffectPluginRenderThreadSafety, 0,
                         kOfxImageEffectRenderUnsafe);
  }
  props->propSetInt(p, kOfxImageEffectPropSupportsMultipleClipDepths, 0,
                    multipleClipDepths ? 1 : 0);
  props->propSetInt(p, kOfxImageEffectPropSupportsMultiResolution, 0,
                    supportsMultiResolution ? 1 : 0);
  props->propSetInt(p, kOfxImageEffectPropTemporalClipAccess, 0, temporalClipAccess ? 1 : 0);
  props->propSetInt(p, kOfxImageEffectPropSupportsTiles, 0, supportsTiles ? 1 : 0);
  props->propSetInt(p, kOfxImageEffectPluginPropHostFrameThreading, 0, hostFrameThreading ? 1 : 0);
  props->propSetInt(p, kOfxImageEffectInstancePropSequentialRender, 0, sequentialRender ? 1 : 0);
  props->propSetString(p, kOfxPropLabel, 0, label);
  props->propSetString(p, kOfxImageEffectPluginPropGrouping, 0, grouping);

  // Version properties are written only for hosts whose API version is at least 1.2, and not for
  // Resolve.
  if (!hostContext->isResolve()) {
    char apiVersion[kHostVersionLength] = {};
    getHostApiVersion(helper, apiVersion);
    if (CompareVersions(apiVersion, "1.2", kVersionGreaterEqual) &&
        helper->setVersionProperties(effect, version) != kOfxStatOK) {
      return kOfxStatFailed;
    }
  }

  QVOfxNameList names = {};
  int count = 0;
  // If the effect can't give its list, the property stays unwritten and describing goes on; the
  // contexts below are treated the same way.
  if (getSupportedPixelDepths(effect, &count, names) == kOfxStatOK) {
    count = ListCount(count, kMaxOfxNames);
    for (int i = 0; i < count; ++i) {
      props->propSetString(p, kOfxImageEffectPropSupportedPixelDepths, i, names[i]);
    }
  }
  // The name list is used a second time, so old depth names and their count are removed before
  // contexts are filled in.
  std::memset(names, 0, sizeof names);
  count = 0;
  if (getSupportedContexts(effect, &count, names) == kOfxStatOK) {
    count = ListCount(count, kMaxOfxNames);
    for (int i = 0; i < count; ++i) {
      props->propSetString(p, kOfxImageEffectPropSupportedContexts, i, names[i]);
    }
  }
  return kOfxStatOK;
}

template <class EH>
OfxStatus QVOfxPlugin<EH>::actionDescribeInContext(OfxImageEffectHandle effect, Args inArgs, Args) {
  const OfxPropertySuiteV1* props = propertySuite();
  if (!props || !imageEffectSuite()) return kOfxStatFailed;
  char* context = nullptr;
  if (props->propGetString(inArgs, kOfxImageEffectPropContext, 0, &context) != kOfxStatOK ||
      !context) {
    // Keeps the context non-null for the clip, parameter and page methods. The cast only fits the
    // variable's type; the literal must never be written to.
    context = const_cast<char*>("");
  }
  if (defineClips(effect, context) != kOfxStatOK) return kOfxStatFailed;
  OfxParamSetHandle paramSet = nullptr;
  imageEffectSuite()->getParamSet(effect, &paramSet);
  if (defineParameters(effect, context, paramSet) != kOfxStatOK) return kOfxStatFailed;
  // The layout comes last, after the parameters exist, and is skipped when the host isn't
  // described or its page limit is 0.
  if (hostContext->described && hostContext->pageLimit() != 0 &&
      setParameterPageLayout(effect, context, paramSet) != kOfxStatOK) {
    return kOfxStatFailed;
  }
  return kOfxStatOK;
}

// Creation counts as a first change, so an effect can set up its parameter state in
// instanceChanged. Any answer but kOfxStatOK fails the creation, and that includes
// kOfxStatReplyDefault.
template <class EH>
OfxStatus QVOfxPlugin<EH>::actionCreateInstance(OfxImageEffectHandle effect, Args, Args) {
  return instanceChanged(effect, true, 0.0, nullptr, nullptr, nullptr) == kOfxStatOK
             ? kOfxStatOK
             : kOfxStatFailed;
}

// Frees nothing: it only checks that the effect still has a property set. An effect that stored
// instance data needs actionDestroyInstanceWithData.
template <class EH>
OfxStatus QVOfxPlugin<EH>::actionDestroyInstance(OfxImageEffectHandle effect, Args, Args) {
  OfxStatus status = kOfxStatOK;
  if (!effectProperties(effect, &status)) {
    if (errorHandler) {
      errorHandler->postErrorMessage(effect, status, "QVOfxPlugin::actionDestroyInstance",
                                     "Failed to get effect property set.");
    }
    return kOfxStatFailed;
  }
  return kOfxStatOK;
}

// Collects what the host says about the change and hands it on. Each value that can't be read
// falls back on its own to null or 0.0, so the effect is told of the change even if some details
// are missing.
template <class EH>
OfxStatus QVOfxPlugin<EH>::actionInstanceChanged(OfxImageEffectHandle effect, Args inArgs, Args) {
  const OfxPropertySuiteV1* props = propertySuite();
  char* reason = nullptr;
  char* type = nullptr;
  char* changed = nullptr;
  double time = 0.0;
  if (props) {
    if (props->propGetString(inArgs, kOfxPropChangeReason, 0, &reason) != kOfxStatOK) {
      reason = nullptr;
    }
    if (props->propGetString(inArgs, kOfxPropType, 0, &type) != kOfxStatOK) type = nullptr;
    if (props->propGetString(inArgs, kOfxPropName, 0, &changed) != kOfxStatOK) changed = nullptr;
    if (props->propGetDouble(inArgs, kOfxPropTime, 0, &time) != kOfxStatOK) time = 0.0;
  }
  return instanceChanged(effect, false, time, reason, type, changed) == kOfxStatOK ? kOfxStatOK
                                                                                   : kOfxStatFailed;
}

// Answers whether the host may take the first input instead of rendering. A window from 0 to 31
// gives 31/4 - 0 = 7 and passes through; 0 to 32 gives 8 and is rendered. From -3 to 31 also gives
// 7, since -3/4 truncates to 0, so 34 pixels can still pass.
template <class EH>
OfxStatus QVOfxPlugin<EH>::actionIsIdentity(OfxImageEffectHandle effect, Args inArgs,
                                            Args outArgs) {
  const OfxPropertySuiteV1* props = propertySuite();
  if (!props) return kOfxStatReplyDefault;
  double time = 0.0;
  if (props->propGetDouble(inArgs, kOfxPropTime, 0, &time) != kOfxStatOK) time = 0.0;
  int window[4] = {};
  // Without a render window there is nothing to judge: the effect renders.
  if (props->propGetIntN(inArgs, kOfxImageEffectPropRenderWindow, 4, window) != kOfxStatOK) {
    return kOfxStatReplyDefault;
  }
  // Only windows narrower than about 32 pixels pass the first input through unchanged; the
  // quarters truncate toward zero, as the hosts' thumbnails were measured with.
  if (int64_t{window[2]} / 4 - int64_t{window[0]} / 4 >= 8) return kOfxStatReplyDefault;

  QVOfxClipList clips;
  int count = 0;
  const OfxStatus status = getInputClips(effect, effectContext(effect), &count, clips);
  if (status != kOfxStatOK) return status;
  if (count < 1) return kOfxStatReplyDefault;
  // The clip name and time in the output tell the host which image to use in place of a render.
  // The time is the one the host gave, not snapped.
  props->propSetString(outArgs, kOfxPropName, 0, clips[0].name);
  props->propSetDouble(outArgs, kOfxPropTime, 0, time);
  return kOfxStatOK;
}

// ---- Shared effect bodies -----------------------------------------------------------------------

template <class EH>
OfxStatus QVOfxPlugin<EH>::actionDescribeExceptOldResolve(OfxImageEffectHandle effect, Args inArgs,
                                                          Args outArgs) {
  // Resolve before 15.1.1 gets success with no property written: 15.1 stops here, while 15.1.1
  // goes on to the normal description.
  if (hostContext && hostContext->isResolve() &&
      CompareVersions(hostContext->hostVersion, "15.1.1", kVersionLess)) {
    return kOfxStatOK;
  }
  return QVOfxPlugin::actionDescribe(effect, inArgs, outArgs);
}

template <class EH>
OfxStatus QVOfxPlugin<EH>::actionDestroyInstanceWithData(OfxImageEffectHandle effect, Args inArgs,
                                                         Args outArgs) {
  // The data pointer is read before the base action runs and acted on only after it has succeeded.
  OfxPropertySetHandle properties = effectProperties(effect);
  void* data = nullptr;
  if (properties &&
      propertySuite()->propGetPointer(properties, kOfxPropInstanceData, 0, &data) != kOfxStatOK) {
    data = nullptr;
  }
  const OfxStatus status = QVOfxPlugin::actionDestroyInstance(effect, inArgs, outArgs);
  if (status != kOfxStatOK) return status;
  if (data) {
    // The host's pointer is cleared before the object is deleted, so the property set never refers
    // to freed memory. The cast relies on the pointer having been stored as a QVOfxInstanceData,
    // as actionCreateInstanceWithData does.
    propertySuite()->propSetPointer(properties, kOfxPropInstanceData, 0, nullptr);
    delete static_cast<QVOfxInstanceData*>(data);
  }
  return kOfxStatOK;
}

// Makes the output region equal to that of one named input. The region is asked for at the snapped
// time, not at the raw time of the action.
template <class EH>
OfxStatus QVOfxPlugin<EH>::actionGetRegionOfDefinitionOfFirstInput(OfxImageEffectHandle effect,
                                                                   Args inArgs, Args outArgs,
                                                                   const char* firstInputClip) {
  const OfxPropertySuiteV1* props = propertySuite();
  const OfxImageEffectSuiteV1* effects = imageEffectSuite();
  if (!props || !effects) return kOfxStatReplyDefault;
  OfxImageClipHandle clip = nullptr;
  // Without the clip, or its region, the host's own region stands.
  if (effects->clipGetHandle(effect, firstInputClip, &clip, nullptr) != kOfxStatOK || !clip) {
    return kOfxStatReplyDefault;
  }
  const double time = snappedActionTime(inArgs);
  OfxRectD rod{0.0, 0.0, 0.0, 0.0};
  if (effects->clipGetRegionOfDefinition(clip, time, &rod) != kOfxStatOK) {
    return kOfxStatReplyDefault;
  }
  // The property takes the corners in the order x1, y1, x2, y2.
  const double values[4] = {rod.x1, rod.y1, rod.x2, rod.y2};
  props->propSetDoubleN(outArgs, kOfxImageEffectPropRegionOfDefinition, 4, values);
  return kOfxStatOK;
}

// Zero tells the host that the output is sampled at discrete frames only, so it has no reason to
// ask for images at times between them.
template <class EH>
OfxStatus QVOfxPlugin<EH>::actionGetClipPreferencesDiscrete(OfxImageEffectHandle, Args,
                                                            Args outArgs) {
  if (propertySuite()) {
    propertySuite()->propSetInt(outArgs, kOfxImageClipPropContinuousSamples, 0, 0);
  }
  return kOfxStatOK;
}

// Takes ownership of data on every path. On failure it is deleted here, so the caller must not
// touch it again; on success it lives in the effect's property set until
// actionDestroyInstanceWithData deletes it.
template <class EH>
OfxStatus QVOfxPlugin<EH>::actionCreateInstanceWithData(OfxImageEffectHandle effect,
                                                        QVOfxInstanceData* data) {
  OfxPropertySetHandle properties = effectProperties(effect);
  if (!properties ||
      propertySuite()->propSetPointer(properties, kOfxPropInstanceData, 0, data) != kOfxStatOK) {
    delete data;
    return kOfxStatFailed;
  }
  // The pointer is stored before this call, so that instanceChanged can already find the instance
  // data.
  if (instanceChanged(effect, true, 0.0, nullptr, nullptr, nullptr) == kOfxStatOK) {
    return kOfxStatOK;
  }
  // Undoes the store before deleting, so that a failed creation leaves no dangling pointer with
  // the host.
  propertySuite()->propSetPointer(properties, kOfxPropInstanceData, 0, nullptr);
  delete data;
  return kOfxStatFailed;
}

// Starts the list afresh, so earlier entries are lost; an effect that wants more depths must add
// them after this call. The order here is the index order in which actionDescribe writes them.
template <class EH>
OfxStatus QVOfxPlugin<EH>::sharedSupportedPixelDepths(int* count, QVOfxNameList& names) {
  if (!count) return kOfxStatFailed;
  *count = 0;
  AddOfxName(names, count, kOfxBitDepthByte);
  AddOfxName(names, count, kOfxBitDepthShort);
  AddOfxName(names, count, kOfxBitDepthFloat);
  return kOfxStatOK;
}

// Also restarts the list. It takes no clip, so an effect that uses it for each clip gives them all
// RGBA first and alpha second.
template <class EH>
OfxStatus QVOfxPlugin<EH>::sharedSupportedComponents(int* count, QVOfxNameList& names) {
  if (!count) return kOfxStatFailed;
  *count = 0;
  AddOfxName(names, count, kOfxImageComponentRGBA);
  AddOfxName(names, count, kOfxImageComponentAlpha);
  return kOfxStatOK;
}

// The template bodies live in this source file, so these two lines create the code other files
// link to. Another error handler type needs its own line here, or its plug-ins fail to link.
template class QVOfxPlugin<QVOfxErrorHandler>;
template class QVOfxPlugin<QVOfxErrorHandlerV2>;

} // namespace qvofx
