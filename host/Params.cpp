/*
 * Keeps parameter values and their animation, and offers them to plug-ins through the C parameter
 * suite. A plug-in defines parameters on a descriptor set; instantiateFrom then copies them into
 * an instance set, and only there can values be read or written. A Param holds one plain value and
 * a map of keys sorted by time, and the plain value counts only while there are no keys. Suite
 * functions turn handles into objects through the registry, unpack the variable arguments by the
 * parameter's type, and leave the work to Param. The owning set's currentTime decides which moment
 * reads and writes without a time refer to.
 */
#include "Params.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <iterator>

#include "Handles.h"

namespace standin {

namespace {

// After the name and kind come the number of components, then whether they are integers, whether
// the value is text, and whether it is interpolated between keys. Booleans, choices and text don't
// interpolate and hold the earlier key's value. Dimension 0 marks kinds without a value, which the
// suite's value functions refuse.
const ParamTypeInfo kParamTypes[] = {
    {kOfxParamTypeInteger, ParamKind::kInteger, 1, true, false, true},
    {kOfxParamTypeDouble, ParamKind::kDouble, 1, false, false, true},
    {kOfxParamTypeBoolean, ParamKind::kBoolean, 1, true, false, false},
    {kOfxParamTypeChoice, ParamKind::kChoice, 1, true, false, false},
    {kOfxParamTypeRGBA, ParamKind::kRGBA, 4, false, false, true},
    {kOfxParamTypeRGB, ParamKind::kRGB, 3, false, false, true},
    {kOfxParamTypeDouble2D, ParamKind::kDouble2D, 2, false, false, true},
    {kOfxParamTypeInteger2D, ParamKind::kInteger2D, 2, true, false, true},
    {kOfxParamTypeDouble3D, ParamKind::kDouble3D, 3, false, false, true},
    {kOfxParamTypeInteger3D, ParamKind::kInteger3D, 3, true, false, true},
    {kOfxParamTypeString, ParamKind::kString, 1, false, true, false},
    {kOfxParamTypeCustom, ParamKind::kCustom, 1, false, true, false},
    {kOfxParamTypeGroup, ParamKind::kGroup, 0, false, false, false},
    {kOfxParamTypePage, ParamKind::kPage, 0, false, false, false},
    {kOfxParamTypePushButton, ParamKind::kPushButton, 0, false, false, false},
};

// The host's defaults for a newly defined parameter of a type.
void DeclareDefaults(PropertySet& p, const ParamTypeInfo& type, const std::string& name) {
  p.declareString(kOfxPropType, {kOfxTypeParameter}, true);
  p.declareString(kOfxPropName, {name}, true);
  p.declareString(kOfxParamPropType, {type.name}, true);
  p.declareString(kOfxPropLabel, {name});
  p.declareString(kOfxPropShortLabel, {name});
  p.declareString(kOfxPropLongLabel, {name});
  p.declareString(kOfxParamPropScriptName, {name});
  p.declareString(kOfxParamPropHint, {""});
  p.declareString(kOfxParamPropParent, {""});
  p.declareInt(kOfxParamPropEnabled, {1});
  p.declareInt(kOfxParamPropSecret, {0});
  p.declarePointer(kOfxParamPropDataPtr, {nullptr});
  p.declareString(kOfxPropIcon, {"", ""});
  p.declarePointer(kOfxParamPropInteractV1, {nullptr});
  p.declareDouble(kOfxParamPropInteractSize, {0.0, 0.0});
  p.declareDouble(kOfxParamPropInteractSizeAspect, {1.0});
  p.declareInt(kOfxParamPropInteractMinimumSize, {10, 10});
  p.declareInt(kOfxParamPropInteractPreferedSize, {10, 10});
  // Kinds without a value stop here: they get no default, range or animation properties, so code
  // that reads those must check the dimension first.
  if (type.dimension == 0) {
    if (type.kind == ParamKind::kGroup) p.declareInt(kOfxParamPropGroupOpen, {1});
    if (type.kind == ParamKind::kPage) p.declareString(kOfxParamPropPageChild, {});
    return;
  }
  p.declareInt(kOfxParamPropAnimates, {1});
  p.declareInt(kOfxParamPropIsAnimating, {0});
  p.declareInt(kOfxParamPropIsAutoKeying, {0});
  p.declareInt(kOfxParamPropPersistant, {1});
  p.declareInt(kOfxParamPropEvaluateOnChange, {1});
  p.declareInt(kOfxParamPropPluginMayWrite, {0});
  p.declareInt(kOfxParamPropCanUndo, {1});
  p.declareString(kOfxParamPropCacheInvalidation, {kOfxParamInvalidateValueChange});
  const size_t n = static_cast<size_t>(type.dimension);
  const bool spatial = type.kind == ParamKind::kDouble2D || type.kind == ParamKind::kDouble3D ||
                       type.kind == ParamKind::kInteger2D || type.kind == ParamKind::kInteger3D;
  if (spatial) {
    const std::vector<std::string> xyz = {"x", "y", "z"};
    // Takes the first n labels, so a 2D parameter gets x and y and a 3D one all three. The colour
    // branch does the same, and RGB leaves out the alpha label.
    p.declareString(kOfxParamPropDimensionLabel, {xyz.begin(), xyz.begin() + n});
    p.declareInt(kOfxParamPropHasHostOverlayHandle, {0}, true);
    p.declareInt(kOfxParamPropUseHostOverlayHandle, {0});
  } else if (type.kind == ParamKind::kRGB || type.kind == ParamKind::kRGBA) {
    const std::vector<std::string> rgba = {"r", "g", "b", "a"};
    p.declareString(kOfxParamPropDimensionLabel, {rgba.begin(), rgba.begin() + n});
  }
  if (type.text) {
    p.declareString(kOfxParamPropDefault, {""});
    if (type.kind == ParamKind::kString) {
      p.declareString(kOfxParamPropStringMode, {kOfxParamStringIsSingleLine});
      p.declareInt(kOfxParamPropStringFilePathExists, {1});
    } else {
      p.declarePointer(kOfxParamPropCustomInterpCallbackV1, {nullptr});
    }
  } else if (type.integer) {
    // The default has one entry per component, and defaultValue relies on the property type chosen
    // here: ints for integer kinds, doubles for the rest, a string for text.
    p.declareInt(kOfxParamPropDefault, std::vector<int>(n, 0));
    if (type.kind == ParamKind::kChoice) {
      p.declareString(kOfxParamPropChoiceOption, {});
    } else if (type.kind != ParamKind::kBoolean) {
      // The limits start at the full range of the type, so a parameter is unbounded until the
      // plug-in narrows them. Param's setters don't clamp to these properties.
      p.declareInt(kOfxParamPropMin, std::vector<int>(n, INT_MIN));
      p.declareInt(kOfxParamPropMax, std::vector<int>(n, INT_MAX));
      p.declareInt(kOfxParamPropDisplayMin, std::vector<int>(n, INT_MIN));
      p.declareInt(kOfxParamPropDisplayMax, std::vector<int>(n, INT_MAX));
    }
  } else {
    p.declareDouble(kOfxParamPropDefault, std::vector<double>(n, 0.0));
    p.declareDouble(kOfxParamPropMin, std::vector<double>(n, -DBL_MAX));
    p.declareDouble(kOfxParamPropMax, std::vector<double>(n, DBL_MAX));
    p.declareDouble(kOfxParamPropDisplayMin, std::vector<double>(n, -DBL_MAX));
    p.declareDouble(kOfxParamPropDisplayMax, std::vector<double>(n, DBL_MAX));
    // Colours have a range but no increment, digits or coordinate system; those go to the one, two
    // and three component doubles only.
    if (type.kind != ParamKind::kRGB && type.kind != ParamKind::kRGBA) {
      p.declareDouble(kOfxParamPropIncrement, {1.0});
      p.declareInt(kOfxParamPropDigits, {2});
      p.declareString(kOfxParamPropDoubleType, {kOfxParamDoubleTypePlain});
      if (type.kind == ParamKind::kDouble) p.declareInt(kOfxParamPropShowTimeMarker, {0});
      p.declareString(kOfxParamPropDefaultCoordinateSystem, {kOfxParamCoordinatesCanonical});
    }
  }
}

} // namespace

// Compares the text and not the pointer, since the name comes from the plug-in. The result points
// into a static table, so a Param can keep it for life.
const ParamTypeInfo* FindParamType(const char* name) {
  if (!name) return nullptr;
  for (const ParamTypeInfo& t : kParamTypes) {
    if (std::strcmp(t.name, name) == 0) return &t;
  }
  return nullptr;
}

// ---- Param --------------------------------------------------------------------------------------

Param::Param(ParamSet* owner, const ParamTypeInfo* type, std::string name)
    : owner_(owner), type_(type), name_(std::move(name)), props_("parameter") {
  // The order matters: the defaults must be declared before defaultValue reads them below, and the
  // parameter is registered last, once it is complete.
  DeclareDefaults(props_, *type_, name_);
  // Adds the extra properties the host profile lists for this type. The profile is read only here,
  // so it has to be set on the owner before parameters are defined.
  if (owner_ && owner_->profile) {
    for (const auto& [paramType, property] : owner_->profile->hostParamProperties) {
      if (paramType == type_->name) props_.declareInt(property, {0});
    }
  }
  value_ = defaultValue();
  Registry<Param>().add(this);
}

Param::~Param() { Registry<Param>().remove(this); }

Param* Param::FromHandle(OfxParamHandle handle) {
  return handle ? Registry<Param>().find(handle) : nullptr;
}

// Reads the default from the properties each time, so it follows what the plug-in has set there
// since.
ParamValue Param::defaultValue() const {
  ParamValue v;
  const size_t n = static_cast<size_t>(type_->dimension);
  if (type_->text) {
    v.text = props_.stringValue(kOfxParamPropDefault);
  } else if (type_->integer) {
    for (int x : props_.ints(kOfxParamPropDefault)) v.numbers.push_back(x);
  } else {
    v.numbers = props_.doubles(kOfxParamPropDefault);
  }
  // Makes the count match the dimension, whatever length the plug-in gave: a 2D default of {5}
  // becomes {5, 0}, and extra numbers are cut. ReadValue and integral index by dimension without
  // checking the size.
  if (!type_->text) v.numbers.resize(n, 0.0);
  return v;
}

// Before the first key and after the last the curve is constant. Between two keys it is linear, or
// holds the earlier key for types that don't interpolate. With keys 10 to 0.0 and 20 to 10.0, time
// 13 gives f = 0.3 and the value 3.0, while time 25 gives 10.0.
ParamValue Param::valueAt(double time) const {
  if (keys_.empty()) return value_;
  // The first key at or after time. The next lines deal with a time past the last key, exactly on
  // a key, or before the first, so std::prev below has a key to step back to.
  auto after = keys_.lower_bound(time);
  if (after == keys_.end()) return std::prev(after)->second;
  if (after->first == time || after == keys_.begin()) return after->second;
  auto before = std::prev(after);
  if (!type_->interpolates) return before->second;
  const double f = (time - before->first) / (after->first - before->first);
  ParamValue v = before->second;
  for (size_t i = 0; i < v.numbers.size() && i < after->second.numbers.size(); ++i) {
    const double b = before->second.numbers[i];
    v.numbers[i] = b + (after->second.numbers[i] - b) * f;
    // Integer kinds are rounded to whole numbers, halves away from zero: midway between 0 and 5
    // gives 3. ReadValue's cast to int then loses nothing.
    if (type_->integer) v.numbers[i] = std::round(v.numbers[i]);
  }
  return v;
}

bool Param::animates() const {
  return type_->dimension > 0 && props_.intValue(kOfxParamPropAnimates) != 0;
}

// On an animated parameter a plain set writes a key at the owner's current time, since value_
// isn't read while keys exist. Without an owner the key goes to time 0.
void Param::setValue(const ParamValue& value) {
  if (keys_.empty()) {
    value_ = value;
  } else {
    keys_[owner_ ? owner_->currentTime : 0.0] = value;
  }
}

// A parameter whose animation is switched off takes the value as a constant and drops the time.
// Otherwise the key is added or replaced, and the animating property is kept in step with the map.
void Param::setKey(double time, const ParamValue& value) {
  if (!animates()) {
    value_ = value;
    return;
  }
  keys_[time] = value;
  props_.declareInt(kOfxParamPropIsAnimating, {1});
}

// The time must match a key exactly; there is no tolerance. False means there was no such key and
// nothing changed.
bool Param::deleteKey(double time) {
  auto it = keys_.find(time);
  if (it == keys_.end()) return false;
  // The last key's value becomes the plain value, so the parameter keeps it instead of jumping
  // back to what value_ held before the animation.
  if (keys_.size() == 1) value_ = it->second;
  keys_.erase(it);
  if (keys_.empty()) props_.declareInt(kOfxParamPropIsAnimating, {0});
  return true;
}

void Param::deleteAllKeys(double time) {
  // Evaluated before the keys are cleared, so the parameter freezes at what the curve showed at
  // this time.
  value_ = valueAt(time);
  keys_.clear();
  props_.declareInt(kOfxParamPropIsAnimating, {0});
}

// Replaces the value and all keys with the other parameter's. The other must not be this same
// object, since clearing keys_ would empty the source; ParamCopy checks for that.
void Param::copyFrom(const Param& other, double offset, const OfxRangeD* range) {
  value_ = other.value_;
  keys_.clear();
  for (const auto& [t, v] : other.keys_) {
    // The range is in the source's times, both ends included, and is tested before the offset is
    // added. Keys 5, 10 and 15 with range 10 to 15 and offset 100 become 110 and 115.
    if (range && (t < range->min || t > range->max)) continue;
    keys_[t + offset] = v;
  }
  props_.declareInt(kOfxParamPropIsAnimating, {keys_.empty() ? 0 : 1});
}

// Slope per component of the linear piece that holds this time. It is zero for kinds without a
// continuous curve, with fewer than two keys, and outside the keys, where the curve is flat.
std::vector<double> Param::derivativeAt(double time) const {
  std::vector<double> d(static_cast<size_t>(type_->dimension), 0.0);
  if (type_->integer || type_->text || !type_->interpolates || keys_.size() < 2) return d;
  if (time < keys_.begin()->first || time > std::prev(keys_.end())->first) return d;
  // The first key strictly after time, so on an inner key the slope is that of the piece to its
  // right: keys 0, 10 and 20 with values 0, 5 and 25 give 2.0 at time 10. On the last key the
  // piece to its left is used. As keys have distinct times, dt isn't zero.
  auto after = keys_.upper_bound(time);
  if (after == keys_.end()) --after;
  auto before = std::prev(after);
  const double dt = after->first - before->first;
  for (size_t i = 0; i < d.size(); ++i) {
    d[i] = (after->second.numbers[i] - before->second.numbers[i]) / dt;
  }
  return d;
}

// Area under each component's curve from time1 to time2; text and integer kinds give zeros. With
// keys 0 to 0.0 and 10 to 10.0, the range 5 to 20 is cut at 10 and gives 37.5 + 100 = 137.5.
std::vector<double> Param::integral(double time1, double time2) const {
  std::vector<double> sum(static_cast<size_t>(type_->dimension), 0.0);
  if (type_->text || type_->integer) return sum;
  // A reversed range is computed the right way round and negated, so the cuts below can count on
  // rising times.
  if (time2 < time1) {
    std::vector<double> r = integral(time2, time1);
    for (double& x : r) x = -x;
    return r;
  }
  // The curve is linear between keys and constant outside them: the trapezoid rule over the
  // pieces is exact.
  std::vector<double> cuts{time1};
  for (const auto& [t, v] : keys_) {
    // Strict on both sides, since the ends are added separately and a key on one of them would
    // only give an empty piece.
    if (t > time1 && t < time2) cuts.push_back(t);
  }
  cuts.push_back(time2);
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    const ParamValue a = valueAt(cuts[k]);
    const ParamValue b = valueAt(cuts[k + 1]);
    for (size_t i = 0; i < sum.size(); ++i) {
      sum[i] += 0.5 * (a.numbers[i] + b.numbers[i]) * (cuts[k + 1] - cuts[k]);
    }
  }
  return sum;
}

// Returns a copy made under the lock, so the caller can go through it while other threads go on
// counting.
std::map<double, int> Param::reads() const {
  std::lock_guard<std::mutex> lock(readsMutex_);
  return reads_;
}

void Param::clearReads() {
  std::lock_guard<std::mutex> lock(readsMutex_);
  reads_.clear();
}

// Counts how often the value was read at each time. The suite's two value getters call this; host
// code that uses valueAt directly isn't counted.
void Param::countRead(double time) {
  std::lock_guard<std::mutex> lock(readsMutex_);
  ++reads_[time];
}

// The suite hands text out as a bare pointer, so the string must outlive the call and can't be the
// temporary value the caller holds. Inserting text already in the set returns the existing entry,
// so repeated reads of one value add nothing.
const char* Param::keepText(const std::string& text) {
  std::lock_guard<std::mutex> lock(textMutex_);
  return textsHandedOut_.insert(text).first->c_str();
}

// ---- ParamSet -----------------------------------------------------------------------------------

ParamSet::ParamSet(bool descriptor) : descriptor_(descriptor), props_("parameter set") {
  props_.declareString(kOfxPluginPropParamPageOrder, {});
  Registry<ParamSet>().add(this);
}

ParamSet::~ParamSet() { Registry<ParamSet>().remove(this); }

ParamSet* ParamSet::FromHandle(OfxParamSetHandle handle) {
  return handle ? Registry<ParamSet>().find(handle) : nullptr;
}

// Names are unique within a set, and a duplicate gives null. The parameters are held by pointer,
// so their addresses, and the handles made from them, stay valid as the list grows.
Param* ParamSet::define(const ParamTypeInfo* type, const std::string& name) {
  if (find(name)) return nullptr;
  params_.push_back(std::make_unique<Param>(this, type, name));
  return params_.back().get();
}

// Compares names one by one in the order of definition and gives null when there is no match.
Param* ParamSet::find(const std::string& name) const {
  for (const auto& p : params_) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

// Builds an instance's parameters from the descriptor, using define directly because ParamDefine
// accepts descriptor sets only. A name already in this set is skipped and keeps its state.
void ParamSet::instantiateFrom(const ParamSet& descriptor) {
  props_.copyFrom(descriptor.props_);
  for (const auto& d : descriptor.params()) {
    Param* p = define(&d->type(), d->name());
    if (!p) continue;
    // Copied before the value is set, since defaultValue has to see the default the plug-in put on
    // the descriptor and not the host's zero.
    p->properties().copyFrom(d->properties());
    p->properties().declareInt(kOfxParamPropIsAnimating, {0});
    p->setValue(p->defaultValue());
  }
}

// ---- The suite ----------------------------------------------------------------------------------

namespace {

// Writes a value through the caller's pointers: one char** for text, otherwise one int* or double*
// per component. A null pointer ends the loop with an error, and components before it have already
// been written. The caller starts and ends ap and doesn't read from it afterwards.
OfxStatus ReadValue(Param* p, const ParamValue& v, va_list ap) {
  const ParamTypeInfo& t = p->type();
  if (t.dimension == 0) return kOfxStatErrBadHandle;
  if (t.text) {
    char** out = va_arg(ap, char**);
    if (!out) return kOfxStatErrValue;
    *out = const_cast<char*>(p->keepText(v.text));
    return kOfxStatOK;
  }
  for (int i = 0; i < t.dimension; ++i) {
    if (t.integer) {
      int* out = va_arg(ap, int*);
      if (!out) return kOfxStatErrValue;
      *out = static_cast<int>(v.numbers[i]);
    } else {
      double* out = va_arg(ap, double*);
      if (!out) return kOfxStatErrValue;
      *out = v.numbers[i];
    }
  }
  return kOfxStatOK;
}

// The counterpart of ReadValue for setters: takes one argument per component, so the result has as
// many numbers as the dimension. Numbers are read as int or double, the types that variable
// arguments are promoted to, and integers are stored as doubles.
ParamValue TakeValue(const ParamTypeInfo& t, va_list ap) {
  ParamValue v;
  if (t.text) {
    const char* s = va_arg(ap, const char*);
    v.text = s ? s : "";
    return v;
  }
  for (int i = 0; i < t.dimension; ++i) {
    v.numbers.push_back(t.integer ? static_cast<double>(va_arg(ap, int)) : va_arg(ap, double));
  }
  return v;
}

// The instance parameter behind a handle (descriptors carry no values), or null.
Param* ValueParam(OfxParamHandle handle) {
  Param* p = Param::FromHandle(handle);
  // Kinds without a value and parameters outside a set are turned away too, so callers may use the
  // owner and the components without further tests.
  if (!p || !p->owner() || p->owner()->isDescriptor() || p->type().dimension == 0) return nullptr;
  return p;
}

// Works on descriptor sets only, so an instance can't grow parameters. A bad handle, an unknown
// type or missing name, and a name already taken each have their own status. The property set is
// optional.
OfxStatus ParamDefine(OfxParamSetHandle paramSet, const char* paramType, const char* name,
                      OfxPropertySetHandle* propertySet) {
  ParamSet* set = ParamSet::FromHandle(paramSet);
  if (!set || !set->isDescriptor()) return kOfxStatErrBadHandle;
  const ParamTypeInfo* type = FindParamType(paramType);
  if (!type || !name) return kOfxStatErrUnknown;
  Param* p = set->define(type, name);
  if (!p) return kOfxStatErrExists;
  if (propertySet) *propertySet = p->properties().handle();
  return kOfxStatOK;
}

// Works on descriptors and instances alike. Both results are optional, so a caller may ask for
// only the handle or only the properties.
OfxStatus ParamGetHandle(OfxParamSetHandle paramSet, const char* name, OfxParamHandle* param,
                         OfxPropertySetHandle* propertySet) {
  ParamSet* set = ParamSet::FromHandle(paramSet);
  if (!set) return kOfxStatErrBadHandle;
  Param* p = name ? set->find(name) : nullptr;
  if (!p) return kOfxStatErrUnknown;
  if (param) *param = p->handle();
  if (propertySet) *propertySet = p->properties().handle();
  return kOfxStatOK;
}

OfxStatus ParamSetGetPropertySet(OfxParamSetHandle paramSet, OfxPropertySetHandle* propHandle) {
  ParamSet* set = ParamSet::FromHandle(paramSet);
  if (!set) return kOfxStatErrBadHandle;
  if (!propHandle) return kOfxStatErrValue;
  *propHandle = set->properties().handle();
  return kOfxStatOK;
}

OfxStatus ParamGetPropertySet(OfxParamHandle param, OfxPropertySetHandle* propHandle) {
  Param* p = Param::FromHandle(param);
  if (!p) return kOfxStatErrBadHandle;
  if (!propHandle) return kOfxStatErrValue;
  *propHandle = p->properties().handle();
  return kOfxStatOK;
}

// Reads at the owner's currentTime, which Instance sets before a render or an instance-changed
// action. The read is counted before the pointers are checked, so a failed one counts as well.
OfxStatus ParamGetValue(OfxParamHandle paramHandle, ...) {
  Param* p = ValueParam(paramHandle);
  if (!p) return kOfxStatErrBadHandle;
  va_list ap;
  va_start(ap, paramHandle);
  p->countRead(p->owner()->currentTime);
  const OfxStatus status = ReadValue(p, p->valueAt(p->owner()->currentTime), ap);
  va_end(ap);
  return status;
}

// Like ParamGetValue but at an explicit time, leaving currentTime alone. Nothing is pulled from
// the variable arguments until the handle has been resolved, since their number and type depend on
// the parameter.
OfxStatus ParamGetValueAtTime(OfxParamHandle paramHandle, OfxTime time, ...) {
  Param* p = ValueParam(paramHandle);
  if (!p) return kOfxStatErrBadHandle;
  va_list ap;
  va_start(ap, time);
  p->countRead(time);
  const OfxStatus status = ReadValue(p, p->valueAt(time), ap);
  va_end(ap);
  return status;
}

// One double* per component, for derivatives and integrals. Those are doubles by nature, so
// ReadValue's choice by type isn't needed.
OfxStatus ReadDoubles(const std::vector<double>& values, va_list ap) {
  for (double x : values) {
    double* out = va_arg(ap, double*);
    if (!out) return kOfxStatErrValue;
    *out = x;
  }
  return kOfxStatOK;
}

// True for colours and 2D or 3D doubles too. Kinds without a value would also pass, so ValueParam
// has to rule them out first.
bool IsDoubleParam(const Param* p) { return !p->type().integer && !p->type().text; }

OfxStatus ParamGetDerivative(OfxParamHandle paramHandle, OfxTime time, ...) {
  Param* p = ValueParam(paramHandle);
  if (!p || !IsDoubleParam(p)) return kOfxStatErrBadHandle;
  va_list ap;
  va_start(ap, time);
  const OfxStatus status = ReadDoubles(p->derivativeAt(time), ap);
  va_end(ap);
  return status;
}

// The times may come in either order; a reversed range gives the negated integral.
OfxStatus ParamGetIntegral(OfxParamHandle paramHandle, OfxTime time1, OfxTime time2, ...) {
  Param* p = ValueParam(paramHandle);
  if (!p || !IsDoubleParam(p)) return kOfxStatErrBadHandle;
  va_list ap;
  va_start(ap, time2);
  const OfxStatus status = ReadDoubles(p->integral(time1, time2), ap);
  va_end(ap);
  return status;
}

// Stores the value as Param::setValue does, so an animated parameter gets a key at the current
// time. No action is sent.
OfxStatus ParamSetValue(OfxParamHandle paramHandle, ...) {
  Param* p = ValueParam(paramHandle);
  if (!p) return kOfxStatErrBadHandle;
  va_list ap;
  va_start(ap, paramHandle);
  const ParamValue v = TakeValue(p->type(), ap);
  va_end(ap);
  p->setValue(v);
  // Records that the plug-in made this change. Instance::userSetParam goes to the Param directly,
  // so user edits don't appear in this list.
  p->owner()->pluginChanges.push_back(p->name());
  return kOfxStatOK;
}

// On a parameter that can't animate, setKey stores a constant instead, and the call still
// succeeds.
OfxStatus ParamSetValueAtTime(OfxParamHandle paramHandle, OfxTime time, ...) {
  Param* p = ValueParam(paramHandle);
  if (!p) return kOfxStatErrBadHandle;
  va_list ap;
  va_start(ap, time);
  const ParamValue v = TakeValue(p->type(), ap);
  va_end(ap);
  p->setKey(time, v);
  p->owner()->pluginChanges.push_back(p->name());
  return kOfxStatOK;
}

OfxStatus ParamGetNumKeys(OfxParamHandle paramHandle, unsigned int* numberOfKeys) {
  Param* p = ValueParam(paramHandle);
  if (!p) return kOfxStatErrBadHandle;
  if (!numberOfKeys) return kOfxStatErrValue;
  *numberOfKeys = static_cast<unsigned int>(p->keys().size());
  return kOfxStatOK;
}

// Keys are numbered from 0 in order of time, as the map sorts them. An index stays valid only
// until a key is added or removed before it.
OfxStatus ParamGetKeyTime(OfxParamHandle paramHandle, unsigned int nthKey, OfxTime* time) {
  Param* p = ValueParam(paramHandle);
  if (!p) return kOfxStatErrBadHandle;
  if (!time) return kOfxStatErrValue;
  if (nthKey >= p->keys().size()) return kOfxStatErrBadIndex;
  *time = std::next(p->keys().begin(), nthKey)->first;
  return kOfxStatOK;
}

// Direction 0 looks for a key exactly at time, a negative one for the nearest key before it, a
// positive one for the nearest after it. With keys 0, 10 and 20 and time 10 the results are 1, 0
// and 2. When no key fits, the status is kOfxStatFailed and index is left alone.
OfxStatus ParamGetKeyIndex(OfxParamHandle paramHandle, OfxTime time, int direction, int* index) {
  Param* p = ValueParam(paramHandle);
  if (!p) return kOfxStatErrBadHandle;
  if (!index) return kOfxStatErrValue;
  int i = 0;
  int found = -1;
  for (const auto& [t, v] : p->keys()) {
    if (direction == 0 && t == time) found = i;
    // Keeps overwriting as the keys rise, so the last match, the nearest earlier key, wins. The
    // next line stops at its first match through found < 0.
    if (direction < 0 && t < time) found = i;
    if (direction > 0 && t > time && found < 0) found = i;
    ++i;
  }
  if (found < 0) return kOfxStatFailed;
  *index = found;
  return kOfxStatOK;
}

OfxStatus ParamDeleteKey(OfxParamHandle paramHandle, OfxTime time) {
  Param* p = ValueParam(paramHandle);
  if (!p) return kOfxStatErrBadHandle;
  return p->deleteKey(time) ? kOfxStatOK : kOfxStatErrBadIndex;
}

// Leaves the parameter constant at the value it had at the current time.
OfxStatus ParamDeleteAllKeys(OfxParamHandle paramHandle) {
  Param* p = ValueParam(paramHandle);
  if (!p) return kOfxStatErrBadHandle;
  p->deleteAllKeys(p->owner()->currentTime);
  return kOfxStatOK;
}

OfxStatus ParamCopy(OfxParamHandle paramTo, OfxParamHandle paramFrom, OfxTime dstOffset,
                    const OfxRangeD* frameRange) {
  Param* to = ValueParam(paramTo);
  Param* from = ValueParam(paramFrom);
  if (!to || !from) return kOfxStatErrBadHandle;
  // Kinds must match exactly, so the copied values have the right number and type of components; a
  // double can't be copied to an integer, nor RGB to RGBA.
  if (to->type().kind != from->type().kind) return kOfxStatErrValue;
  // Copying a parameter onto itself does nothing and succeeds, even with an offset or a range.
  if (to != from) to->copyFrom(*from, dstOffset, frameRange);
  return kOfxStatOK;
}

// Edits may nest, so the depth is a count and not a flag. The names pile up in edits as a record,
// and ParamEditEnd lowers only the depth.
OfxStatus ParamEditBegin(OfxParamSetHandle paramSet, const char* name) {
  ParamSet* set = ParamSet::FromHandle(paramSet);
  if (!set) return kOfxStatErrBadHandle;
  ++set->editDepth;
  set->edits.push_back(name ? name : "");
  return kOfxStatOK;
}

OfxStatus ParamEditEnd(OfxParamSetHandle paramSet) {
  ParamSet* set = ParamSet::FromHandle(paramSet);
  if (!set) return kOfxStatErrBadHandle;
  // An end without a matching begin is refused, which keeps the depth from going below zero.
  if (set->editDepth == 0) return kOfxStatFailed;
  --set->editDepth;
  return kOfxStatOK;
}

// Filled by position, so the order has to follow the members of OfxParameterSuiteV1. Functions
// with the same signature, such as ParamGetDerivative and ParamGetValueAtTime, could be swapped
// without the compiler noticing.
const OfxParameterSuiteV1 kParameterSuite = {
    ParamDefine,      ParamGetHandle,      ParamSetGetPropertySet, ParamGetPropertySet,
    ParamGetValue,    ParamGetValueAtTime, ParamGetDerivative,     ParamGetIntegral,
    ParamSetValue,    ParamSetValueAtTime, ParamGetNumKeys,        ParamGetKeyTime,
    ParamGetKeyIndex, ParamDeleteKey,      ParamDeleteAllKeys,     ParamCopy,
    ParamEditBegin,   ParamEditEnd,
};

} // namespace

// The table is static and constant, so the pointer stays good for the whole run and can be shared
// by all plug-ins.
const OfxParameterSuiteV1* ParameterSuite() { return &kParameterSuite; }

} // namespace standin
