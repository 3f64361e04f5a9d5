/*
 * Turns a table of fixed rows into HostProfile values. A builder or a short name picks a row, and
 * FromRow overwrites the fields the row holds in a default-constructed HostProfile, which the
 * caller gets as its own copy. What a row lacks, such as the API version, the contexts and depths
 * or the other suite switches, keeps the struct's default. A missing row makes the fixed builders
 * throw, while FromShortName answers false.
 */
#include "HostProfile.h"

#include <stdexcept>

namespace standin {

namespace {

using ParamProperties = std::vector<std::pair<std::string, std::string>>;

// A named profile: the fields in which the hosts differ, each written out in every row so that a
// row reads whole.
struct Row {
  // The lookup key, which must be unique because FindRow stops at the first match. The identifier
  // below need not be: the rows whose short names start with "resolve-" share one and differ only
  // in resolvePage.
  const char* shortName;
  const char* name;
  const char* label;
  std::vector<int> version;
  int maxPages;
  int pageRows;
  int pageColumns;
  int supportsChoiceAnimation;
  int supportsOverlays;
  bool interactSuite;
  bool openGLRenderSuite;
  unsigned int cpuCount; // 0: the machine's
  const char* resolvePage;
  ParamProperties hostParamProperties;
};

// Built on the first call and constant afterwards, so a pointer to a row stays valid. Rows are
// filled by position, and two neighbouring ints swapped by mistake still compile.
const std::vector<Row>& Rows() {
  // clang-format off
  static const std::vector<Row> rows = {
      // short name, identifier, label, version, pages (most, rows, columns), choice animation,
      // overlays, interact suite, OpenGL render suite, processors, Resolve page, host properties.
      // Nuke reports choice animation, but the effects do not animate choices there.
      {"nuke", "uk.co.thefoundry.nuke", "Nuke", {14, 0, 5}, 0, 0, 0, 1, 1, true, false, 4, "",
       {}},
      {"resolve-edit", "DaVinciResolve", "DaVinci Resolve", {18, 6, 4}, 1, 20, 1, 0, 1, true, true,
       0, "Edit", {}},
      {"resolve-color", "DaVinciResolve", "DaVinci Resolve", {18, 6, 4}, 1, 20, 1, 0, 1, true,
       true, 0, "Color", {}},
      {"resolve-fusion", "DaVinciResolve", "DaVinci Resolve", {18, 6, 4}, 1, 20, 1, 0, 1, true,
       true, 0, "Fusion", {}},
      {"resolve-cut", "DaVinciResolve", "DaVinci Resolve", {18, 6, 4}, 1, 20, 1, 0, 1, true, true,
       0, "Cut", {}},
      {"vegas", "com.sonycreativesoftware.vegas", "Vegas Pro", {19, 0}, 1, 30, 1, 1, 0, false,
       false, 0, "", {}},
      {"catalyst", "com.sony.Catalyst.Edit", "Catalyst Edit", {2018, 0}, 1, 30, 1, 1, 0, false,
       false, 0, "", {}},
      {"fusion", "com.blackmagicdesign.Fusion", "Fusion", {18, 6}, 5, 20, 1, 1, 1, true, false, 0,
       "", {}},
      {"natron", "fr.inria.Natron", "Natron", {2, 5, 0}, 0, 0, 0, 1, 1, true, false, 0, "",
       {}},
      {"baselight", "Baselight", "Baselight", {6, 0}, 4, 12, 2, 0, 1, true, false, 0, "",
       ParamProperties{{kOfxParamTypePushButton, kFilmlightParamPropMainThreadAction}}},
      {"unknown", "org.example.UnknownHost", "Unknown host", {1, 0}, 2, 10, 2, 0, 1, true, false,
       0, "", {}},
  };
  // clang-format on
  return rows;
}

// Compares whole names, case included; null when no row matches.
const Row* FindRow(const std::string& shortName) {
  for (const Row& row : Rows()) {
    if (shortName == row.shortName) return &row;
  }
  return nullptr;
}

// A field added to Row must be copied here too, or the profile silently keeps the default of
// HostProfile.
HostProfile FromRow(const Row& row) {
  HostProfile p;
  p.name = row.name;
  p.label = row.label;
  p.version = row.version;
  p.maxPages = row.maxPages;
  p.pageRows = row.pageRows;
  p.pageColumns = row.pageColumns;
  p.supportsChoiceAnimation = row.supportsChoiceAnimation;
  p.supportsOverlays = row.supportsOverlays;
  p.interactSuite = row.interactSuite;
  p.openGLRenderSuite = row.openGLRenderSuite;
  p.cpuCount = row.cpuCount;
  p.resolvePage = row.resolvePage;
  p.hostParamProperties = row.hostParamProperties;
  return p;
}

// A profile of the table; its builders name only rows it has.
HostProfile Profile(const char* shortName) {
  const Row* row = FindRow(shortName);
  if (!row) throw std::logic_error(std::string("no host profile ") + shortName);
  return FromRow(*row);
}

} // namespace

HostProfile HostProfile::Nuke() { return Profile("nuke"); }

HostProfile HostProfile::Resolve(ResolvePage page) {
  switch (page) {
  case ResolvePage::kEdit: return Profile("resolve-edit");
  case ResolvePage::kFusion: return Profile("resolve-fusion");
  case ResolvePage::kCut: return Profile("resolve-cut");
  // Leaves the switch for the return below, which also serves a value outside the enumeration.
  case ResolvePage::kColor: break;
  }
  return Profile("resolve-color");
}

HostProfile HostProfile::Vegas() { return Profile("vegas"); }
HostProfile HostProfile::CatalystEdit() { return Profile("catalyst"); }
HostProfile HostProfile::Fusion() { return Profile("fusion"); }
HostProfile HostProfile::Natron() { return Profile("natron"); }
HostProfile HostProfile::Baselight() { return Profile("baselight"); }
HostProfile HostProfile::Unknown() { return Profile("unknown"); }

// Takes no row: apart from identifier, label and version the defaults stand, for example 2 pages
// of 10 rows by 2 columns.
HostProfile HostProfile::Named(const std::string& name, std::vector<int> version) {
  HostProfile p;
  p.name = name;
  p.label = name;
  p.version = std::move(version);
  return p;
}

// In table order, without the alias "resolve" that FromShortName also takes.
std::vector<std::string> HostProfile::ShortNames() {
  std::vector<std::string> names;
  for (const Row& row : Rows()) names.push_back(row.shortName);
  return names;
}

bool HostProfile::FromShortName(const std::string& s, HostProfile* profile) {
  // "resolve" is the Color page's profile.
  const Row* row = FindRow(s == "resolve" ? "resolve-color" : s);
  // An unknown name leaves the caller's profile as it was.
  if (!row) return false;
  *profile = FromRow(*row);
  return true;
}

} // namespace standin
