/*
 * Reads and writes the parameters of one OFX effect by name, through the host's suites. Each call
 * looks its parameter up afresh with handle(), and property access goes one step further through
 * properties(). Readers turn a failed lookup or host call into the caller's fallback, null, zero
 * or false, while writers return an OfxStatus. The constructor settles whether the object is
 * usable at all, and handle() is the gate that keeps later code from touching a null context.
 */
#include "EffectParams.h"

namespace qvofx {

EffectParams::EffectParams(const HostContext* context, OfxImageEffectHandle effect)
    : context_(context) {
  // Dropping the context when one suite is absent lets a single null test in handle() stand for
  // all of them. The context is kept by pointer, so it must outlive this object.
  if (!context_ || !context_->imageEffectSuite || !context_->parameterSuite ||
      !context_->propertySuite) {
    context_ = nullptr;
    return;
  }
  if (context_->imageEffectSuite->getParamSet(effect, &paramSet_) != kOfxStatOK) {
    // With a null set, handle() returns null for every name.
    paramSet_ = nullptr;
  }
}

OfxParamHandle EffectParams::handle(const char* name) const {
  if (!context_ || !paramSet_ || !name) return nullptr;
  OfxParamHandle param = nullptr;
  if (context_->parameterSuite->paramGetHandle(paramSet_, name, &param, nullptr) != kOfxStatOK) {
    return nullptr;
  }
  return param;
}

OfxPropertySetHandle EffectParams::properties(const char* name) const {
  OfxParamHandle param = handle(name);
  OfxPropertySetHandle properties = nullptr;
  // The test of param must come first: a non-null handle proves that context_ is set, and the ||
  // then skips the suite call otherwise.
  if (!param || context_->parameterSuite->paramGetPropertySet(param, &properties) != kOfxStatOK) {
    return nullptr;
  }
  return properties;
}

int EffectParams::intAt(const char* name, double time, int fallback) const {
  OfxParamHandle param = handle(name);
  // The suite's getter is variadic, so the compiler cannot check the pointer's type. The name must
  // belong to a parameter the host writes as one int, such as an integer, boolean or choice.
  int value = 0;
  if (!param || context_->parameterSuite->paramGetValueAtTime(param, time, &value) != kOfxStatOK) {
    return fallback;
  }
  return value;
}

int EffectParams::intValue(const char* name, int fallback) const {
  OfxParamHandle param = handle(name);
  int value = 0;
  if (!param || context_->parameterSuite->paramGetValue(param, &value) != kOfxStatOK) {
    return fallback;
  }
  return value;
}

double EffectParams::doubleAt(const char* name, double time, double fallback) const {
  double value = fallback;
  return readDoubles(handle(name), true, time, 1, &value) ? value : fallback;
}

double EffectParams::doubleValue(const char* name, double fallback) const {
  double value = fallback;
  return readDoubles(handle(name), false, 0.0, 1, &value) ? value : fallback;
}

bool EffectParams::doublesAt(const char* name, double time, int count, double* values) const {
  return readDoubles(handle(name), true, time, count, values);
}

bool EffectParams::doublesValue(const char* name, int count, double* values) const {
  return readDoubles(handle(name), false, 0.0, count, values);
}

bool EffectParams::readDoubles(OfxParamHandle param, bool atTime, double time, int count,
                               double* values) const {
  // The upper limit matches the size of v and lets the default case below stand for exactly three
  // components.
  if (!param || !values || count < 1 || count > 3) return false;
  // The host writes into v, not into the caller's array, so values stays untouched on failure.
  // With count 2, only v[0] and v[1] are copied out.
  double v[3] = {0.0, 0.0, 0.0};
  const OfxParameterSuiteV1* suite = context_->parameterSuite;
  OfxStatus status = kOfxStatFailed;
  // The suite takes one pointer per component of the type.
  switch (count) {
  case 1:
    status = atTime ? suite->paramGetValueAtTime(param, time, &v[0])
                    : suite->paramGetValue(param, &v[0]);
    break;
  case 2:
    status = atTime ? suite->paramGetValueAtTime(param, time, &v[0], &v[1])
                    : suite->paramGetValue(param, &v[0], &v[1]);
    break;
  default:
    status = atTime ? suite->paramGetValueAtTime(param, time, &v[0], &v[1], &v[2])
                    : suite->paramGetValue(param, &v[0], &v[1], &v[2]);
    break;
  }
  if (status != kOfxStatOK) return false;
  for (int i = 0; i < count; ++i) values[i] = v[i];
  return true;
}

// The returned string is the host's: the caller must not free it, and should copy it to keep it.
const char* EffectParams::textValue(const char* name) const {
  OfxParamHandle param = handle(name);
  char* text = nullptr;
  if (!param || context_->parameterSuite->paramGetValue(param, &text) != kOfxStatOK) {
    return nullptr;
  }
  return text;
}

// Zero means either no keys or a failed lookup.
unsigned int EffectParams::keyCount(const char* name) const {
  OfxParamHandle param = handle(name);
  unsigned int count = 0;
  if (!param || context_->parameterSuite->paramGetNumKeys(param, &count) != kOfxStatOK) return 0;
  return count;
}

// Indices start at 0, so valid ones lie below keyCount(). The caller's time is written only on
// success.
bool EffectParams::keyTime(const char* name, unsigned int index, double* time) const {
  OfxParamHandle param = handle(name);
  double t = 0.0;
  if (!param || !time ||
      context_->parameterSuite->paramGetKeyTime(param, index, &t) != kOfxStatOK) {
    return false;
  }
  *time = t;
  return true;
}

OfxStatus EffectParams::deleteAllKeys(const char* name) const {
  OfxParamHandle param = handle(name);
  if (!param) return kOfxStatErrUnknown;
  return context_->parameterSuite->paramDeleteAllKeys(param);
}

OfxStatus EffectParams::setInt(const char* name, int value) const { return setValues(name, value); }

OfxStatus EffectParams::setIntAt(const char* name, double time, int value) const {
  return setValuesAt(name, time, value);
}

OfxStatus EffectParams::setDouble(const char* name, double value) const {
  return setValues(name, value);
}

OfxStatus EffectParams::setDoubleAt(const char* name, double time, double value) const {
  return setValuesAt(name, time, value);
}

// Both components go in one call, so x is never set without y being passed too.
OfxStatus EffectParams::setDouble2(const char* name, double x, double y) const {
  return setValues(name, x, y);
}

OfxStatus EffectParams::setText(const char* name, const char* text) const {
  return setValues(name, text);
}

// Reads element 0 of the property, which is all a single-valued one has.
int EffectParams::intProperty(const char* name, const char* property, int fallback) const {
  OfxPropertySetHandle set = properties(name);
  int value = 0;
  if (!set || context_->propertySuite->propGetInt(set, property, 0, &value) != kOfxStatOK) {
    return fallback;
  }
  return value;
}

OfxStatus EffectParams::setIntProperty(const char* name, const char* property, int value) const {
  OfxPropertySetHandle set = properties(name);
  if (!set) return kOfxStatErrUnknown;
  return context_->propertySuite->propSetInt(set, property, 0, value);
}

} // namespace qvofx
