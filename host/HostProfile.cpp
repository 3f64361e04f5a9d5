#include "HostProfile.h"

namespace standin {

HostProfile HostProfile::Nuke() {
  HostProfile p;
  p.name = "uk.co.thefoundry.nuke";
  p.label = "Nuke";
  p.version = {14, 0, 5};
  p.maxPages = 0;
  p.pageRows = 0;
  p.pageColumns = 0;
  // Reported, but the effects do not animate choices there.
  p.supportsChoiceAnimation = 1;
  p.cpuCount = 4;
  return p;
}

HostProfile HostProfile::Resolve(ResolvePage page) {
  HostProfile p;
  p.name = "DaVinciResolve";
  p.label = "DaVinci Resolve";
  p.version = {18, 6, 4};
  p.maxPages = 1;
  p.pageRows = 20;
  p.pageColumns = 1;
  p.supportsChoiceAnimation = 0;
  p.openGLRenderSuite = true;
  switch (page) {
  case ResolvePage::kEdit: p.resolvePage = "Edit"; break;
  case ResolvePage::kColor: p.resolvePage = "Color"; break;
  case ResolvePage::kFusion: p.resolvePage = "Fusion"; break;
  case ResolvePage::kCut: p.resolvePage = "Cut"; break;
  }
  return p;
}

HostProfile HostProfile::Vegas() {
  HostProfile p;
  p.name = "com.sonycreativesoftware.vegas";
  p.label = "Vegas Pro";
  p.version = {19, 0};
  p.supportsOverlays = 0;
  p.interactSuite = false;
  p.maxPages = 1;
  p.pageRows = 30;
  p.pageColumns = 1;
  return p;
}

HostProfile HostProfile::CatalystEdit() {
  HostProfile p;
  p.name = "com.sony.Catalyst.Edit";
  p.label = "Catalyst Edit";
  p.version = {2018, 0};
  p.supportsOverlays = 0;
  p.interactSuite = false;
  p.maxPages = 1;
  p.pageRows = 30;
  p.pageColumns = 1;
  return p;
}

HostProfile HostProfile::Fusion() {
  HostProfile p;
  p.name = "com.blackmagicdesign.Fusion";
  p.label = "Fusion";
  p.version = {18, 6};
  p.maxPages = 5;
  p.pageRows = 20;
  p.pageColumns = 1;
  return p;
}

HostProfile HostProfile::Natron() {
  HostProfile p;
  p.name = "fr.inria.Natron";
  p.label = "Natron";
  p.version = {2, 5, 0};
  p.maxPages = 0;
  p.pageRows = 0;
  p.pageColumns = 0;
  return p;
}

HostProfile HostProfile::Baselight() {
  HostProfile p;
  p.name = "Baselight";
  p.label = "Baselight";
  p.version = {6, 0};
  p.maxPages = 4;
  p.pageRows = 12;
  p.pageColumns = 2;
  p.supportsChoiceAnimation = 0;
  p.hostParamProperties = {{kOfxParamTypePushButton, kFilmlightParamPropMainThreadAction}};
  return p;
}

HostProfile HostProfile::Unknown() {
  HostProfile p;
  p.name = "org.example.UnknownHost";
  p.label = "Unknown host";
  p.version = {1, 0};
  p.supportsChoiceAnimation = 0;
  return p;
}

HostProfile HostProfile::Named(const std::string& name, std::vector<int> version) {
  HostProfile p;
  p.name = name;
  p.label = name;
  p.version = std::move(version);
  return p;
}

std::vector<std::string> HostProfile::ShortNames() {
  return {"nuke",   "resolve-edit", "resolve-color", "resolve-fusion", "resolve-cut", "vegas",
          "catalyst", "fusion",     "natron",        "baselight",      "unknown"};
}

bool HostProfile::FromShortName(const std::string& s, HostProfile* profile) {
  if (s == "nuke") *profile = Nuke();
  else if (s == "resolve-edit") *profile = Resolve(ResolvePage::kEdit);
  else if (s == "resolve-color" || s == "resolve") *profile = Resolve(ResolvePage::kColor);
  else if (s == "resolve-fusion") *profile = Resolve(ResolvePage::kFusion);
  else if (s == "resolve-cut") *profile = Resolve(ResolvePage::kCut);
  else if (s == "vegas") *profile = Vegas();
  else if (s == "catalyst") *profile = CatalystEdit();
  else if (s == "fusion") *profile = Fusion();
  else if (s == "natron") *profile = Natron();
  else if (s == "baselight") *profile = Baselight();
  else if (s == "unknown") *profile = Unknown();
  else return false;
  return true;
}

} // namespace standin
