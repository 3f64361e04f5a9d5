/*
 * Keeps named, typed properties of one or more values and serves them to plug-ins through the C
 * property suite. The host declares a property first, which fixes its type and its defaults; a
 * suite write can then change its values and its dimension but not create it or change its type. A
 * suite call turns its handle into a set, and element reads and writes then pass readable() or
 * writable(), which choose the status before a value is touched. Each set guards its maps with its
 * own mutex, which declare(), writable() and readable() expect the caller to hold.
 */
#include "PropertySet.h"

#include "Handles.h"

namespace standin {

// Each string is its own heap object, so growing the vector moves only the pointers. With plain
// std::string elements, a short text stored inside the string object would move too, and a c_str()
// handed out by getString would dangle. Shrinking destroys the strings past n, and pointers to
// their text with them.
void StableStrings::resize(size_t n) {
  if (n < strings_.size()) strings_.resize(n);
  while (strings_.size() < n) strings_.push_back(std::make_unique<std::string>());
}

// Overwrites the existing string objects in place, so the text pointers handed out earlier for
// these elements must be fetched again after an assign.
void StableStrings::assign(const std::vector<std::string>& values) {
  resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) *strings_[i] = values[i];
}

std::vector<std::string> StableStrings::values() const {
  std::vector<std::string> out;
  out.reserve(strings_.size());
  for (const auto& s : strings_) out.push_back(*s);
  return out;
}

// Only the vector that matches type counts; the other three play no part. A property declared as a
// double with two values has dimension 2 whatever the other vectors hold.
int Property::dimension() const {
  switch (type) {
  case PropType::kInt: return static_cast<int>(ints.size());
  case PropType::kDouble: return static_cast<int>(doubles.size());
  case PropType::kString: return static_cast<int>(strings.size());
  case PropType::kPointer: return static_cast<int>(pointers.size());
  }
  return 0;
}

// Keeps the leading values and fills new places with 0, 0.0, an empty string or null. Going from 1
// to 3 ints turns {7} into {7, 0, 0}; going back to 1 gives {7} again.
void Property::resize(int n) {
  switch (type) {
  case PropType::kInt: ints.resize(n, 0); break;
  case PropType::kDouble: doubles.resize(n, 0.0); break;
  case PropType::kString: strings.resize(n); break;
  case PropType::kPointer: pointers.resize(n, nullptr); break;
  }
}

PropertySet::PropertySet(std::string kind) : kind_(std::move(kind)) {
  // The handle given to plug-ins is checked against this registry, so a set must be in it for its
  // whole life. That is why the copy constructor registers the new object as well and the
  // destructor removes it.
  Registry<PropertySet>().add(this);
}

PropertySet::~PropertySet() { Registry<PropertySet>().remove(this); }

// The maps are assigned in the body rather than in the initialiser list so that the source's mutex
// can be held while they are read. The new set needs no lock of its own, as it is registered only
// once it is complete.
PropertySet::PropertySet(const PropertySet& other) : kind_(other.kind_) {
  {
    std::lock_guard<std::mutex> lock(other.mutex_);
    props_ = other.props_;
    refused_ = other.refused_;
    readOnly_ = other.readOnly_;
  }
  Registry<PropertySet>().add(this);
}

PropertySet* PropertySet::FromHandle(OfxPropertySetHandle handle) {
  return handle ? Registry<PropertySet>().find(handle) : nullptr;
}

// The caller holds mutex_. Declaring a name again starts from an empty Property, so the old type,
// values and defaults are all dropped. A status set by refuseWrites for the name lives in another
// map and stays in force.
void PropertySet::declare(const std::string& name, PropType type, int n, bool readOnly) {
  Property& p = props_[name];
  p = Property();
  p.type = type;
  p.readOnly = readOnly;
  p.resize(n);
}

// The declare methods check neither readOnly_ nor refused_, so the host can still set a property
// that plug-ins may not write. The values are copied first and then moved into the defaults, which
// reset() later restores; moving first would leave nothing to copy.
void PropertySet::declareInt(const std::string& name, std::vector<int> values, bool readOnly) {
  std::lock_guard<std::mutex> lock(mutex_);
  declare(name, PropType::kInt, 0, readOnly);
  Property& p = props_[name];
  p.ints = values;
  p.defaultInts = std::move(values);
}

void PropertySet::declareDouble(const std::string& name, std::vector<double> values,
                                bool readOnly) {
  std::lock_guard<std::mutex> lock(mutex_);
  declare(name, PropType::kDouble, 0, readOnly);
  Property& p = props_[name];
  p.doubles = values;
  p.defaultDoubles = std::move(values);
}

void PropertySet::declareString(const std::string& name, std::vector<std::string> values,
                                bool readOnly) {
  std::lock_guard<std::mutex> lock(mutex_);
  declare(name, PropType::kString, 0, readOnly);
  Property& p = props_[name];
  p.strings.assign(values);
  p.defaultStrings = std::move(values);
}

void PropertySet::declarePointer(const std::string& name, std::vector<void*> values,
                                 bool readOnly) {
  std::lock_guard<std::mutex> lock(mutex_);
  declare(name, PropType::kPointer, 0, readOnly);
  Property& p = props_[name];
  p.pointers = values;
  p.defaultPointers = std::move(values);
}

// The name need not be declared: writable() looks here before it looks in props_, so the chosen
// status also answers writes to an unknown name. Reads ignore it.
void PropertySet::refuseWrites(const std::string& name, OfxStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_[name] = status;
}

bool PropertySet::has(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return props_.count(name) != 0;
}

// Tells an unknown name, -1, from a declared property that holds no values, 0.
int PropertySet::dimension(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = props_.find(name);
  return it == props_.end() ? -1 : it->second.dimension();
}

// An unknown name also gives kInt, so a caller that has to tell the two apart asks has() first.
PropType PropertySet::type(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = props_.find(name);
  return it == props_.end() ? PropType::kInt : it->second.type;
}

// Takes no lock itself because getInt does; mutex_ is a plain std::mutex, and locking it twice on
// one thread would hang or worse. An unknown name, a wrong type and an index out of range all give
// the fallback.
int PropertySet::intValue(const std::string& name, int index, int fallback) const {
  int v = fallback;
  return getInt(name.c_str(), index, &v) == kOfxStatOK ? v : fallback;
}

double PropertySet::doubleValue(const std::string& name, int index, double fallback) const {
  double v = fallback;
  return getDouble(name.c_str(), index, &v) == kOfxStatOK ? v : fallback;
}

// Doesn't go through getString, which hands back a pointer after its lock is released. Here the
// text is copied while the lock is still held, so a write from another thread can't change it
// midway.
std::string PropertySet::stringValue(const std::string& name, int index,
                                     const std::string& fallback) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = props_.find(name);
  if (it == props_.end() || it->second.type != PropType::kString || index < 0 ||
      index >= it->second.dimension()) {
    return fallback;
  }
  return it->second.strings[index];
}

void* PropertySet::pointerValue(const std::string& name, int index) const {
  void* v = nullptr;
  return getPointer(name.c_str(), index, &v) == kOfxStatOK ? v : nullptr;
}

// An empty result can mean an unknown name, another type or a property without values. The same
// holds for doubles() and strings().
std::vector<int> PropertySet::ints(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = props_.find(name);
  if (it == props_.end() || it->second.type != PropType::kInt) return {};
  return it->second.ints;
}

std::vector<double> PropertySet::doubles(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = props_.find(name);
  if (it == props_.end() || it->second.type != PropType::kDouble) return {};
  return it->second.doubles;
}

std::vector<std::string> PropertySet::strings(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = props_.find(name);
  if (it == props_.end() || it->second.type != PropType::kString) return {};
  return it->second.strings.values();
}

std::vector<std::string> PropertySet::names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, p] : props_) out.push_back(name);
  return out;
}

// Merges rather than replaces: a name in both sets takes the other's type, values, defaults and
// read-only flag, while names found only here stay. The set's own kind_ and readOnly_ are left
// alone.
void PropertySet::copyFrom(const PropertySet& other) {
  if (this == &other) return;
  std::map<std::string, Property> props;
  std::map<std::string, OfxStatus> refused;
  {
    // The other set is copied out under its lock, which is released before this set's own is
    // taken. As the two are never held together, two threads copying in opposite directions can't
    // deadlock.
    std::lock_guard<std::mutex> lock(other.mutex_);
    props = other.props_;
    refused = other.refused_;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [name, p] : props) props_[name] = std::move(p);
  for (auto& [name, s] : refused) refused_[name] = s;
}

// The caller holds mutex_ and keeps it while it uses *out. The order of the checks decides which
// status wins: a refused name gives its own status even when it is undeclared or read-only. The
// index has no upper limit here because a write may extend the property.
OfxStatus PropertySet::writable(const char* name, PropType type, int index, Property** out) {
  if (!name) return kOfxStatErrUnknown;
  if (index < 0) return kOfxStatErrBadIndex;
  auto refused = refused_.find(name);
  if (refused != refused_.end()) return refused->second;
  auto it = props_.find(name);
  // A conforming host knows the properties each of its objects carries and answers any other
  // name as unknown; a misspelled name must fail here as it would there.
  if (it == props_.end()) return kOfxStatErrUnknown;
  if (readOnly_ || it->second.readOnly) return kOfxStatErrValue;
  if (it->second.type != type) return kOfxStatErrValue;
  *out = &it->second;
  return kOfxStatOK;
}

// Unlike writable(), this checks the upper bound, since a read can't extend a property. The type
// comes before the index, so asking for int 5 of a double property with one value gives
// kOfxStatErrValue, not kOfxStatErrBadIndex.
OfxStatus PropertySet::readable(const char* name, PropType type, int index,
                                const Property** out) const {
  if (!name) return kOfxStatErrUnknown;
  auto it = props_.find(name);
  if (it == props_.end()) return kOfxStatErrUnknown;
  if (it->second.type != type) return kOfxStatErrValue;
  if (index < 0 || index >= it->second.dimension()) return kOfxStatErrBadIndex;
  *out = &it->second;
  return kOfxStatOK;
}

// Body of the single-value setters. Writing past the end grows the property: index 3 on a property
// of dimension 1 gives dimension 4, with elements 1 and 2 holding the fill value from
// Property::resize. A refused write changes nothing.
#define STANDIN_SET_ONE(Type, field, convert)                                                      \
  std::lock_guard<std::mutex> lock(mutex_);                                                        \
  Property* p = nullptr;                                                                           \
  const OfxStatus status = writable(name, Type, index, &p);                                        \
  if (status != kOfxStatOK) return status;                                                         \
  if (index >= p->dimension()) p->resize(index + 1);                                               \
  p->field[index] = convert;                                                                       \
  return kOfxStatOK

OfxStatus PropertySet::setInt(const char* name, int index, int value) {
  STANDIN_SET_ONE(PropType::kInt, ints, value);
}
OfxStatus PropertySet::setDouble(const char* name, int index, double value) {
  STANDIN_SET_ONE(PropType::kDouble, doubles, value);
}
OfxStatus PropertySet::setString(const char* name, int index, const char* value) {
  // A null text is stored as an empty string, since building a std::string from null is undefined.
  STANDIN_SET_ONE(PropType::kString, strings, std::string(value ? value : ""));
}
OfxStatus PropertySet::setPointer(const char* name, int index, void* value) {
  STANDIN_SET_ONE(PropType::kPointer, pointers, value);
}
#undef STANDIN_SET_ONE

// Body of the array setters. The count becomes the new dimension, so writing 2 values to a
// property of 3 drops the third, and a count of 0 empties it and allows a null array. writable()
// gets index 0 because only the name, type and access matter here.
#define STANDIN_SET_N(Type, field, convert)                                                        \
  std::lock_guard<std::mutex> lock(mutex_);                                                        \
  if (count < 0) return kOfxStatErrBadIndex;                                                       \
  if (count > 0 && !values) return kOfxStatErrValue;                                               \
  Property* p = nullptr;                                                                           \
  const OfxStatus status = writable(name, Type, 0, &p);                                            \
  if (status != kOfxStatOK) return status;                                                         \
  p->resize(count);                                                                                \
  for (int i = 0; i < count; ++i) p->field[i] = convert;                                           \
  return kOfxStatOK

OfxStatus PropertySet::setIntN(const char* name, int count, const int* values) {
  STANDIN_SET_N(PropType::kInt, ints, values[i]);
}
OfxStatus PropertySet::setDoubleN(const char* name, int count, const double* values) {
  STANDIN_SET_N(PropType::kDouble, doubles, values[i]);
}
OfxStatus PropertySet::setStringN(const char* name, int count, const char* const* values) {
  STANDIN_SET_N(PropType::kString, strings, std::string(values[i] ? values[i] : ""));
}
OfxStatus PropertySet::setPointerN(const char* name, int count, void* const* values) {
  STANDIN_SET_N(PropType::kPointer, pointers, values[i]);
}
#undef STANDIN_SET_N

// Body of the single-value getters. On failure *value is left untouched, which callers can use to
// keep a preset value.
#define STANDIN_GET_ONE(Type, expression)                                                          \
  if (!value) return kOfxStatErrValue;                                                             \
  std::lock_guard<std::mutex> lock(mutex_);                                                        \
  const Property* p = nullptr;                                                                     \
  const OfxStatus status = readable(name, Type, index, &p);                                        \
  if (status != kOfxStatOK) return status;                                                         \
  *value = expression;                                                                             \
  return kOfxStatOK

OfxStatus PropertySet::getInt(const char* name, int index, int* value) const {
  STANDIN_GET_ONE(PropType::kInt, p->ints[index]);
}
OfxStatus PropertySet::getDouble(const char* name, int index, double* value) const {
  STANDIN_GET_ONE(PropType::kDouble, p->doubles[index]);
}
OfxStatus PropertySet::getString(const char* name, int index, char** value) const {
  // Hands out the stored text itself, not a copy. The pointer outlasts the lock and stays good
  // while other elements are added, but not past a write to this element, a shrink that drops it
  // or the end of the set. The cast only fits the suite's char** signature.
  STANDIN_GET_ONE(PropType::kString, const_cast<char*>(p->strings[index].c_str()));
}
OfxStatus PropertySet::getPointer(const char* name, int index, void** value) const {
  STANDIN_GET_ONE(PropType::kPointer, p->pointers[index]);
}
#undef STANDIN_GET_ONE

// Body of the array getters. Checking the last index, count - 1, covers the whole range: with
// dimension 3, a count of 4 fails on index 3 before anything is written, while a count of 2 reads
// the first two. A count of 0 has no last index, so it is answered apart, by name and type alone.
#define STANDIN_GET_N(Type, expression)                                                            \
  if (count < 0) return kOfxStatErrBadIndex;                                                       \
  if (count > 0 && !values) return kOfxStatErrValue;                                               \
  std::lock_guard<std::mutex> lock(mutex_);                                                        \
  const Property* p = nullptr;                                                                     \
  if (count == 0) {                                                                                \
    auto it = props_.find(name ? name : "");                                                       \
    if (it == props_.end()) return kOfxStatErrUnknown;                                             \
    return it->second.type == Type ? kOfxStatOK : kOfxStatErrValue;                                \
  }                                                                                                \
  const OfxStatus status = readable(name, Type, count - 1, &p);                                    \
  if (status != kOfxStatOK) return status;                                                         \
  for (int i = 0; i < count; ++i) values[i] = expression;                                          \
  return kOfxStatOK

OfxStatus PropertySet::getIntN(const char* name, int count, int* values) const {
  STANDIN_GET_N(PropType::kInt, p->ints[i]);
}
OfxStatus PropertySet::getDoubleN(const char* name, int count, double* values) const {
  STANDIN_GET_N(PropType::kDouble, p->doubles[i]);
}
OfxStatus PropertySet::getStringN(const char* name, int count, char** values) const {
  STANDIN_GET_N(PropType::kString, const_cast<char*>(p->strings[i].c_str()));
}
OfxStatus PropertySet::getPointerN(const char* name, int count, void** values) const {
  STANDIN_GET_N(PropType::kPointer, p->pointers[i]);
}
#undef STANDIN_GET_N

// Brings back the declared dimension as well as the values: a property declared with 2 ints and
// later set to 5 has 2 again. All four vectors are restored without looking at the type, as those
// of the other types are empty on both sides.
OfxStatus PropertySet::reset(const char* name) {
  if (!name) return kOfxStatErrUnknown;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = props_.find(name);
  if (it == props_.end()) return kOfxStatErrUnknown;
  Property& p = it->second;
  if (readOnly_ || p.readOnly) return kOfxStatErrValue;
  p.ints = p.defaultInts;
  p.doubles = p.defaultDoubles;
  p.strings.assign(p.defaultStrings);
  p.pointers = p.defaultPointers;
  return kOfxStatOK;
}

// Works for every type, so a plug-in can ask for the dimension before it sizes an array for one of
// the N getters.
OfxStatus PropertySet::getDimension(const char* name, int* count) const {
  if (!name) return kOfxStatErrUnknown;
  if (!count) return kOfxStatErrValue;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = props_.find(name);
  if (it == props_.end()) return kOfxStatErrUnknown;
  *count = it->second.dimension();
  return kOfxStatOK;
}

namespace {

// Shared body of the suite functions. It settles only the handle; null names, bad indices and null
// outputs are left to the method called, so the C++ and C callers get the same statuses.
#define STANDIN_PROP_CALL(call)                                                                    \
  PropertySet* set = PropertySet::FromHandle(properties);                                          \
  if (!set) return kOfxStatErrBadHandle;                                                           \
  return set->call

OfxStatus PropSetPointer(OfxPropertySetHandle properties, const char* property, int index,
                         void* value) {
  STANDIN_PROP_CALL(setPointer(property, index, value));
}
OfxStatus PropSetString(OfxPropertySetHandle properties, const char* property, int index,
                        const char* value) {
  STANDIN_PROP_CALL(setString(property, index, value));
}
OfxStatus PropSetDouble(OfxPropertySetHandle properties, const char* property, int index,
                        double value) {
  STANDIN_PROP_CALL(setDouble(property, index, value));
}
OfxStatus PropSetInt(OfxPropertySetHandle properties, const char* property, int index, int value) {
  STANDIN_PROP_CALL(setInt(property, index, value));
}
OfxStatus PropSetPointerN(OfxPropertySetHandle properties, const char* property, int count,
                          void* const* value) {
  STANDIN_PROP_CALL(setPointerN(property, count, value));
}
OfxStatus PropSetStringN(OfxPropertySetHandle properties, const char* property, int count,
                         const char* const* value) {
  STANDIN_PROP_CALL(setStringN(property, count, value));
}
OfxStatus PropSetDoubleN(OfxPropertySetHandle properties, const char* property, int count,
                         const double* value) {
  STANDIN_PROP_CALL(setDoubleN(property, count, value));
}
OfxStatus PropSetIntN(OfxPropertySetHandle properties, const char* property, int count,
                      const int* value) {
  STANDIN_PROP_CALL(setIntN(property, count, value));
}
OfxStatus PropGetPointer(OfxPropertySetHandle properties, const char* property, int index,
                         void** value) {
  STANDIN_PROP_CALL(getPointer(property, index, value));
}
OfxStatus PropGetString(OfxPropertySetHandle properties, const char* property, int index,
                        char** value) {
  STANDIN_PROP_CALL(getString(property, index, value));
}
OfxStatus PropGetDouble(OfxPropertySetHandle properties, const char* property, int index,
                        double* value) {
  STANDIN_PROP_CALL(getDouble(property, index, value));
}
OfxStatus PropGetInt(OfxPropertySetHandle properties, const char* property, int index, int* value) {
  STANDIN_PROP_CALL(getInt(property, index, value));
}
OfxStatus PropGetPointerN(OfxPropertySetHandle properties, const char* property, int count,
                          void** value) {
  STANDIN_PROP_CALL(getPointerN(property, count, value));
}
OfxStatus PropGetStringN(OfxPropertySetHandle properties, const char* property, int count,
                         char** value) {
  STANDIN_PROP_CALL(getStringN(property, count, value));
}
OfxStatus PropGetDoubleN(OfxPropertySetHandle properties, const char* property, int count,
                         double* value) {
  STANDIN_PROP_CALL(getDoubleN(property, count, value));
}
OfxStatus PropGetIntN(OfxPropertySetHandle properties, const char* property, int count,
                      int* value) {
  STANDIN_PROP_CALL(getIntN(property, count, value));
}
OfxStatus PropReset(OfxPropertySetHandle properties, const char* property) {
  STANDIN_PROP_CALL(reset(property));
}
OfxStatus PropGetDimension(OfxPropertySetHandle properties, const char* property, int* count) {
  STANDIN_PROP_CALL(getDimension(property, count));
}
#undef STANDIN_PROP_CALL

// The entries are positional and must follow the member order of OfxPropertySuiteV1. The compiler
// won't catch every swap: PropGetInt and PropGetIntN, for example, have the same signature, as do
// the other getters and their N forms.
const OfxPropertySuiteV1 kPropertySuite = {
    PropSetPointer, PropSetString,  PropSetDouble,    PropSetInt,     PropSetPointerN,
    PropSetStringN, PropSetDoubleN, PropSetIntN,      PropGetPointer, PropGetString,
    PropGetDouble,  PropGetInt,     PropGetPointerN,  PropGetStringN, PropGetDoubleN,
    PropGetIntN,    PropReset,      PropGetDimension,
};

} // namespace

// The table has static storage, so a plug-in may keep the pointer for as long as the host runs.
const OfxPropertySuiteV1* PropertySuite() { return &kPropertySuite; }

} // namespace standin
