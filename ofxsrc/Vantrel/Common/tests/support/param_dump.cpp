/*
 * Turns the parameters an effect described into text and compares such text with a file on disk.
 * DescribeParams finds one context's descriptor and has DescribeParam build a line for each
 * parameter from its type and property set; PageChildren walks the same set but keeps only the
 * pages. Nothing is stored between calls. The order of the fields, the separators and the number
 * format are all part of the compared text, so changing one of them here changes every line it
 * appears in.
 */
#include "param_dump.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace effect_test {
namespace {

using standin::Param;
using standin::ParamKind;
using standin::PropertySet;

// %g keeps six significant digits: 0.12345678 reads 0.123457, so values that differ only beyond
// that give the same text. The two extremes are matched exactly, before formatting, so an
// unbounded range reads "-max..max".
std::string Number(double v) {
  if (v == DBL_MAX) return "max";
  if (v == -DBL_MAX) return "-max";
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// The separator goes before each item but the first, so an empty list gives an empty string.
std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i ? separator : "") + items[i];
  return s;
}

std::string Numbers(const std::vector<double>& values) {
  std::vector<std::string> items;
  for (double v : values) items.push_back(Number(v));
  return Join(items, ",");
}

// In quotes, a line break written as \n so that each parameter stays on one line.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

std::string Children(const PropertySet& page) {
  std::vector<std::string> children;
  for (const std::string& c : page.strings(kOfxParamPropPageChild)) {
    children.push_back(c == kOfxParamPageSkipColumn ? "|" : c);
  }
  return Join(children, " ");
}

} // namespace

std::string DescribeParam(const Param& p) {
  const PropertySet& q = p.properties();
  const ParamKind kind = p.type().kind;
  std::string type = p.type().name;
  // Drops the prefix by its length alone: "OfxParamTypeDouble" becomes "Double". substr throws for
  // a name shorter than the prefix.
  type = type.substr(std::string("OfxParamType").size());
  std::vector<std::string> parts = {p.name(), type,
                                    "parent " + Quoted(q.stringValue(kOfxParamPropParent))};
  if (q.stringValue(kOfxParamPropScriptName) != p.name()) {
    parts.push_back("script " + q.stringValue(kOfxParamPropScriptName));
  }
  // A page's line ends here with its children, so its labels, hint and flags never show in the
  // text.
  if (kind == ParamKind::kPage) {
    parts.push_back(Children(q));
    return Join(parts, " / ");
  }
  parts.push_back(Quoted(q.stringValue(kOfxPropLabel)) + " " +
                  Quoted(q.stringValue(kOfxPropLongLabel)) + " " +
                  Quoted(q.stringValue(kOfxPropShortLabel)));
  parts.push_back(Quoted(q.stringValue(kOfxParamPropHint)));
  if (kind == ParamKind::kChoice)
    parts.push_back("[" + Join(q.strings(kOfxParamPropChoiceOption), ", ") + "]");
  // Types of dimension 0 hold no value and get no default field.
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
  // Bounds are read for each dimension: minima 0 and 0 with maxima 1 and 1 read "range 0,0..1,1".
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
  // Tests for presence, not value, so a property set to 0 still reads "main-thread 0" and differs
  // from an absent one.
  if (q.has(kFilmlightParamPropMainThreadAction)) {
    flags.push_back("main-thread " +
                    std::to_string(q.intValue(kFilmlightParamPropMainThreadAction)));
  }
  parts.push_back(Join(flags, " "));
  return Join(parts, " / ");
}

std::string DescribeParams(const standin::Plugin& plugin, const std::string& context) {
  std::string text;
  standin::ImageEffect* d = plugin.contextDescriptor(context);
  if (!d) return "(not described)\n";
  for (const auto& p : d->params().params()) text += DescribeParam(*p) + "\n";
  const std::vector<std::string> order =
      d->params().properties().strings(kOfxPluginPropParamPageOrder);
  if (!order.empty()) text += "page order: " + Join(order, ", ") + "\n";
  return text;
}

// An undescribed context and one without pages both give an empty list.
std::vector<std::string> PageChildren(const standin::Plugin& plugin, const std::string& context) {
  std::vector<std::string> pages;
  standin::ImageEffect* d = plugin.contextDescriptor(context);
  if (!d) return pages;
  for (const auto& p : d->params().params()) {
    if (p->type().kind != ParamKind::kPage) continue;
    pages.push_back(p->name() + ": " + Children(p->properties()));
  }
  return pages;
}

// Returns void because the ASSERT macros need it; a failure leaves this function only, and the
// calling test goes on.
void ExpectMatchesFixture(const std::string& text, const std::string& path) {
  if (const char* update = std::getenv("VANTREL_UPDATE_FIXTURES"); update && *update == '1') {
    // The temporary stream closes at the end of this statement, so the new text is on disk before
    // it is read back.
    std::ofstream(path) << text;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream expected;
  expected << in.rdbuf();
  std::istringstream got(text), want(expected.str());
  std::string a, b;
  int line = 0;
  // Both sides advance in each round, and the loop ends once both have run out; a missing final
  // line break alone makes no difference.
  while (true) {
    const bool more = static_cast<bool>(std::getline(got, a));
    const bool moreWanted = static_cast<bool>(std::getline(want, b));
    ++line;
    if (!more && !moreWanted) break;
    ASSERT_EQ(a, b) << path << ":" << line;
  }
}

} // namespace effect_test
