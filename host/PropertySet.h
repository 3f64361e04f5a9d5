#pragma once
// Property sets of the stand-in host: named, typed, multi-dimensional values, and the property
// suite that plug-ins reach them through.
//
// A property has one type (int, double, string or pointer) and any number of values. The host
// declares the properties it defines, with their defaults; a plug-in may add properties of its
// own (out-arguments, instance data). Reads of a missing property answer kOfxStatErrUnknown, of
// the wrong type kOfxStatErrValue, past the dimension kOfxStatErrBadIndex. A set or a single
// property can be read-only for plug-ins, and a property can be made to refuse plug-in writes
// with a chosen status, the way some hosts refuse properties they do not know.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ofx/ofx.h"

namespace standin {

enum class PropType { kInt, kDouble, kString, kPointer };

// The values of a string property. Each string keeps its place while the property grows, so that
// the pointers handed to plug-ins stay valid until the value itself changes. Empty, it holds no
// memory: most properties are not strings, and every instance declares hundreds of properties.
class StableStrings {
public:
  StableStrings() = default;
  StableStrings(const StableStrings& other) { assign(other.values()); }
  StableStrings(StableStrings&&) = default;
  StableStrings& operator=(const StableStrings& other) {
    if (this != &other) assign(other.values());
    return *this;
  }
  StableStrings& operator=(StableStrings&&) = default;

  size_t size() const { return strings_.size(); }
  std::string& operator[](size_t i) { return *strings_[i]; }
  const std::string& operator[](size_t i) const { return *strings_[i]; }
  void resize(size_t n);
  // The values, each one assigned in place where the property already had it.
  void assign(const std::vector<std::string>& values);
  std::vector<std::string> values() const;

private:
  std::vector<std::unique_ptr<std::string>> strings_;
};

struct Property {
  PropType type = PropType::kInt;
  std::vector<int> ints;
  std::vector<double> doubles;
  StableStrings strings;
  std::vector<void*> pointers;
  bool readOnly = false;
  // The declared values, restored by propReset.
  std::vector<int> defaultInts;
  std::vector<double> defaultDoubles;
  std::vector<std::string> defaultStrings;
  std::vector<void*> defaultPointers;

  int dimension() const;
  void resize(int n);
};

class PropertySet {
public:
  explicit PropertySet(std::string kind = std::string());
  ~PropertySet();
  PropertySet(const PropertySet& other);
  PropertySet& operator=(const PropertySet& other) = delete;

  OfxPropertySetHandle handle() const {
    return reinterpret_cast<OfxPropertySetHandle>(const_cast<PropertySet*>(this));
  }
  // The live set behind a handle, or null.
  static PropertySet* FromHandle(OfxPropertySetHandle handle);

  const std::string& kind() const { return kind_; }

  // ---- Host side: declarations and direct access (never refused) ----------------------------
  void declareInt(const std::string& name, std::vector<int> values, bool readOnly = false);
  void declareDouble(const std::string& name, std::vector<double> values, bool readOnly = false);
  void declareString(const std::string& name, std::vector<std::string> values,
                     bool readOnly = false);
  void declarePointer(const std::string& name, std::vector<void*> values, bool readOnly = false);
  // Makes every property read-only for plug-ins (host property sets, images).
  void setReadOnly(bool readOnly) { readOnly_ = readOnly; }
  // A plug-in write of this property answers status and changes nothing.
  void refuseWrites(const std::string& name, OfxStatus status);

  bool has(const std::string& name) const;
  int dimension(const std::string& name) const; // -1 when missing
  PropType type(const std::string& name) const;
  int intValue(const std::string& name, int index = 0, int fallback = 0) const;
  double doubleValue(const std::string& name, int index = 0, double fallback = 0.0) const;
  std::string stringValue(const std::string& name, int index = 0,
                          const std::string& fallback = std::string()) const;
  void* pointerValue(const std::string& name, int index = 0) const;
  std::vector<int> ints(const std::string& name) const;
  std::vector<double> doubles(const std::string& name) const;
  std::vector<std::string> strings(const std::string& name) const;
  std::vector<std::string> names() const;
  // Copies every property of other over this set's (declared defaults included).
  void copyFrom(const PropertySet& other);

  // ---- Plug-in side: what the property suite does ---------------------------------------------
  OfxStatus setInt(const char* name, int index, int value);
  OfxStatus setDouble(const char* name, int index, double value);
  OfxStatus setString(const char* name, int index, const char* value);
  OfxStatus setPointer(const char* name, int index, void* value);
  OfxStatus setIntN(const char* name, int count, const int* values);
  OfxStatus setDoubleN(const char* name, int count, const double* values);
  OfxStatus setStringN(const char* name, int count, const char* const* values);
  OfxStatus setPointerN(const char* name, int count, void* const* values);
  OfxStatus getInt(const char* name, int index, int* value) const;
  OfxStatus getDouble(const char* name, int index, double* value) const;
  OfxStatus getString(const char* name, int index, char** value) const;
  OfxStatus getPointer(const char* name, int index, void** value) const;
  OfxStatus getIntN(const char* name, int count, int* values) const;
  OfxStatus getDoubleN(const char* name, int count, double* values) const;
  OfxStatus getStringN(const char* name, int count, char** values) const;
  OfxStatus getPointerN(const char* name, int count, void** values) const;
  OfxStatus reset(const char* name);
  OfxStatus getDimension(const char* name, int* count) const;

private:
  // The property a plug-in may write at index (created with type when new), or a status.
  OfxStatus writable(const char* name, PropType type, int index, Property** out);
  OfxStatus readable(const char* name, PropType type, int index, const Property** out) const;
  void declare(const std::string& name, PropType type, int n, bool readOnly);

  std::string kind_;
  mutable std::mutex mutex_;
  std::map<std::string, Property> props_;
  std::map<std::string, OfxStatus> refused_;
  bool readOnly_ = false;
};

// The property suite (version 1) over the stand-in's property sets.
const OfxPropertySuiteV1* PropertySuite();

} // namespace standin
