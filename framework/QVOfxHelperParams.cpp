// QVOfxHelper (QVOfxHelper.h): parameter definitions and labels per host, pages, parameter
// lookups, version properties and the mapping between image-library codes and OpenFX statuses.
#include <cstdio>
#include <cstring>

#include "QVOfxHelper.h"
#include "image/core/PLErr.h"

namespace qvofx {

namespace {

const char* OrEmpty(const char* text) { return text ? text : ""; }

} // namespace

bool QVOfxHelper::hasSuites() const {
  return hostContext && hostContext->propertySuite && hostContext->parameterSuite &&
         hostContext->imageEffectSuite;
}

void QVOfxHelper::setParamLabels(OfxPropertySetHandle properties, const char* label,
                                 const char* shortLabel, int kind) const {
  if (!hostContext || !hostContext->propertySuite) return;
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  label = OrEmpty(label);
  if (!shortLabel) shortLabel = label;
  // These hosts show "OfxPropLabel" in narrow columns: they get the short text there.
  const bool shortFirst = hostContext->hostNameStartsWith("DaVinciResolve") ||
                          hostContext->hostNameStartsWith("Nucoda") ||
                          hostContext->hostNameStartsWith("Mistika") ||
                          (hostContext->isToxik() &&
                           (kind == kParamKindInteger || kind == kParamKindDouble));
  props->propSetString(properties, kOfxPropLabel, 0, shortFirst ? shortLabel : label);
  props->propSetString(properties, kOfxPropLongLabel, 0, label);
  const bool natron = hostContext->hostNameStartsWith("fr.inria.Natron");
  props->propSetString(properties, kOfxPropShortLabel, 0, natron ? label : shortLabel);
}

OfxPropertySetHandle QVOfxHelper::defineCommon(OfxParamSetHandle paramSet, const char* type,
                                               const char* name, const char* parent,
                                               const char* label, const char* shortLabel,
                                               const char* scriptName, const char* hint,
                                               int kind) const {
  OfxPropertySetHandle properties = nullptr;
  if (hostContext->parameterSuite->paramDefine(paramSet, type, name, &properties) != kOfxStatOK ||
      !properties) {
    return nullptr;
  }
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  props->propSetString(properties, kOfxParamPropParent, 0, OrEmpty(parent));
  setParamLabels(properties, label, shortLabel, kind);
  props->propSetString(properties, kOfxParamPropScriptName, 0, OrEmpty(scriptName));
  props->propSetString(properties, kOfxParamPropHint, 0, OrEmpty(hint));
  return properties;
}

OfxStatus QVOfxHelper::defineBooleanParam(OfxParamSetHandle paramSet, const char* name,
                                          const char* parent, const char* label,
                                          const char* shortLabel, const char* scriptName,
                                          const char* hint, bool enabled, bool secret,
                                          bool defaultValue, bool animates) const {
  if (!hasSuites()) return kOfxStatErrMissingHostFeature;
  // This host cannot animate booleans: an animated switch becomes an integer 0..1 that holds
  // still.
  if (animates && hostContext->hostNameStartsWith("Nucoda")) {
    return defineIntegerParam(paramSet, name, parent, label, shortLabel, scriptName, hint,
                              enabled, false, secret, 0, 1, true, 0, true, 1,
                              defaultValue ? 1 : 0);
  }
  OfxPropertySetHandle properties = defineCommon(paramSet, kOfxParamTypeBoolean, name, parent,
                                                 label, shortLabel, scriptName, hint,
                                                 kParamKindBoolean);
  if (!properties) return kOfxStatOK;
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  props->propSetInt(properties, kOfxParamPropDefault, 0, defaultValue ? 1 : 0);
  props->propSetInt(properties, kOfxParamPropEnabled, 0, enabled ? 1 : 0);
  props->propSetInt(properties, kOfxParamPropSecret, 0, secret ? 1 : 0);
  props->propSetInt(properties, kOfxParamPropAnimates, 0, animates ? 1 : 0);
  return kOfxStatOK;
}

OfxStatus QVOfxHelper::defineChoiceParam(OfxParamSetHandle paramSet, const char* name,
                                         const char* parent, const char* label,
                                         const char* shortLabel, const char* scriptName,
                                         const char* hint, bool enabled, bool animates,
                                         bool secret, int count, int defaultIndex, ...) const {
  va_list args;
  va_start(args, defaultIndex);
  const OfxStatus status =
      defineChoiceParamImpl(paramSet, name, parent, label, shortLabel, scriptName, hint, enabled,
                            animates, secret, count, defaultIndex, nullptr, &args);
  va_end(args);
  return status;
}

OfxStatus QVOfxHelper::defineChoiceParamList(OfxParamSetHandle paramSet, const char* name,
                                             const char* parent, const char* label,
                                             const char* shortLabel, const char* scriptName,
                                             const char* hint, bool enabled, bool animates,
                                             bool secret, int count, int defaultIndex,
                                             const char* const* options) const {
  return defineChoiceParamImpl(paramSet, name, parent, label, shortLabel, scriptName, hint,
                               enabled, animates, secret, options ? count : 0, defaultIndex,
                               options, nullptr);
}

OfxStatus QVOfxHelper::defineChoiceParamImpl(OfxParamSetHandle paramSet, const char* name,
                                             const char* parent, const char* label,
                                             const char* shortLabel, const char* scriptName,
                                             const char* hint, bool enabled, bool animates,
                                             bool secret, int count, int defaultIndex,
                                             const char* const* list, va_list* args) const {
  if (!hasSuites()) return kOfxStatErrMissingHostFeature;
  OfxPropertySetHandle properties = defineCommon(paramSet, kOfxParamTypeChoice, name, parent,
                                                 label, shortLabel, scriptName, hint,
                                                 kParamKindChoice);
  if (!properties) return kOfxStatOK;
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  // This host reads commas in option texts as separators.
  const bool dropCommas = hostContext->isAssimilator();
  for (int i = 0; i < count; ++i) {
    const char* text = list ? list[i] : va_arg(*args, const char*);
    if (!text) break;
    char copy[kChoiceOptionCopyLength + 1];
    if (dropCommas) {
      int n = 0;
      for (const char* p = text; *p && n < kChoiceOptionCopyLength; ++p) {
        if (*p != ',') copy[n++] = *p;
      }
      copy[n] = 0;
      text = copy;
    }
    props->propSetString(properties, kOfxParamPropChoiceOption, i, text);
  }
  props->propSetInt(properties, kOfxParamPropDefault, 0, defaultIndex);
  props->propSetInt(properties, kOfxParamPropEnabled, 0, enabled ? 1 : 0);
  props->propSetInt(properties, kOfxParamPropAnimates, 0, animates ? 1 : 0);
  props->propSetInt(properties, kOfxParamPropSecret, 0, secret ? 1 : 0);
  return kOfxStatOK;
}

OfxStatus QVOfxHelper::defineIntegerParam(OfxParamSetHandle paramSet, const char* name,
                                          const char* parent, const char* label,
                                          const char* shortLabel, const char* scriptName,
                                          const char* hint, bool enabled, bool animates,
                                          bool secret, int displayMin, int displayMax,
                                          bool hasMin, int minimum, bool hasMax, int maximum,
                                          int defaultValue) const {
  if (!hasSuites()) return kOfxStatErrMissingHostFeature;
  OfxPropertySetHandle properties = defineCommon(paramSet, kOfxParamTypeInteger, name, parent,
                                                 label, shortLabel, scriptName, hint,
                                                 kParamKindInteger);
  if (!properties) return kOfxStatOK;
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  props->propSetInt(properties, kOfxParamPropDisplayMin, 0, displayMin);
  props->propSetInt(properties, kOfxParamPropDisplayMax, 0, displayMax);
  if (hasMin) props->propSetInt(properties, kOfxParamPropMin, 0, minimum);
  if (hasMax) props->propSetInt(properties, kOfxParamPropMax, 0, maximum);
  props->propSetInt(properties, kOfxParamPropDefault, 0, defaultValue);
  props->propSetInt(properties, kOfxParamPropEnabled, 0, enabled ? 1 : 0);
  props->propSetInt(properties, kOfxParamPropAnimates, 0, animates ? 1 : 0);
  props->propSetInt(properties, kOfxParamPropSecret, 0, secret ? 1 : 0);
  return kOfxStatOK;
}

OfxParamHandle QVOfxHelper::getParamHandle(OfxImageEffectHandle effect, const char* name) const {
  if (!hasSuites() || !name) return nullptr;
  OfxParamSetHandle paramSet = nullptr;
  if (hostContext->imageEffectSuite->getParamSet(effect, &paramSet) != kOfxStatOK || !paramSet) {
    return nullptr;
  }
  OfxParamHandle param = nullptr;
  if (hostContext->parameterSuite->paramGetHandle(paramSet, name, &param, nullptr) !=
      kOfxStatOK) {
    return nullptr;
  }
  return param;
}

OfxStatus QVOfxHelper::setParamSecret(OfxImageEffectHandle effect, const char* name,
                                      bool secret) const {
  if (!hasSuites() || !name) return kOfxStatOK;
  OfxParamSetHandle paramSet = nullptr;
  if (hostContext->imageEffectSuite->getParamSet(effect, &paramSet) != kOfxStatOK || !paramSet) {
    return kOfxStatOK;
  }
  OfxParamHandle param = nullptr;
  OfxPropertySetHandle properties = nullptr;
  if (hostContext->parameterSuite->paramGetHandle(paramSet, name, &param, &properties) !=
          kOfxStatOK ||
      !properties) {
    return kOfxStatOK;
  }
  hostContext->propertySuite->propSetInt(properties, kOfxParamPropSecret, 0, secret ? 1 : 0);
  return kOfxStatOK;
}

OfxStatus QVOfxHelper::createParamPage(OfxParamSetHandle paramSet,
                                       OfxPropertySetHandle* pageProperties, const char* name,
                                       int* childIndex, int* column, int* row, int* pagesCreated,
                                       int* pageNumber) const {
  if (!hasSuites()) return kOfxStatErrMissingHostFeature;
  if (!pageProperties || !childIndex || !column || !row || !pagesCreated || !pageNumber) {
    return kOfxStatFailed;
  }
  if (*pagesCreated >= hostContext->pageLimit()) return kOfxStatErrUnknown;
  name = OrEmpty(name);
  *pageProperties = nullptr;
  if (*pageNumber <= 0) {
    hostContext->parameterSuite->paramDefine(paramSet, kOfxParamTypePage, name, pageProperties);
  } else {
    // Room for the name, a space, any int and the terminator.
    const uint64_t size = std::strlen(name) + 16;
    try {
      QVMemBlock buffer(size);
      std::snprintf(buffer.as<char>(), size, "%s %d", name, *pageNumber + 1);
      hostContext->parameterSuite->paramDefine(paramSet, kOfxParamTypePage, buffer.as<char>(),
                                               pageProperties);
    } catch (PLErr code) {
      return plErrToOfxStatus(code);
    }
  }
  ++*pagesCreated;
  ++*pageNumber;
  *childIndex = 0;
  *column = 0;
  *row = 0;
  return kOfxStatOK;
}

OfxStatus QVOfxHelper::setVersionProperties(OfxImageEffectHandle effect, int version) const {
  if (!hasSuites()) return kOfxStatFailed;
  OfxPropertySetHandle properties = nullptr;
  if (hostContext->imageEffectSuite->getPropertySet(effect, &properties) != kOfxStatOK) {
    return kOfxStatFailed;
  }
  const int major = version / 10000;
  const int minor = version / 100 - major * 100;
  const int patch = version % 100;
  char label[48];
  if (patch != 0) {
    std::snprintf(label, sizeof label, "%d.%d.%d", major, minor, patch);
  } else {
    std::snprintf(label, sizeof label, "%d.%d", major, minor);
  }
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  if (props->propSetString(properties, kOfxPropVersionLabel, 0, label) != kOfxStatOK) {
    return kOfxStatFailed;
  }
  const int numbers[3] = {major, minor, patch};
  for (int i = 0; i < 3; ++i) {
    const OfxStatus status = props->propSetInt(properties, kOfxPropVersion, i, numbers[i]);
    // A host that does not know the property ends the publication quietly.
    if (status == kOfxStatErrUnknown) break;
    if (status != kOfxStatOK) return kOfxStatFailed;
  }
  return kOfxStatOK;
}

OfxStatus QVOfxHelper::plErrToOfxStatus(int code) const {
  switch (code) {
  case kPLErrMemory: return kOfxStatErrMemory;
  case kPLErr2:
  case kPLErr3: return kOfxStatErrBadHandle;
  case kPLErr4: return kOfxStatErrBadIndex;
  case kPLErrInvalid: return kOfxStatFailed;
  case kPLErrGPUMemory:
  case kPLErr10:
  case kPLErrNoDevice:
  case kPLErr12: return hostContext && hostContext->isAssimilator() ? kOfxStatErrFatal : kOfxStatOK;
  default: return kOfxStatOK;
  }
}

int QVOfxHelper::ofxStatusToPLErr(OfxStatus status) {
  if (status == kOfxStatErrMemory) return kPLErrMemory;
  if ((status >= kOfxStatFailed && status <= kOfxStatErrFormat) ||
      (status >= kOfxStatErrBadHandle && status <= kOfxStatErrValue)) {
    return kPLErrInvalid;
  }
  return kPLErrNone;
}

} // namespace qvofx
