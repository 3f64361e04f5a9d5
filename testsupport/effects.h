#pragma once
// What the tests of every effect bundle share beside the bundle loading (bundles.h): host
// profiles the effects treat apart, its parameter definitions as readable text compared with a
// fixture, the children of its pages and the enabled and secret states of its parameters.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/StandInHost.h"
#include "testsupport/bundles.h"

namespace vtest {

using standin::HostProfile;

// Host profiles that the effects treat apart, beside the stand-in host's own.
inline HostProfile Toxik() {
  HostProfile p = HostProfile::Named("Autodesk Toxik", {2009, 0});
  p.pageRows = 10;
  p.pageColumns = 2;
  p.maxPages = 3;
  return p;
}

inline HostProfile Assimilator() {
  HostProfile p = HostProfile::Named("Assimilator", {9, 0});
  p.maxPages = 2;
  return p;
}

inline HostProfile Background() {
  HostProfile p = HostProfile::Unknown();
  p.isBackground = 1;
  return p;
}

// A host with pages of a grid of rows and columns, and a page limit.
inline HostProfile Grid(int rows, int columns, int pages) {
  HostProfile p = HostProfile::Named("org.example.GridHost");
  p.pageRows = rows;
  p.pageColumns = columns;
  p.maxPages = pages;
  return p;
}

// An RGBA 8-bit image of a size, with bounds starting at (x1, y1).
inline std::shared_ptr<standin::ImageBuffer> Image(int width, int height, int x1 = 0, int y1 = 0) {
  return standin::ImageBuffer::Create(width, height, kOfxBitDepthByte, kOfxImageComponentRGBA, 0,
                                      false, x1, y1);
}

inline std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i ? separator : "") + items[i];
  return s;
}

// The children of a page, "|" standing for a column break.
inline std::string PageChildren(const standin::Param& page) {
  std::vector<std::string> children;
  for (const std::string& c : page.properties().strings(kOfxParamPropPageChild)) {
    children.push_back(c == kOfxParamPageSkipColumn ? "|" : c);
  }
  return Join(children, " ");
}

// Every page of a described context as "name: children".
inline std::vector<std::string> Pages(const standin::Plugin& plugin, const std::string& context) {
  std::vector<std::string> pages;
  standin::ImageEffect* d = plugin.contextDescriptor(context);
  if (!d) return pages;
  for (const auto& p : d->params().params()) {
    if (p->type().kind == standin::ParamKind::kPage) {
      pages.push_back(p->name() + ": " + PageChildren(*p));
    }
  }
  return pages;
}

namespace detail {

inline std::string Number(double v) {
  if (v == DBL_MAX) return "max";
  if (v == -DBL_MAX) return "-max";
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

inline std::string Numbers(const std::vector<double>& values) {
  std::vector<std::string> items;
  for (double v : values) items.push_back(Number(v));
  return Join(items, ",");
}

// In quotes, a line break written as \n so that each definition stays on one line.
inline std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

} // namespace detail

// One parameter definition as a line: name, type, parent, script name where it differs, the
// three labels, hint, options, default, ranges and flags.
inline std::string DescribeParam(const standin::Param& p) {
  using detail::Numbers;
  using detail::Quoted;
  using standin::ParamKind;
  const standin::PropertySet& q = p.properties();
  const ParamKind kind = p.type().kind;
  std::string type = p.type().name;
  type = type.substr(std::string("OfxParamType").size());
  std::vector<std::string> parts = {p.name(), type,
                                    "parent " + Quoted(q.stringValue(kOfxParamPropParent))};
  if (q.stringValue(kOfxParamPropScriptName) != p.name()) {
    parts.push_back("script " + q.stringValue(kOfxParamPropScriptName));
  }
  if (kind == ParamKind::kPage) {
    parts.push_back(PageChildren(p));
    return Join(parts, " / ");
  }
  parts.push_back(Quoted(q.stringValue(kOfxPropLabel)) + " " +
                  Quoted(q.stringValue(kOfxPropLongLabel)) + " " +
                  Quoted(q.stringValue(kOfxPropShortLabel)));
  parts.push_back(Quoted(q.stringValue(kOfxParamPropHint)));
  if (kind == ParamKind::kChoice)
    parts.push_back("[" + Join(q.strings(kOfxParamPropChoiceOption), ", ") + "]");
  if (p.type().dimension > 0) {
    const standin::ParamValue d = p.defaultValue();
    parts.push_back("default " + (p.type().text ? Quoted(d.text) : Numbers(d.numbers)));
  }
  if (kind == ParamKind::kInteger) {
    parts.push_back("range " + std::to_string(q.intValue(kOfxParamPropMin)) + ".." +
                    std::to_string(q.intValue(kOfxParamPropMax)) + " display " +
                    std::to_string(q.intValue(kOfxParamPropDisplayMin)) + ".." +
                    std::to_string(q.intValue(kOfxParamPropDisplayMax)));
  }
  if (kind == ParamKind::kDouble || kind == ParamKind::kDouble2D) {
    parts.push_back("range " + Numbers(q.doubles(kOfxParamPropMin)) + ".." +
                    Numbers(q.doubles(kOfxParamPropMax)) + " display " +
                    Numbers(q.doubles(kOfxParamPropDisplayMin)) + ".." +
                    Numbers(q.doubles(kOfxParamPropDisplayMax)) + " digits " +
                    std::to_string(q.intValue(kOfxParamPropDigits)) + " " +
                    q.stringValue(kOfxParamPropDoubleType));
  }
  std::vector<std::string> flags;
  if (kind != ParamKind::kGroup)
    flags.push_back(q.intValue(kOfxParamPropEnabled) ? "enabled" : "disabled");
  if (p.type().dimension > 0 && q.intValue(kOfxParamPropAnimates)) flags.push_back("animates");
  if (q.intValue(kOfxParamPropSecret)) flags.push_back("secret");
  if (kind == ParamKind::kGroup)
    flags.push_back(q.intValue(kOfxParamPropGroupOpen) ? "open" : "closed");
  if (q.has(kFilmlightParamPropMainThreadAction)) {
    flags.push_back("main-thread " +
                    std::to_string(q.intValue(kFilmlightParamPropMainThreadAction)));
  }
  parts.push_back(Join(flags, " "));
  return Join(parts, " / ");
}

// Every parameter of a described context, one line each in definition order, then the page
// order of the parameter set.
inline std::string DescribeParams(const standin::Plugin& plugin, const std::string& context) {
  standin::ImageEffect* d = plugin.contextDescriptor(context);
  if (!d) return "(not described)\n";
  std::string text;
  for (const auto& p : d->params().params()) text += DescribeParam(*p) + "\n";
  const std::vector<std::string> order =
      d->params().properties().strings(kOfxPluginPropParamPageOrder);
  if (!order.empty()) text += "page order: " + Join(order, ", ") + "\n";
  return text;
}

// A host and context whose parameter definitions a dump shows.
struct DumpCase {
  const char* label;
  HostProfile profile;
  const char* context;
};

// The parameter definitions of a bundle's effect on each host, one section per host headed
// "== label (host name, context)".
inline std::string DescribeParamsPerHost(const std::string& bundle,
                                         const std::vector<DumpCase>& cases) {
  std::string text;
  for (const DumpCase& c : cases) {
    LoadedEffect e(bundle, c.profile, c.context, false);
    EXPECT_EQ(e.contextStatus, kOfxStatOK) << c.label;
    text += std::string("== ") + c.label + " (" + c.profile.name + ", " + c.context + ")\n";
    if (e.plugin) text += DescribeParams(*e.plugin, c.context);
  }
  return text;
}

// Compares text with a fixture file line by line, so that a difference names its line. With
// VANTREL_UPDATE_FIXTURES=1 the file is first rewritten from the text: read the difference.
inline void ExpectMatchesFixture(const std::string& text, const std::string& path) {
  if (const char* update = std::getenv("VANTREL_UPDATE_FIXTURES"); update && *update == '1') {
    std::ofstream(path) << text;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream expected;
  expected << in.rdbuf();
  std::istringstream got(text), want(expected.str());
  std::string a, b;
  int line = 0;
  while (true) {
    const bool more = static_cast<bool>(std::getline(got, a));
    const bool moreWanted = static_cast<bool>(std::getline(want, b));
    ++line;
    if (!more && !moreWanted) break;
    ASSERT_EQ(a, b) << path << ":" << line;
  }
}

// The input clips of an instance in order, an optional one marked "?"; each is expected to have
// the effect's temporal access and both fields.
inline std::vector<std::string> InputClips(standin::Instance& instance, int temporalAccess = 1) {
  std::vector<std::string> clips;
  for (const auto& clip : instance.effect().clips()) {
    if (clip->isOutput()) continue;
    const standin::PropertySet& p = clip->properties();
    EXPECT_EQ(p.intValue(kOfxImageEffectPropTemporalClipAccess), temporalAccess) << clip->name();
    EXPECT_EQ(p.stringValue(kOfxImageClipPropFieldExtraction), kOfxImageFieldBoth);
    clips.push_back(clip->name() + (p.intValue(kOfxImageClipPropOptional) ? "?" : ""));
  }
  return clips;
}

// Enabled and secret of a parameter on an instance: {1, 0} is shown and usable.
using ParamState = std::pair<int, int>;
inline constexpr ParamState kShown{1, 0};
inline constexpr ParamState kHidden{0, 1};
inline constexpr ParamState kDisabledShown{0, 0};

inline ParamState StateOf(const LoadedEffect& e, const std::string& name) {
  return {e.prop(name, kOfxParamPropEnabled), e.prop(name, kOfxParamPropSecret)};
}

} // namespace vtest
