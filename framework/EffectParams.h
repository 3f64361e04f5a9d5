#pragma once
// Reading and writing an effect instance's parameters by script name.
//
// The effects read many parameters at a time and write a few back from their parameter-changed
// handlers and overlays. A parameter that does not exist, or a value the host does not give,
// reads as the fallback; writes to a missing parameter do nothing and answer kOfxStatErrUnknown.
// Host statuses are otherwise passed back and never thrown. Integers cover the choice, boolean
// and integer types; doubles the double types, several values at once the 2-D, 3-D and colour
// types. One object serves one action on one thread.
#include "HostContext.h"
#include "platform/ofx/ofx.h"

namespace qvofx {

class EffectParams {
public:
  EffectParams(const HostContext* context, OfxImageEffectHandle effect);

  OfxParamSetHandle paramSet() const { return paramSet_; }
  OfxParamHandle handle(const char* name) const;
  OfxPropertySetHandle properties(const char* name) const;
  bool has(const char* name) const { return handle(name) != nullptr; }

  int intAt(const char* name, double time, int fallback = 0) const;
  int intValue(const char* name, int fallback = 0) const;
  double doubleAt(const char* name, double time, double fallback = 0.0) const;
  double doubleValue(const char* name, double fallback = 0.0) const;
  // count values (2 or 3) into values; false, with values untouched, when they cannot be read.
  bool doublesAt(const char* name, double time, int count, double* values) const;
  bool doublesValue(const char* name, int count, double* values) const;

  // The text of a string or custom parameter as the host hands it out (valid while the value
  // stays), or null when the parameter is missing or the host gives no text.
  const char* textValue(const char* name) const;

  // Keys: their number (0 when unknown) and the time of one of them.
  unsigned int keyCount(const char* name) const;
  bool keyTime(const char* name, unsigned int index, double* time) const;
  OfxStatus deleteAllKeys(const char* name) const;

  OfxStatus setInt(const char* name, int value) const;
  OfxStatus setIntAt(const char* name, double time, int value) const;
  OfxStatus setDouble(const char* name, double value) const;
  OfxStatus setDoubleAt(const char* name, double time, double value) const;
  OfxStatus setDouble2(const char* name, double x, double y) const;
  OfxStatus setText(const char* name, const char* text) const;

  // An integer property of a parameter (its enabled or secret state, for instance).
  int intProperty(const char* name, const char* property, int fallback = 0) const;
  OfxStatus setIntProperty(const char* name, const char* property, int value) const;

private:
  // The suite takes the values of a parameter as variable arguments of their own types.
  template <class... V> OfxStatus setValues(const char* name, V... values) const {
    OfxParamHandle param = handle(name);
    if (!param) return kOfxStatErrUnknown;
    return context_->parameterSuite->paramSetValue(param, values...);
  }
  template <class... V> OfxStatus setValuesAt(const char* name, double time, V... values) const {
    OfxParamHandle param = handle(name);
    if (!param) return kOfxStatErrUnknown;
    return context_->parameterSuite->paramSetValueAtTime(param, time, values...);
  }
  bool readDoubles(OfxParamHandle param, bool atTime, double time, int count, double* values) const;

  const HostContext* context_;
  OfxParamSetHandle paramSet_ = nullptr;
};

} // namespace qvofx
