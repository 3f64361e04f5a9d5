#pragma once
// What an effect defines, as readable text: one line per parameter (type, parent, labels, hint,
// options or range, default, flags) and each page's children, for golden fixtures that pin an
// effect's parameters per host.
#include <string>
#include <vector>

#include "host/StandInHost.h"

namespace effect_test {

// One parameter as a line.
std::string DescribeParam(const standin::Param& param);
// Every parameter of a described context in definition order, then the page order; or
// "(not described)".
std::string DescribeParams(const standin::Plugin& plugin, const std::string& context);
// The children of each page of a described context, "|" for a column break, one string per
// page: "<page name>: <children>".
std::vector<std::string> PageChildren(const standin::Plugin& plugin, const std::string& context);
// Compares text with a fixture file line by line, so that a difference names the parameter.
// With VANTREL_UPDATE_FIXTURES=1 the file is rewritten first (read the difference after a
// deliberate change).
void ExpectMatchesFixture(const std::string& text, const std::string& path);

} // namespace effect_test
