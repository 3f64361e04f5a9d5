// QVOfxHelper (QVOfxHelper.h): parameter definitions and labels per host, pages, parameter
// lookups, version properties and the mapping between image-library codes and OpenFX statuses.
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstring>

#include "QVOfxHelper.h"
#include "image/core/PLErr.h"

namespace qvofx {

namespace {

// The empty literal has static storage, so the returned pointer stays valid after the call. With
// it, a label, hint or parent the caller left null still reaches the host as a real string.
const char* OrEmpty(const char* text) { return text ? text : ""; }

// The last properties every value parameter gets: enabled, animates, secret.
void SetStates(const OfxPropertySuiteV1* props, OfxPropertySetHandle properties, bool enabled,
               bool animates, bool secret) {
  // The results of these calls are dropped on purpose of tolerance: a host that refuses one
  // property still gets the others, and the definition goes on. Call it after the type-specific
  // properties, with enabled, animates and secret in that order; three neighbouring bools are easy
  // to swap without the compiler noticing.
  props->propSetInt(properties, kOfxParamPropEnabled, 0, enabled ? 1 : 0);
  props->propSetInt(properties, kOfxParamPropAnimates, 0, animates ? 1 : 0);
  props->propSetInt(properties, kOfxParamPropSecret, 0, secret ? 1 : 0);
}

} // namespace

// The gate for nearly every method here: once it holds, the three suites can be dereferenced
// without further checks. It accepts a null hostContext, so callers need not test that first. The
// status a caller gives when it fails differs: the define methods answer
// kOfxStatErrMissingHostFeature, the page helpers nextPageColumn and addParamToPage answer
// kOfxStatOK.
bool QVOfxHelper::hasSuites() const {
  return hostContext && hostContext->propertySuite && hostContext->parameterSuite &&
         hostContext->imageEffectSuite;
}

// Writes the three OpenFX label properties from two texts. With label "Blur Amount" and shortLabel
// "Amount", Resolve gets "Amount", "Blur Amount", "Amount" as label, long label and short label;
// Natron gets "Blur Amount" three times; a host with no special case gets "Blur Amount", "Blur
// Amount", "Amount". The kind matters on Toxik alone, where integers and doubles get the short
// text first.
void QVOfxHelper::setParamLabels(OfxPropertySetHandle properties, const char* label,
                                 const char* shortLabel, int kind) const {
  if (!hostContext || !hostContext->propertySuite) return;
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  // The label must be made non-null before it stands in for a missing short label, or both could
  // still be null below.
  label = OrEmpty(label);
  if (!shortLabel) shortLabel = label;
  // These hosts show "OfxPropLabel" in narrow columns: they get the short text there.
  const bool shortFirst =
      hostContext->isResolve() || hostContext->isNucoda() || hostContext->isMistika() ||
      (hostContext->isToxik() && (kind == kParamKindInteger || kind == kParamKindDouble));
  props->propSetString(properties, kOfxPropLabel, 0, shortFirst ? shortLabel : label);
  props->propSetString(properties, kOfxPropLongLabel, 0, label);
  const bool natron = hostContext->isNatron();
  props->propSetString(properties, kOfxPropShortLabel, 0, natron ? label : shortLabel);
}

// The shared first half of the define methods except groups: creates the parameter and fills in
// parent, labels, script name and hint. It does not check the suites itself, so callers must have
// passed hasSuites() first. Null means the host refused the parameter or gave no property set;
// callers then return kOfxStatOK, so one parameter a host does not take does not stop the rest of
// the effect's description.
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
  // The suites are checked before the host test below, because isNucoda() needs a hostContext.
  if (!hasSuites()) return kOfxStatErrMissingHostFeature;
  // This host cannot animate booleans: an animated switch becomes an integer 0..1 that holds
  // still.
  if (animates && hostContext->isNucoda()) {
    // Display range and hard range are both 0 to 1, so the integer can take just the two values of
    // a switch; a default of true becomes 1. The false after enabled is the animates argument: the
    // request to animate is dropped here. A boolean that was not meant to animate stays a real
    // boolean on this host too.
    return defineIntegerParam(paramSet, name, parent, label, shortLabel, scriptName, hint, enabled,
                              false, secret, 0, 1, true, 0, true, 1, defaultValue ? 1 : 0);
  }
  OfxPropertySetHandle properties =
      defineCommon(paramSet, kOfxParamTypeBoolean, name, parent, label, shortLabel, scriptName,
                   hint, kParamKindBoolean);
  if (!properties) return kOfxStatOK;
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  props->propSetInt(properties, kOfxParamPropDefault, 0, defaultValue ? 1 : 0);
  props->propSetInt(properties, kOfxParamPropEnabled, 0, enabled ? 1 : 0);
  props->propSetInt(properties, kOfxParamPropSecret, 0, secret ? 1 : 0);
  props->propSetInt(properties, kOfxParamPropAnimates, 0, animates ? 1 : 0);
  return kOfxStatOK;
}

// The options follow defaultIndex as const char* arguments, count of them. A null among them ends
// the list early; passing fewer than count without such a null makes the reader run past the
// arguments, which is undefined behaviour.
OfxStatus QVOfxHelper::defineChoiceParam(OfxParamSetHandle paramSet, const char* name,
                                         const char* parent, const char* label,
                                         const char* shortLabel, const char* scriptName,
                                         const char* hint, bool enabled, bool animates, bool secret,
                                         int count, int defaultIndex, ...) const {
  va_list args;
  va_start(args, defaultIndex);
  // The argument list goes down by address, so the implementation advances this very va_list, and
  // va_end below closes the one that va_start opened.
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
  // A null options array forces the count to 0. Without that the implementation would take the
  // null list as a sign to read variadic arguments, and there are none on this path.
  return defineChoiceParamImpl(paramSet, name, parent, label, shortLabel, scriptName, hint, enabled,
                               animates, secret, options ? count : 0, defaultIndex, options,
                               nullptr);
}

// Takes its options from exactly one of two sources: the array when list is set, otherwise the
// va_list behind args. With both null the count must be 0, since the loop would dereference args.
// The default index is written as given, without a check against the number of options that were
// really added.
OfxStatus QVOfxHelper::defineChoiceParamImpl(OfxParamSetHandle paramSet, const char* name,
                                             const char* parent, const char* label,
                                             const char* shortLabel, const char* scriptName,
                                             const char* hint, bool enabled, bool animates,
                                             bool secret, int count, int defaultIndex,
                                             const char* const* list, va_list* args) const {
  if (!hasSuites()) return kOfxStatErrMissingHostFeature;
  OfxPropertySetHandle properties = defineCommon(paramSet, kOfxParamTypeChoice, name, parent, label,
                                                 shortLabel, scriptName, hint, kParamKindChoice);
  if (!properties) return kOfxStatOK;
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  // This host reads commas in option texts as separators.
  const bool dropCommas = hostContext->isAssimilator();
  for (int i = 0; i < count; ++i) {
    const char* text = list ? list[i] : va_arg(*args, const char*);
    // Stopping rather than skipping keeps the option indices contiguous from 0, so the index a
    // host stores matches the position in the caller's list.
    if (!text) break;
    char copy[kChoiceOptionCopyLength + 1];
    // Commas are left out, not replaced: "Red, Green" becomes "Red Green". The limit counts the
    // kept characters only, and longer texts are cut there; the array has one more element for the
    // terminator. The copy lives for this one pass of the loop, so it must be handed to the host
    // before the pass ends.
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
  SetStates(props, properties, enabled, animates, secret);
  return kOfxStatOK;
}

// The display range is always written, the hard limits only when their flag is set; a minimum or
// maximum passed with a false flag is ignored. Unlike the double form, no host gets substitute
// limits for an integer.
OfxStatus QVOfxHelper::defineIntegerParam(OfxParamSetHandle paramSet, const char* name,
                                          const char* parent, const char* label,
                                          const char* shortLabel, const char* scriptName,
                                          const char* hint, bool enabled, bool animates,
                                          bool secret, int displayMin, int displayMax, bool hasMin,
                                          int minimum, bool hasMax, int maximum,
                                          int defaultValue) const {
  if (!hasSuites()) return kOfxStatErrMissingHostFeature;
  OfxPropertySetHandle properties =
      defineCommon(paramSet, kOfxParamTypeInteger, name, parent, label, shortLabel, scriptName,
                   hint, kParamKindInteger);
  if (!properties) return kOfxStatOK;
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  props->propSetInt(properties, kOfxParamPropDisplayMin, 0, displayMin);
  props->propSetInt(properties, kOfxParamPropDisplayMax, 0, displayMax);
  if (hasMin) props->propSetInt(properties, kOfxParamPropMin, 0, minimum);
  if (hasMax) props->propSetInt(properties, kOfxParamPropMax, 0, maximum);
  props->propSetInt(properties, kOfxParamPropDefault, 0, defaultValue);
  SetStates(props, properties, enabled, animates, secret);
  return kOfxStatOK;
}

// Works like the integer form, with two host adjustments: Toxik has its display range replaced by
// the hard one, and some hosts get explicit limits even where the caller gave none. A null
// doubleType means a plain number.
OfxStatus QVOfxHelper::defineDoubleParam(OfxParamSetHandle paramSet, const char* name,
                                         const char* parent, const char* label,
                                         const char* shortLabel, const char* scriptName,
                                         const char* hint, bool enabled, bool animates, bool secret,
                                         const char* doubleType, double displayMin,
                                         double displayMax, int digits, bool hasMin, double minimum,
                                         bool hasMax, double maximum, double defaultValue) const {
  if (!hasSuites()) return kOfxStatErrMissingHostFeature;
  OfxPropertySetHandle properties = defineCommon(paramSet, kOfxParamTypeDouble, name, parent, label,
                                                 shortLabel, scriptName, hint, kParamKindDouble);
  if (!properties) return kOfxStatOK;
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  props->propSetString(properties, kOfxParamPropDoubleType, 0,
                       doubleType ? doubleType : kOfxParamDoubleTypePlain);
  props->propSetInt(properties, kOfxParamPropDigits, 0, digits);
  // Toxik shows its slider over the hard range whatever the effect asks.
  const bool toxik = hostContext->isToxik();
  if (toxik) {
    // The caller's display range is overwritten before it is written out. With limits 0 to 100 and
    // a display range of 0 to 10, Toxik gets 0 to 100; with a minimum of 0 and no maximum it gets
    // 0 to DBL_MAX. The lowest double is -DBL_MAX; DBL_MIN is the smallest positive normal value
    // and would be wrong here.
    displayMin = hasMin ? minimum : -DBL_MAX;
    displayMax = hasMax ? maximum : DBL_MAX;
  }
  props->propSetDouble(properties, kOfxParamPropDisplayMin, 0, displayMin);
  props->propSetDouble(properties, kOfxParamPropDisplayMax, 0, displayMax);
  // These hosts take a missing limit for zero: they get the widest one instead.
  const bool needsLimits = toxik || hostContext->isAssimilator() || hostContext->isUnknownHost();
  // With a minimum of 0 and no maximum, Assimilator gets 0 and DBL_MAX, while a host outside this
  // group gets the 0 and has its maximum property left alone.
  if (hasMin || needsLimits) {
    props->propSetDouble(properties, kOfxParamPropMin, 0, hasMin ? minimum : -DBL_MAX);
  }
  if (hasMax || needsLimits) {
    props->propSetDouble(properties, kOfxParamPropMax, 0, hasMax ? maximum : DBL_MAX);
  }
  props->propSetDouble(properties, kOfxParamPropDefault, 0, defaultValue);
  SetStates(props, properties, enabled, animates, secret);
  return kOfxStatOK;
}

// The arrays hold x at index 0 and y at index 1, matching the property index. There is no display
// range in this form, and the host-specific limits of the one-dimensional double are not applied.
OfxStatus QVOfxHelper::defineDouble2DParam(
    OfxParamSetHandle paramSet, const char* name, const char* parent, const char* label,
    const char* shortLabel, const char* scriptName, const char* hint, bool enabled, bool animates,
    bool secret, const char* doubleType, int digits, bool hasMin, const double minimum[2],
    bool hasMax, const double maximum[2], const double defaultValue[2]) const {
  if (!hasSuites()) return kOfxStatErrMissingHostFeature;
  OfxPropertySetHandle properties =
      defineCommon(paramSet, kOfxParamTypeDouble2D, name, parent, label, shortLabel, scriptName,
                   hint, kParamKindDouble2D);
  if (!properties) return kOfxStatOK;
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  props->propSetString(properties, kOfxParamPropDoubleType, 0,
                       doubleType ? doubleType : kOfxParamDoubleTypePlain);
  props->propSetInt(properties, kOfxParamPropDigits, 0, digits);
  for (int i = 0; i < 2; ++i) {
    // Both the flag and the array are needed; a set flag with a null array leaves the limit unset
    // instead of reading through null.
    if (hasMin && minimum) props->propSetDouble(properties, kOfxParamPropMin, i, minimum[i]);
  }
  for (int i = 0; i < 2; ++i) {
    if (hasMax && maximum) props->propSetDouble(properties, kOfxParamPropMax, i, maximum[i]);
  }
  for (int i = 0; i < 2; ++i) {
    // The default is written in any case, with 0.0 for both components when no array is given.
    props->propSetDouble(properties, kOfxParamPropDefault, i, defaultValue ? defaultValue[i] : 0.0);
  }
  SetStates(props, properties, enabled, animates, secret);
  return kOfxStatOK;
}

// Sets its properties itself instead of going through defineCommon, so the labels are not adapted
// to the host: every host gets the full label as kOfxPropLabel, Resolve included. A group has no
// enabled or animates state here, just open and secret.
OfxStatus QVOfxHelper::defineGroupParam(OfxParamSetHandle paramSet, const char* name,
                                        const char* parent, const char* label,
                                        const char* shortLabel, const char* scriptName,
                                        const char* hint, bool open, bool secret) const {
  if (!hasSuites()) return kOfxStatErrMissingHostFeature;
  OfxPropertySetHandle properties = nullptr;
  if (hostContext->parameterSuite->paramDefine(paramSet, kOfxParamTypeGroup, name, &properties) !=
          kOfxStatOK ||
      !properties) {
    // A refused group is not an error, as with the other parameter types; its children are still
    // defined and still name it as their parent.
    return kOfxStatOK;
  }
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  label = OrEmpty(label);
  props->propSetString(properties, kOfxParamPropParent, 0, OrEmpty(parent));
  props->propSetString(properties, kOfxPropLabel, 0, label);
  props->propSetString(properties, kOfxPropLongLabel, 0, label);
  props->propSetString(properties, kOfxPropShortLabel, 0, shortLabel ? shortLabel : label);
  props->propSetString(properties, kOfxParamPropScriptName, 0, OrEmpty(scriptName));
  props->propSetString(properties, kOfxParamPropHint, 0, OrEmpty(hint));
  props->propSetInt(properties, kOfxParamPropGroupOpen, 0, open ? 1 : 0);
  props->propSetInt(properties, kOfxParamPropSecret, 0, secret ? 1 : 0);
  return kOfxStatOK;
}

OfxStatus QVOfxHelper::definePushButtonParam(OfxParamSetHandle paramSet, const char* name,
                                             const char* parent, const char* label,
                                             const char* shortLabel, const char* scriptName,
                                             const char* hint, bool enabled, bool secret) const {
  if (!hasSuites()) return kOfxStatErrMissingHostFeature;
  // The boolean kind is passed because a button needs no kind of its own: the kind influences the
  // labels only, and there only for integers and doubles on Toxik. Buttons hold no value, so
  // neither a default nor an animates state is written.
  OfxPropertySetHandle properties =
      defineCommon(paramSet, kOfxParamTypePushButton, name, parent, label, shortLabel, scriptName,
                   hint, kParamKindBoolean);
  if (!properties) return kOfxStatOK;
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  props->propSetInt(properties, kOfxParamPropEnabled, 0, enabled ? 1 : 0);
  props->propSetInt(properties, kOfxParamPropSecret, 0, secret ? 1 : 0);
  // This property is an extension of one host, so it is set there and nowhere else.
  if (hostContext->isBaselight()) {
    props->propSetInt(properties, kFilmlightParamPropMainThreadAction, 0, 1);
  }
  return kOfxStatOK;
}

OfxStatus QVOfxHelper::defineRGBParam(OfxParamSetHandle paramSet, const char* name,
                                      const char* parent, const char* label, const char* shortLabel,
                                      const char* scriptName, const char* hint, bool enabled,
                                      bool animates, bool secret, double red, double green,
                                      double blue) const {
  if (!hasSuites()) return kOfxStatErrMissingHostFeature;
  OfxPropertySetHandle properties = defineCommon(paramSet, kOfxParamTypeRGB, name, parent, label,
                                                 shortLabel, scriptName, hint, kParamKindRGB);
  if (!properties) return kOfxStatOK;
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  const double rgb[3] = {red, green, blue};
  // Red, green and blue go to property indices 0, 1 and 2; the values are passed on without
  // clamping.
  for (int i = 0; i < 3; ++i) props->propSetDouble(properties, kOfxParamPropDefault, i, rgb[i]);
  SetStates(props, properties, enabled, animates, secret);
  return kOfxStatOK;
}

// ---- Named-field forms ---------------------------------------------------------------------------

namespace {

// Only a null script name falls back to the parameter's name; an empty string stays empty. This is
// where the named-field forms differ from the positional ones, which turn a null script name into
// an empty string.
const char* ScriptName(const char* name, const char* scriptName) {
  return scriptName ? scriptName : name;
}

} // namespace

OfxStatus QVOfxHelper::define(OfxParamSetHandle paramSet, const ChoiceParamDef& d) const {
  // Counts up to the first null or to kMaxChoiceOptions, whichever comes first, so a completely
  // filled options array needs no terminating null. The bound is tested before the element is
  // read; swapping the two tests would read one past the array.
  int count = 0;
  while (count < kMaxChoiceOptions && d.options[count]) ++count;
  return defineChoiceParamList(paramSet, d.name, d.parent, d.label, d.shortLabel,
                               ScriptName(d.name, d.scriptName), d.hint, d.enabled, d.animates,
                               d.secret, count, d.defaultIndex, d.options);
}

OfxStatus QVOfxHelper::define(OfxParamSetHandle paramSet, const BooleanParamDef& d) const {
  return defineBooleanParam(paramSet, d.name, d.parent, d.label, d.shortLabel,
                            ScriptName(d.name, d.scriptName), d.hint, d.enabled, d.secret,
                            d.defaultValue, d.animates);
}

OfxStatus QVOfxHelper::define(OfxParamSetHandle paramSet, const IntegerParamDef& d) const {
  // A missing display limit falls back to the hard limit and then to the widest int. With min 0
  // and neither max nor display range set, the display range is 0 to INT_MAX, the hard minimum is
  // 0 and no hard maximum is set: the 0 passed for it is ignored because max.has_value() is false.
  return defineIntegerParam(
      paramSet, d.name, d.parent, d.label, d.shortLabel, ScriptName(d.name, d.scriptName), d.hint,
      d.enabled, d.animates, d.secret, d.displayMin.value_or(d.min.value_or(INT_MIN)),
      d.displayMax.value_or(d.max.value_or(INT_MAX)), d.min.has_value(), d.min.value_or(0),
      d.max.has_value(), d.max.value_or(0), d.defaultValue);
}

OfxStatus QVOfxHelper::define(OfxParamSetHandle paramSet, const DoubleParamDef& d) const {
  // The same fallback as for integers, display limit, then hard limit, then plus or minus DBL_MAX.
  // The 0.0 standing in for a missing hard limit has no effect, since its flag goes along as
  // false.
  return defineDoubleParam(paramSet, d.name, d.parent, d.label, d.shortLabel,
                           ScriptName(d.name, d.scriptName), d.hint, d.enabled, d.animates,
                           d.secret, d.doubleType, d.displayMin.value_or(d.min.value_or(-DBL_MAX)),
                           d.displayMax.value_or(d.max.value_or(DBL_MAX)), d.digits,
                           d.min.has_value(), d.min.value_or(0.0), d.max.has_value(),
                           d.max.value_or(0.0), d.defaultValue);
}

OfxStatus QVOfxHelper::define(OfxParamSetHandle paramSet, const Double2DParamDef& d) const {
  // The zeros for an absent limit are fillers that keep the arrays initialised; has_value() below
  // tells the callee to ignore them. The arrays are locals, so their pointers are good for the
  // duration of the call only.
  const double minimum[2] = {d.min ? d.min->x : 0.0, d.min ? d.min->y : 0.0};
  const double maximum[2] = {d.max ? d.max->x : 0.0, d.max ? d.max->y : 0.0};
  const double defaults[2] = {d.defaultValue.x, d.defaultValue.y};
  return defineDouble2DParam(paramSet, d.name, d.parent, d.label, d.shortLabel,
                             ScriptName(d.name, d.scriptName), d.hint, d.enabled, d.animates,
                             d.secret, d.doubleType, d.digits, d.min.has_value(), minimum,
                             d.max.has_value(), maximum, defaults);
}

OfxStatus QVOfxHelper::define(OfxParamSetHandle paramSet, const RGBParamDef& d) const {
  return defineRGBParam(paramSet, d.name, d.parent, d.label, d.shortLabel,
                        ScriptName(d.name, d.scriptName), d.hint, d.enabled, d.animates, d.secret,
                        d.defaultValue[0], d.defaultValue[1], d.defaultValue[2]);
}

OfxStatus QVOfxHelper::define(OfxParamSetHandle paramSet, const GroupParamDef& d) const {
  return defineGroupParam(paramSet, d.name, d.parent, d.label, d.shortLabel,
                          ScriptName(d.name, d.scriptName), d.hint, d.open, d.secret);
}

OfxStatus QVOfxHelper::define(OfxParamSetHandle paramSet, const PushButtonParamDef& d) const {
  return definePushButtonParam(paramSet, d.name, d.parent, d.label, d.shortLabel,
                               ScriptName(d.name, d.scriptName), d.hint, d.enabled, d.secret);
}

// Looks the parameter up on every call through the effect's parameter set; nothing is cached. Null
// stands for any failure: no suites, no name, no parameter set, or a name the host does not know,
// so callers must test the result.
OfxParamHandle QVOfxHelper::getParamHandle(OfxImageEffectHandle effect, const char* name) const {
  if (!hasSuites() || !name) return nullptr;
  OfxParamSetHandle paramSet = nullptr;
  if (hostContext->imageEffectSuite->getParamSet(effect, &paramSet) != kOfxStatOK || !paramSet) {
    return nullptr;
  }
  OfxParamHandle param = nullptr;
  if (hostContext->parameterSuite->paramGetHandle(paramSet, name, &param, nullptr) != kOfxStatOK) {
    return nullptr;
  }
  return param;
}

// The same lookup as getParamHandle, but returning the property set, which is what a change of the
// secret or enabled state has to be written to.
OfxPropertySetHandle QVOfxHelper::instanceParamProperties(OfxImageEffectHandle effect,
                                                          const char* name) const {
  if (!hasSuites() || !name) return nullptr;
  OfxParamSetHandle paramSet = nullptr;
  if (hostContext->imageEffectSuite->getParamSet(effect, &paramSet) != kOfxStatOK || !paramSet) {
    return nullptr;
  }
  OfxParamHandle param = nullptr;
  OfxPropertySetHandle properties = nullptr;
  if (hostContext->parameterSuite->paramGetHandle(paramSet, name, &param, &properties) !=
      kOfxStatOK) {
    return nullptr;
  }
  return properties;
}

OfxStatus QVOfxHelper::setParamSecret(OfxImageEffectHandle effect, const char* name,
                                      bool secret) const {
  // A parameter that cannot be found is skipped and the answer is still kOfxStatOK, so callers can
  // name parameters that a host refused at definition time. A non-null result also proves that
  // hasSuites() held, which is why hostContext needs no test below.
  OfxPropertySetHandle properties = instanceParamProperties(effect, name);
  if (properties) {
    hostContext->propertySuite->propSetInt(properties, kOfxParamPropSecret, 0, secret ? 1 : 0);
  }
  return kOfxStatOK;
}

OfxStatus QVOfxHelper::setParamEnabled(OfxImageEffectHandle effect, const char* name,
                                       bool enabled) const {
  // On a host without support for enabling this does nothing and reports success, so the parameter
  // stays usable there.
  if (!hostContext || !hostContext->supportsParamEnabling()) return kOfxStatOK;
  OfxPropertySetHandle properties = instanceParamProperties(effect, name);
  if (properties) {
    hostContext->propertySuite->propSetInt(properties, kOfxParamPropEnabled, 0, enabled ? 1 : 0);
  }
  return kOfxStatOK;
}

// Greys a parameter out, and on Fusion hides it as well. Beware that on Fusion usable = true
// writes secret = 0, so a parameter that was defined as secret becomes visible.
OfxStatus QVOfxHelper::setParamUsable(OfxImageEffectHandle effect, const char* name,
                                      bool usable) const {
  setParamEnabled(effect, name, usable);
  if (hostContext && hostContext->isFusion()) setParamSecret(effect, name, !usable);
  return kOfxStatOK;
}

namespace {

// Records the page just made at the end of the page order of the parameter set, under the name
// the page was given.
void RecordPageOrder(const HostContext* c, OfxParamSetHandle paramSet,
                     const QVOfxPageLayout& layout, const char* fallbackName) {
  const OfxPropertySuiteV1* props = c->propertySuite;
  char* pageName = nullptr;
  // The name is read back from the page because createParamPage may have added a number: the
  // second page made under "Controls" is called "Controls 2", and the page order has to list that
  // name. The name passed in is used only when the page or its name property is not available.
  if (!layout.page || props->propGetString(layout.page, kOfxPropName, 0, &pageName) != kOfxStatOK ||
      !pageName) {
    pageName = const_cast<char*>(fallbackName);
  }
  OfxPropertySetHandle setProperties = nullptr;
  if (c->parameterSuite->paramSetGetPropertySet(paramSet, &setProperties) != kOfxStatOK ||
      !setProperties) {
    // Without the property set the order goes unrecorded; the page itself remains.
    return;
  }
  // The page count has already been raised for this page, so the first page is written at index 0
  // and the second at index 1. Calling this before createParamPage would give index -1 for the
  // first page.
  props->propSetString(setProperties, kOfxPluginPropParamPageOrder, layout.pages - 1,
                       OrEmpty(pageName));
}

} // namespace

// Starts a page and, through the pointers, resets the layout to its first column and row. At the
// host's page limit the call fails before anything is written, so the layout keeps pointing at the
// last page. The page number is not reset here: when it is already 2, the new page's name gets the
// suffix 3.
OfxStatus QVOfxHelper::startParamPage(OfxParamSetHandle paramSet, QVOfxPageLayout& layout,
                                      const char* name) const {
  const OfxStatus status =
      createParamPage(paramSet, &layout.page, name, &layout.childIndex, &layout.column,
                      &layout.rowsUsed, &layout.pages, &layout.pageNumber);
  if (status == kOfxStatOK) RecordPageOrder(hostContext, paramSet, layout, name);
  return status;
}

OfxStatus QVOfxHelper::nextPageColumn(OfxParamSetHandle paramSet, QVOfxPageLayout& layout,
                                      const char* pageName) const {
  // On Assimilator columns and follow-up pages are not used: the layout stays as it is and further
  // parameters are appended to the current page.
  if (!hasSuites() || hostContext->isAssimilator()) return kOfxStatOK;
  if (layout.column == hostContext->pageColumns) {
    // Past the host's page limit the page stays the last one made.
    OfxPropertySetHandle page = nullptr;
    // Works on a copy and a separate page handle, so that a failed attempt leaves the layout
    // whole. Parameters then keep going to the last page at the next child index; as rowsUsed is
    // not reset either, each later overflow tries again and fails the same way.
    QVOfxPageLayout next = layout;
    if (createParamPage(paramSet, &page, pageName, &next.childIndex, &next.column, &next.rowsUsed,
                        &next.pages, &next.pageNumber) == kOfxStatOK) {
      next.page = page;
      layout = next;
      RecordPageOrder(hostContext, paramSet, layout, pageName);
    }
    return kOfxStatOK;
  }
  // The column break is itself a child of the page and takes up a child index, hence the increment
  // below. Reusing that index would overwrite the break with the next parameter.
  if (layout.page) {
    hostContext->propertySuite->propSetString(layout.page, kOfxParamPropPageChild,
                                              layout.childIndex, kOfxParamPageSkipColumn);
  }
  ++layout.childIndex;
  ++layout.column;
  layout.rowsUsed = 0;
  return kOfxStatOK;
}

// Appends a parameter to the page, moving to a new column first when its rows do not fit. With 10
// rows per column, 9 used and a span of 2, 9 + 2 exceeds 10, so the column changes, rowsUsed drops
// to 0 and ends at 2. With 8 used the sum is exactly 10 and the parameter stays. Order matters:
// children appear in the order of the calls.
OfxStatus QVOfxHelper::addParamToPage(OfxParamSetHandle paramSet, QVOfxPageLayout& layout,
                                      const char* pageName, const char* scriptName,
                                      const char* typeName) const {
  if (!hasSuites()) return kOfxStatOK;
  const int span = hostContext->paramDimensionMode(typeName);
  if (layout.rowsUsed + span > hostContext->pageRowCount()) {
    nextPageColumn(paramSet, layout, pageName);
  }
  // The page may be null when the host refused to create it. The indices still advance, so the
  // layout is computed the same with or without a page.
  if (layout.page) {
    hostContext->propertySuite->propSetString(layout.page, kOfxParamPropPageChild,
                                              layout.childIndex, OrEmpty(scriptName));
  }
  ++layout.childIndex;
  layout.rowsUsed += span;
  return kOfxStatOK;
}

// Creates a page parameter and resets the caller's position to its start. The pointers are all
// required. Two counters are kept: pagesCreated is measured against the host's limit, pageNumber
// only decides the name.
OfxStatus QVOfxHelper::createParamPage(OfxParamSetHandle paramSet,
                                       OfxPropertySetHandle* pageProperties, const char* name,
                                       int* childIndex, int* column, int* row, int* pagesCreated,
                                       int* pageNumber) const {
  if (!hasSuites()) return kOfxStatErrMissingHostFeature;
  if (!pageProperties || !childIndex || !column || !row || !pagesCreated || !pageNumber) {
    return kOfxStatFailed;
  }
  // Tested before any output is written; nextPageColumn and startParamPage rely on a refusal at
  // the limit leaving their state unchanged.
  if (*pagesCreated >= hostContext->pageLimit()) return kOfxStatErrUnknown;
  name = OrEmpty(name);
  *pageProperties = nullptr;
  // The first page carries the bare name. From then on the number is one more than the pages so
  // far: with pageNumber 1 the name "Controls" becomes "Controls 2".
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
      // Reached before the counters are raised, so a page whose name could not be built does not
      // count towards the limit.
      return plErrToOfxStatus(code);
    }
  }
  // The host's answer to paramDefine is not looked at: the counters advance and the position is
  // reset even if the page handle is still null, which is why users of the handle test it.
  ++*pagesCreated;
  ++*pageNumber;
  *childIndex = 0;
  *column = 0;
  *row = 0;
  return kOfxStatOK;
}

// Publishes the version as a text label and as three integers. The version is packed as major *
// 10000 + minor * 100 + patch, so minor and patch must each stay below 100.
OfxStatus QVOfxHelper::setVersionProperties(OfxImageEffectHandle effect, int version) const {
  if (!hasSuites()) return kOfxStatFailed;
  OfxPropertySetHandle properties = nullptr;
  if (hostContext->imageEffectSuite->getPropertySet(effect, &properties) != kOfxStatOK) {
    return kOfxStatFailed;
  }
  const int major = version / 10000;
  // For 10203, major is 1, minor is 102 - 100 = 2 and patch is 3, giving "1.2.3". For 20100 the
  // patch is 0 and the label is shortened to "2.1", while the numeric property still gets all
  // three parts: 2, 1, 0.
  const int minor = version / 100 - major * 100;
  const int patch = version % 100;
  char label[48];
  if (patch != 0) {
    std::snprintf(label, sizeof label, "%d.%d.%d", major, minor, patch);
  } else {
    std::snprintf(label, sizeof label, "%d.%d", major, minor);
  }
  const OfxPropertySuiteV1* props = hostContext->propertySuite;
  // The label is mandatory, so any failure to set it fails the call, unlike the numeric version
  // below.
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

// Any code without an entry of its own, including unknown ones, maps to kOfxStatOK. Code that must
// report a failure cannot return this result directly; FailureStatus in the image helpers turns
// such a 0 into kOfxStatFailed.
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
  // These four codes share one answer: fatal on Assimilator, kOfxStatOK on the other hosts and
  // when there is no host context.
  case kPLErr12: return hostContext && hostContext->isAssimilator() ? kOfxStatErrFatal : kOfxStatOK;
  default: return kOfxStatOK;
  }
}

// Not the inverse of plErrToOfxStatus: just the memory error survives the round trip as itself,
// while a bad handle or index comes back as kPLErrInvalid.
int QVOfxHelper::ofxStatusToPLErr(OfxStatus status) {
  if (status == kOfxStatErrMemory) return kPLErrMemory;
  // The OpenFX error codes run from 1 to 11 with kOfxStatErrMemory, 8, between these two ranges,
  // so together with the test above they cover all of them. What is left, such as kOfxStatOK and
  // the reply codes from 12 on, gives kPLErrNone.
  if ((status >= kOfxStatFailed && status <= kOfxStatErrFormat) ||
      (status >= kOfxStatErrBadHandle && status <= kOfxStatErrValue)) {
    return kPLErrInvalid;
  }
  return kPLErrNone;
}

} // namespace qvofx
