#pragma once
// Parameter definitions with named fields, so that an effect's parameters read one block each:
//
//   helper->define(params, qvofx::DoubleParamDef{
//       .name = "radius", .label = "Radius", .hint = "Specify radius.",
//       .defaultValue = 0.3, .min = 0.0, .max = 5.0});
//
// Each block passes straight through to the positional define helper of its type
// (QVOfxHelper.h), which holds every host rule; a field left out takes the default written
// here. The name is also the script name unless scriptName is given.
#include <optional>

#include "platform/ofx/ofx.h"

namespace qvofx {

// Most options a choice definition holds.
inline constexpr int kMaxChoiceOptions = 16;

struct ChoiceParamDef {
  const char* name = nullptr;
  const char* parent = "";
  const char* label = "";
  const char* shortLabel = nullptr; // null: the label
  const char* hint = "";
  const char* options[kMaxChoiceOptions] = {}; // in index order, up to the first null
  int defaultIndex = 0;
  bool enabled = true;
  bool animates = true;
  bool secret = false;
  const char* scriptName = nullptr;
};

struct BooleanParamDef {
  const char* name = nullptr;
  const char* parent = "";
  const char* label = "";
  const char* shortLabel = nullptr;
  const char* hint = "";
  bool defaultValue = false;
  bool enabled = true;
  bool animates = true;
  bool secret = false;
  const char* scriptName = nullptr;
};

struct IntegerParamDef {
  const char* name = nullptr;
  const char* parent = "";
  const char* label = "";
  const char* shortLabel = nullptr;
  const char* hint = "";
  int defaultValue = 0;
  std::optional<int> min = std::nullopt; // hard limits: none when left out
  std::optional<int> max = std::nullopt;
  // Left out: the hard limit, else the widest int.
  std::optional<int> displayMin = std::nullopt;
  std::optional<int> displayMax = std::nullopt;
  bool enabled = true;
  bool animates = true;
  bool secret = false;
  const char* scriptName = nullptr;
};

struct DoubleParamDef {
  const char* name = nullptr;
  const char* parent = "";
  const char* label = "";
  const char* shortLabel = nullptr;
  const char* hint = "";
  double defaultValue = 0.0;
  std::optional<double> min = std::nullopt; // hard limits: none when left out
  std::optional<double> max = std::nullopt;
  // Left out: the hard limit, else the widest double.
  std::optional<double> displayMin = std::nullopt;
  std::optional<double> displayMax = std::nullopt;
  int digits = 2;
  const char* doubleType = kOfxParamDoubleTypePlain;
  bool enabled = true;
  bool animates = true;
  bool secret = false;
  const char* scriptName = nullptr;
};

struct Double2 {
  double x = 0.0;
  double y = 0.0;
};

struct Double2DParamDef {
  const char* name = nullptr;
  const char* parent = "";
  const char* label = "";
  const char* shortLabel = nullptr;
  const char* hint = "";
  Double2 defaultValue = {};
  std::optional<Double2> min = std::nullopt; // per component; none when left out
  std::optional<Double2> max = std::nullopt;
  int digits = 2;
  const char* doubleType = kOfxParamDoubleTypePlain;
  bool enabled = true;
  bool animates = true;
  bool secret = false;
  const char* scriptName = nullptr;
};

struct RGBParamDef {
  const char* name = nullptr;
  const char* parent = "";
  const char* label = "";
  const char* shortLabel = nullptr;
  const char* hint = "";
  double defaultValue[3] = {0.0, 0.0, 0.0};
  bool enabled = true;
  bool animates = true;
  bool secret = false;
  const char* scriptName = nullptr;
};

struct GroupParamDef {
  const char* name = nullptr;
  const char* parent = "";
  const char* label = "";
  const char* shortLabel = nullptr;
  const char* hint = "";
  bool open = false;
  bool secret = false;
  const char* scriptName = nullptr;
};

struct PushButtonParamDef {
  const char* name = nullptr;
  const char* parent = "";
  const char* label = "";
  const char* shortLabel = nullptr;
  const char* hint = "";
  bool enabled = true;
  bool secret = false;
  const char* scriptName = nullptr;
};

} // namespace qvofx
