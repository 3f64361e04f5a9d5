// vantrel-render: drives an OpenFX plug-in bundle through the stand-in host from the command
// line. This build loads the bundle under a chosen host profile, takes it through load, describe,
// describe-in-context, instance creation and back, and prints what the effect declares: its
// identity, contexts, pixel depths, clips and parameters.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/StandInHost.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: vantrel-render BUNDLE [--host PROFILE] [--context CONTEXT]\n"
               "  BUNDLE     a <Name>.ofx.bundle directory or a plug-in library file\n"
               "  --host     the host to emulate:");
  for (const std::string& name : standin::HostProfile::ShortNames()) {
    std::fprintf(out, " %s", name.c_str());
  }
  std::fprintf(out,
               " (default unknown)\n"
               "  --context  the context to describe (default: the first the effect supports)\n");
}

std::string Join(const std::vector<std::string>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
  return s;
}

std::string ValueText(const standin::Param& p) {
  const standin::ParamValue v = p.staticValue();
  if (p.type().text) return "\"" + v.text + "\"";
  std::string s;
  for (size_t i = 0; i < v.numbers.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%g", v.numbers[i]);
    s += (i ? " " : "") + std::string(number);
  }
  return s;
}

bool Failed(OfxStatus status) { return status != kOfxStatOK && status != kOfxStatReplyDefault; }

} // namespace

int main(int argc, char** argv) {
  std::string bundle;
  std::string hostName = "unknown";
  std::string context;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--host" || arg == "--context") && i + 1 < argc) {
      (arg == "--host" ? hostName : context) = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (!arg.empty() && arg[0] != '-' && bundle.empty()) {
      bundle = arg;
    } else {
      std::fprintf(stderr, "vantrel-render: unexpected argument '%s'\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (bundle.empty()) {
    Usage(stderr);
    return 2;
  }
  standin::HostProfile profile;
  if (!standin::HostProfile::FromShortName(hostName, &profile)) {
    std::fprintf(stderr, "vantrel-render: unknown host profile '%s'\n", hostName.c_str());
    return 2;
  }

  standin::Host host(profile);
  std::string error;
  std::unique_ptr<standin::Plugin> plugin = host.loadPlugin(bundle, &error);
  if (!plugin) {
    std::fprintf(stderr, "vantrel-render: %s\n", error.c_str());
    return 1;
  }
  auto fail = [&](const char* what, OfxStatus status) {
    std::fprintf(stderr, "vantrel-render: %s failed with status %d\n", what, status);
    for (const standin::MessageRecord& m : host.messages()) {
      std::fprintf(stderr, "  %s: %s\n", m.type.c_str(), m.text.c_str());
    }
    return 1;
  };
  OfxStatus status = plugin->load();
  if (Failed(status)) return fail("load", status);
  status = plugin->describe();
  if (Failed(status)) return fail("describe", status);

  standin::PropertySet& d = plugin->descriptor()->properties();
  const std::vector<std::string> contexts = d.strings(kOfxImageEffectPropSupportedContexts);
  if (context.empty() && !contexts.empty()) context = contexts.front();
  std::printf("identifier  %s\n", plugin->record().pluginIdentifier);
  std::printf("version     %u.%u (%s)\n", plugin->record().pluginVersionMajor,
              plugin->record().pluginVersionMinor, d.stringValue(kOfxPropVersionLabel).c_str());
  std::printf("label       %s\n", d.stringValue(kOfxPropLabel).c_str());
  std::printf("grouping    %s\n", d.stringValue(kOfxImageEffectPluginPropGrouping).c_str());
  std::printf("contexts    %s\n", Join(contexts).c_str());
  std::printf("depths      %s\n", Join(d.strings(kOfxImageEffectPropSupportedPixelDepths)).c_str());
  if (context.empty()) return fail("finding a context", kOfxStatErrUnsupported);

  status = plugin->describeInContext(context);
  if (Failed(status)) return fail("describe in context", status);
  OfxStatus created = kOfxStatOK;
  std::unique_ptr<standin::Instance> instance = plugin->createInstance(context, &created);
  if (!instance) return fail("create instance", created);

  std::printf("context     %s\n", context.c_str());
  for (const auto& c : instance->effect().clips()) {
    standin::PropertySet& p = c->properties();
    std::printf("clip        %s%s: %s\n", c->name().c_str(),
                p.intValue(kOfxImageClipPropOptional) ? " (optional)" : "",
                Join(p.strings(kOfxImageEffectPropSupportedComponents)).c_str());
  }
  for (const auto& p : instance->effect().params().params()) {
    std::printf("param       %s [%s] %s\n", p->name().c_str(), p->type().name,
                ValueText(*p).c_str());
  }
  instance.reset();
  status = plugin->unload();
  if (Failed(status)) return fail("unload", status);
  return 0;
}
