#pragma once
// Parameters of the stand-in host: every parameter type of the standard, defined on effect
// descriptors and instantiated with their defaults on effect instances, with values at times.
//
// A parameter holds a static value and, once animated, keyframes. Between keyframes doubles
// (and the double vector types) interpolate linearly, integers interpolate and round, and
// booleans, choices, strings and custom values step (the value of the last key at or before the
// time); outside the keyed range the nearest key holds.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "HostProfile.h"
#include "PropertySet.h"
#include "platform/ofx/ofx.h"

namespace standin {

enum class ParamKind {
  kInteger,
  kDouble,
  kBoolean,
  kChoice,
  kRGBA,
  kRGB,
  kDouble2D,
  kInteger2D,
  kDouble3D,
  kInteger3D,
  kString,
  kCustom,
  kGroup,
  kPage,
  kPushButton,
};

struct ParamTypeInfo {
  const char* name;
  ParamKind kind;
  int dimension; // values per time; 0 for types without a value
  bool integer;  // values travel as int
  bool text;     // values travel as strings
  bool interpolates;
};

// The type with this "OfxParamType..." name, or null.
const ParamTypeInfo* FindParamType(const char* name);

struct ParamValue {
  std::vector<double> numbers; // integers are held exactly
  std::string text;
  bool operator==(const ParamValue&) const = default;
};

class ParamSet;

class Param {
public:
  Param(ParamSet* owner, const ParamTypeInfo* type, std::string name);
  ~Param();
  Param(const Param&) = delete;
  Param& operator=(const Param&) = delete;

  OfxParamHandle handle() const {
    return reinterpret_cast<OfxParamHandle>(const_cast<Param*>(this));
  }
  static Param* FromHandle(OfxParamHandle handle);

  const std::string& name() const { return name_; }
  const ParamTypeInfo& type() const { return *type_; }
  ParamSet* owner() const { return owner_; }
  PropertySet& properties() { return props_; }
  const PropertySet& properties() const { return props_; }

  // The value from "OfxParamPropDefault".
  ParamValue defaultValue() const;
  ParamValue valueAt(double time) const;
  // Sets the value at a time: a keyframe when the parameter already has keys or when asked,
  // else the static value.
  void setValue(const ParamValue& value);
  void setKey(double time, const ParamValue& value);
  bool animates() const;
  const std::map<double, ParamValue>& keys() const { return keys_; }
  std::map<double, ParamValue>& keys() { return keys_; }
  const ParamValue& staticValue() const { return value_; }
  // Derivative and integral of the interpolated curve (double types only).
  std::vector<double> derivativeAt(double time) const;
  std::vector<double> integral(double time1, double time2) const;

  // Copies values and keys from another parameter of the same type; keys outside range (when
  // given) are left out, the others move by offset.
  void copyFrom(const Param& other, double offset, const OfxRangeD* range);
  void deleteAllKeys(double time);
  bool deleteKey(double time);
  // A stable copy of a text handed to a plug-in: valid for the parameter's life.
  const char* keepText(const std::string& text);
  // The plug-in's reads of the value through the suite (paramGetValue at the current time,
  // paramGetValueAtTime) at each time since they were last cleared: what a test holds a render's
  // reads of a setting to.
  std::map<double, int> reads() const;
  void clearReads();
  void countRead(double time);

private:
  ParamSet* owner_;
  const ParamTypeInfo* type_;
  std::string name_;
  PropertySet props_;
  ParamValue value_;
  std::map<double, ParamValue> keys_;
  std::mutex textMutex_;
  std::set<std::string> textsHandedOut_;
  mutable std::mutex readsMutex_;
  std::map<double, int> reads_;
};

class ParamSet {
public:
  explicit ParamSet(bool descriptor);
  ~ParamSet();
  ParamSet(const ParamSet&) = delete;
  ParamSet& operator=(const ParamSet&) = delete;

  OfxParamSetHandle handle() const {
    return reinterpret_cast<OfxParamSetHandle>(const_cast<ParamSet*>(this));
  }
  static ParamSet* FromHandle(OfxParamSetHandle handle);

  bool isDescriptor() const { return descriptor_; }
  PropertySet& properties() { return props_; }
  // Defines a parameter with the host's defaults for its type; null when the name is taken.
  Param* define(const ParamTypeInfo* type, const std::string& name);
  Param* find(const std::string& name) const;
  const std::vector<std::unique_ptr<Param>>& params() const { return params_; }
  // Builds instance parameters from a descriptor's: same properties, values at their defaults.
  void instantiateFrom(const ParamSet& descriptor);

  // The host whose parameters these are (its own properties of parameters), or null.
  const HostProfile* profile = nullptr;
  // The time that plain value reads and writes use (the instance's current time).
  double currentTime = 0.0;
  // Nesting of paramEditBegin/paramEditEnd and the names of the edits begun.
  int editDepth = 0;
  std::vector<std::string> edits;
  // Parameters a plug-in changed through the suite, in order.
  std::vector<std::string> pluginChanges;

private:
  bool descriptor_;
  PropertySet props_;
  std::vector<std::unique_ptr<Param>> params_;
};

// The parameter suite (version 1).
const OfxParameterSuiteV1* ParameterSuite();

} // namespace standin
