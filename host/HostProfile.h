#pragma once
// What a stand-in host says about itself: identifier, version, capabilities, page layout and the
// suites it offers. One profile per host the effects treat specially, so that a single table of
// tests covers them all. The figures are the stand-in's own choices, picked to exercise the
// host-specific paths of the effects; they are not measurements of those products.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/ofx/ofx.h"

namespace standin {

enum class ResolvePage { kEdit, kColor, kFusion, kCut };

struct HostProfile {
  std::string name = "org.vantrel.StandInHost";
  std::string label = "Stand-in host";
  std::vector<int> version = {1, 0};    // empty: the host does not report "OfxPropVersion"
  std::vector<int> apiVersion = {1, 4}; // empty: the host does not report "OfxPropAPIVersion"
  int isBackground = 0;
  int supportsOverlays = 1;
  int maxPages = 2;
  int pageRows = 10;
  int pageColumns = 2;
  int supportsChoiceAnimation = 1; // -1: not reported
  // "OfxImageEffectPropResolvePage" of the effects ("" for none).
  std::string resolvePage;
  // The processor count of the multi-thread suite; 0 for the machine's.
  unsigned int cpuCount = 0;
  // At most this many threads per multiThread call, however many are asked for (0: no limit).
  // The standard lets a host launch fewer and tell the thread function so through threadMax.
  unsigned int launchedThreads = 0;

  bool imageEffectSuite = true;
  bool propertySuite = true;
  bool parameterSuite = true;
  bool memorySuite = true;
  bool multiThreadSuite = true;
  bool messageSuite = true;
  bool messageSuiteV2 = true;
  bool interactSuite = true;
  bool progressSuite = true;
  bool openGLRenderSuite = false;

  std::vector<std::string> supportedContexts = {kOfxImageEffectContextFilter,
                                                kOfxImageEffectContextGeneral};
  std::vector<std::string> supportedDepths = {kOfxBitDepthByte, kOfxBitDepthShort,
                                              kOfxBitDepthFloat};
  std::vector<std::string> supportedComponents = {kOfxImageComponentRGBA, kOfxImageComponentAlpha};

  // Effect properties whose plug-in writes the host refuses, with the status it answers.
  std::map<std::string, OfxStatus> refusedEffectProperties;
  // Properties of the host's own, beyond the standard's, that its parameters of a type carry:
  // {parameter type, property name}, integers starting at 0.
  std::vector<std::pair<std::string, std::string>> hostParamProperties;

  static HostProfile Nuke();
  static HostProfile Resolve(ResolvePage page = ResolvePage::kColor);
  static HostProfile Vegas();
  static HostProfile CatalystEdit();
  static HostProfile Fusion();
  static HostProfile Natron();
  static HostProfile Baselight();
  static HostProfile Unknown();
  // A generic host with the given identifier and version.
  static HostProfile Named(const std::string& name, std::vector<int> version = {1, 0});

  // The profiles by short name ("nuke", "resolve-edit", "resolve-color", "resolve-fusion",
  // "resolve-cut", "vegas", "catalyst", "fusion", "natron", "baselight", "unknown").
  static std::vector<std::string> ShortNames();
  static bool FromShortName(const std::string& shortName, HostProfile* profile);
};

} // namespace standin
