// The stand-in host drives a real plug-in library across dlopen: the probe fixture, which
// acquires the host through the framework and copies Source to Output.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/StandInHost.h"
#include "testsupport/bundles.h"

namespace {

using standin::Host;
using standin::HostProfile;
using standin::ImageBuffer;
using standin::Instance;
using standin::Plugin;
using vtest::Pattern;

// The probe loaded in a host of the given profile.
struct Loaded : vtest::Loaded {
  // The base struct supplies the host, plugin and instance members. Tests that need a host lacking
  // a feature pass their own profile.
  explicit Loaded(HostProfile profile = HostProfile::Unknown())
      : vtest::Loaded(VANTREL_PROBE_BUNDLE, std::move(profile)) {}
};

TEST(StandInPluginRoad, LoadingRefusesWhatIsNotAPlugin) {
  Host host;
  // One string receives all three messages. The last two checks look for different wording, so
  // text left by an earlier refusal could not satisfy them.
  std::string error;
  EXPECT_EQ(host.loadPlugin("/nonexistent/Nothing.ofx", &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(host.loadPlugin("/tmp", &error), nullptr);
  EXPECT_NE(error.find("not an OpenFX bundle"), std::string::npos);
  // The last argument selects a plug-in by number, and the probe's library has none numbered 1.
  EXPECT_EQ(host.loadPlugin(VANTREL_PROBE_BUNDLE, &error, 1), nullptr);
  EXPECT_NE(error.find("no plug-in number 1"), std::string::npos);
}

TEST(StandInPluginRoad, DescribeAndDefinitionsReachTheHost) {
  Loaded l;
  ASSERT_TRUE(l.instance);
  EXPECT_STREQ(l.plugin->record().pluginIdentifier, "org.vantrel.Probe");
  standin::PropertySet& d = l.plugin->descriptor()->properties();
  EXPECT_EQ(d.stringValue(kOfxPropLabel), "Probe");
  EXPECT_EQ(d.stringValue(kOfxPropVersionLabel), "2.1");
  EXPECT_EQ(d.ints(kOfxPropVersion), (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(
      d.strings(kOfxImageEffectPropSupportedContexts),
      (std::vector<std::string>{kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral}));
  ASSERT_NE(l.instance->clip("Source"), nullptr);
  EXPECT_EQ(
      l.instance->clip("Source")->properties().strings(kOfxImageEffectPropSupportedComponents),
      (std::vector<std::string>{kOfxImageComponentRGBA, kOfxImageComponentAlpha}));
  ASSERT_NE(l.instance->param("mode"), nullptr);
  EXPECT_EQ(l.instance->param("mode")->properties().strings(kOfxParamPropChoiceOption),
            (std::vector<std::string>{"Result", "Source", "Reference"}));
  EXPECT_EQ(l.instance->param("steps")->staticValue().numbers, (std::vector<double>{4}));
  EXPECT_EQ(l.instance->param("gain")->staticValue().numbers, (std::vector<double>{1.5}));
  // "Main" is the page parameter, looked up in the filter context's descriptor rather than in the
  // instance.
  ASSERT_NE(l.plugin->contextDescriptor(kOfxImageEffectContextFilter)->params().find("Main"),
            nullptr);
  // The probe keeps its instance record in host memory.
  EXPECT_EQ(l.host.memory().liveBlocks, 1);
  // Requests are recorded as name/version, so the message suite appears once for each of its two
  // versions. The loop only looks for entries, so further requests would not fail it.
  const auto requests = l.host.suiteRequests();
  for (const char* suite : {"OfxImageEffectSuite/1", "OfxPropertySuite/1", "OfxParameterSuite/1",
                            "OfxMultiThreadSuite/1", "OfxMessageSuite/1", "OfxMessageSuite/2",
                            "OfxInteractSuite/1", "OfxMemorySuite/1"}) {
    EXPECT_NE(std::find(requests.begin(), requests.end(), suite), requests.end()) << suite;
  }
  // The instance goes before the library: destroying it gives back the block counted above, and
  // the plug-in is unloaded only after that.
  l.instance.reset();
  EXPECT_EQ(l.host.memory().liveBlocks, 0);
  EXPECT_EQ(l.plugin->unload(), kOfxStatOK);
}

// What a host keeps of freed image memory goes when an instance is asked to purge its caches and
// when the plug-in is unloaded.
TEST(StandInPluginRoad, PurgeAndUnloadLetTheHostsFreedBlocksGo) {
  Loaded l;
  ASSERT_TRUE(l.instance);
  // Fetched through the host's own fetchSuite, the way a plug-in gets it.
  auto* memory = static_cast<const OfxMemorySuiteV1*>(
      l.host.ofxHost()->fetchSuite(l.host.ofxHost()->host, kOfxMemorySuite, 1));
  // Allocates and frees one block of 4 MiB, which the host then keeps as its single cached block.
  // The count of 1 holds only if the cache was empty before. A failed ASSERT leaves just this
  // lambda, not the test.
  auto keepOne = [&] {
    void* block = nullptr;
    ASSERT_EQ(memory->memoryAlloc(nullptr, size_t(4) << 20, &block), kOfxStatOK);
    ASSERT_EQ(memory->memoryFree(block), kOfxStatOK);
    EXPECT_EQ(l.host.memory().cachedBlocks, 1);
  };
  keepOne();
  l.instance->purgeCaches();
  EXPECT_EQ(l.host.memory().cachedBlocks, 0);
  // The purge emptied the cache, so a second block is needed to show that unloading clears it too.
  keepOne();
  l.instance.reset();
  EXPECT_EQ(l.plugin->unload(), kOfxStatOK);
  EXPECT_EQ(l.host.memory().cachedBlocks, 0);
}

TEST(StandInPluginRoad, RenderCopiesEveryLayoutExactlyAndReleasesItsImages) {
  Loaded l;
  vtest::ExpectCopiesEveryHostLayout(l);
}

TEST(StandInPluginRoad, ParameterEditsAbortAndMessagesReachThePlugin) {
  Loaded l;
  ASSERT_TRUE(l.instance);
  l.instance->clip("Source")->connect(
      Pattern(4, 4, kOfxBitDepthByte, kOfxImageComponentRGBA, 0, false, 3, -2));
  // The probe answers the user's edit with the default reply and fails its render with a
  // message while "fail" is on.
  EXPECT_EQ(l.instance->userSetParam("fail", standin::ParamValue{{1}, ""}, 2.0),
            kOfxStatReplyDefault);
  EXPECT_EQ(l.instance->render(2.0), kOfxStatFailed);
  // Exactly one message is expected, so the edit itself must post none.
  const auto messages = l.host.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, kOfxMessageError);
  // The text travels as an argument to "%s", so a percent sign inside it would not be taken for a
  // format directive.
  EXPECT_EQ(messages[0].format, "%s");
  // The 2 at the end is the time passed to render.
  EXPECT_EQ(messages[0].text, "Probe::render: failing at 2");
  // Switched off again so that the next failed render comes from the abort and not from "fail".
  EXPECT_EQ(l.instance->userSetParam("fail", standin::ParamValue{{0}, ""}), kOfxStatReplyDefault);
  // A value of the wrong shape never reaches the parameter.
  EXPECT_EQ(l.instance->userSetParam("gain", standin::ParamValue{{1, 2}, ""}), kOfxStatErrValue);
  EXPECT_EQ(l.instance->userSetParam("nothing", standin::ParamValue{{1}, ""}), kOfxStatErrUnknown);
  l.host.setAbort(true);
  EXPECT_EQ(l.instance->render(2.0), kOfxStatFailed);
  // At least one poll shows that the render asked the host whether to stop.
  EXPECT_GE(l.host.abortPolls(), 1);
  // An aborted render still has to release each image it fetched.
  EXPECT_EQ(l.host.liveImages(), 0);
  const auto progress = l.host.progress();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().event, "start");
  EXPECT_EQ(progress.front().label, "copy");
  // Progress has to be closed with "end" even though the render was cut short.
  EXPECT_EQ(progress.back().event, "end");
}

TEST(StandInPluginRoad, OverlayInteractsAreDescribedCreatedAndDrawn) {
  // Starts as a failure, so the default reply checked below must have been written by
  // createOverlay.
  OfxStatus status = kOfxStatFailed;
  {
    Loaded l;
    ASSERT_TRUE(l.instance);
    auto overlay = l.instance->createOverlay(&status);
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(status, kOfxStatReplyDefault); // the probe leaves creation to the host
    EXPECT_EQ(overlay->draw(0.0, 0.5), kOfxStatOK);
    // One draw gives one buffer swap, and the pen press below gives one redraw request.
    EXPECT_EQ(l.host.swapBuffers, 1);
    EXPECT_EQ(overlay->penDown(10.0, 20.0), kOfxStatOK);
    EXPECT_EQ(l.host.redraws, 1);
  }
  // One library per process: the first host unloads it before the next loads it.
  Loaded vegas(HostProfile::Vegas());
  // A host without overlay support still loads the plug-in and creates an instance; only
  // createOverlay is refused. The status still holds the default reply from the first host, so the
  // refusal must overwrite it.
  ASSERT_TRUE(vegas.instance);
  EXPECT_EQ(vegas.instance->createOverlay(&status), nullptr);
  EXPECT_EQ(status, kOfxStatErrMissingHostFeature);
}

// Every object carries the standard's names for its kind and no others: a plug-in that
// misspells a name, or uses one on the wrong kind of object, is answered "unknown" as a
// conforming host would answer it.
TEST(StandInPluginRoad, EachObjectKindKnowsItsStandardPropertiesOnly) {
  Loaded l;
  ASSERT_TRUE(l.instance);
  const OfxPropertySuiteV1& props = *standin::PropertySuite();
  const OfxImageEffectSuiteV1& effects = *standin::ImageEffectSuite();
  l.instance->clip("Source")->connect(
      Pattern(4, 2, kOfxBitDepthByte, kOfxImageComponentRGBA, 0, false));
  // This image is fetched by the test itself, so the test must release it, which the last line
  // does.
  OfxPropertySetHandle image = nullptr;
  ASSERT_EQ(effects.clipGetImage(l.instance->clip("Source")->handle(), 0.0, nullptr, &image),
            kOfxStatOK);
  auto overlay = l.instance->createOverlay();
  ASSERT_NE(overlay, nullptr);
  standin::ImageEffect* context = l.plugin->contextDescriptor(kOfxImageEffectContextFilter);
  struct Case {
    const char* kind;
    OfxPropertySetHandle handle;
    const char* standard; // a name the kind carries
    const char* foreign;  // a standard name of another kind
  };
  // Near relatives are paired on purpose: a clip instance knows whether it is connected but a clip
  // descriptor does not, and an integer parameter has a minimum but no digits.
  const Case cases[] = {
      {"host", l.host.properties().handle(), kOfxImageEffectHostPropIsBackground,
       kOfxImageClipPropConnected},
      {"effect descriptor", l.plugin->descriptor()->properties().handle(),
       kOfxImageEffectPluginPropSingleInstance, kOfxImageEffectPropProjectSize},
      {"effect instance", l.instance->properties().handle(), kOfxImageEffectPropProjectSize,
       kOfxParamPropHint},
      {"clip descriptor", context->clip("Source")->properties().handle(), kOfxImageClipPropOptional,
       kOfxImageClipPropConnected},
      {"clip instance", l.instance->clip("Source")->properties().handle(),
       kOfxImageClipPropConnected, kOfxImagePropRowBytes},
      {"image", image, kOfxImagePropRowBytes, kOfxImageClipPropConnected},
      {"choice descriptor", context->params().find("mode")->properties().handle(),
       kOfxParamPropChoiceOption, kOfxParamPropMin},
      {"double instance", l.instance->param("gain")->properties().handle(), kOfxParamPropIncrement,
       kOfxParamPropChoiceOption},
      {"integer instance", l.instance->param("steps")->properties().handle(), kOfxParamPropMin,
       kOfxParamPropDigits},
      {"page descriptor", context->params().find("Main")->properties().handle(),
       kOfxParamPropPageChild, kOfxPluginPropParamPageOrder},
      {"interact", overlay->properties().handle(), kOfxInteractPropPixelScale,
       kOfxImageEffectPropRenderScale},
  };
  for (const Case& c : cases) {
    int dimension = -1;
    EXPECT_EQ(props.propGetDimension(c.handle, c.standard, &dimension), kOfxStatOK) << c.kind;
    // Besides the foreign name, two mistakes are tried: a doubled last letter, and the macro's own
    // name used in place of the string it stands for.
    for (const char* name : {c.foreign, "OfxPropLabell", "kOfxPropLabel"}) {
      char* text = nullptr;
      int number = 0;
      // The name must be unknown to the dimension query and to the string and int calls alike. The
      // int read comes after the int write, so a setter that quietly created the property would
      // show up there.
      EXPECT_EQ(props.propGetDimension(c.handle, name, &dimension), kOfxStatErrUnknown)
          << c.kind << " " << name;
      EXPECT_EQ(props.propGetString(c.handle, name, 0, &text), kOfxStatErrUnknown) << c.kind;
      EXPECT_EQ(props.propSetString(c.handle, name, 0, "x"), kOfxStatErrUnknown) << c.kind;
      EXPECT_EQ(props.propSetInt(c.handle, name, 0, 1), kOfxStatErrUnknown) << c.kind;
      EXPECT_EQ(props.propGetInt(c.handle, name, 0, &number), kOfxStatErrUnknown) << c.kind;
    }
  }
  // A test may still give an object a host-specific name of its own.
  l.instance->properties().declareInt("org.example.HostOnly", {7});
  // Declaring the name is what makes it known. The suite can then replace the 7 with 8, although
  // the name belongs to no standard kind.
  EXPECT_EQ(props.propSetInt(l.instance->properties().handle(), "org.example.HostOnly", 0, 8),
            kOfxStatOK);
  EXPECT_EQ(effects.clipReleaseImage(image), kOfxStatOK);
}

// A conforming host may run a multi-thread call on fewer threads than asked, one included.
TEST(StandInPluginRoad, TheProbeLoadsOnHostsThatLaunchFewerThreads) {
  for (unsigned int launched : {1u, 2u, 3u}) {
    HostProfile profile = HostProfile::Unknown();
    // Set before the host is built, since the profile is handed over on construction. Each turn of
    // the loop destroys its host before the next one loads the same library.
    profile.launchedThreads = launched;
    Loaded l(profile);
    EXPECT_TRUE(l.instance) << launched << " threads";
    // Shows that the probe really made a multi-thread call while loading or creating its instance;
    // without one, the thread count would not have been tested.
    EXPECT_GE(l.host.multiThreadCalls.load(), 1);
  }
}

TEST(StandInPluginRoad, MissingRequiredSuitesFailTheLoad) {
  HostProfile profile = HostProfile::Unknown();
  // Opening the bundle still succeeds without the parameter suite. The refusal comes from the
  // separate load() call, which reports the missing feature and leaves the plug-in not loaded.
  profile.parameterSuite = false;
  Host host(profile);
  auto plugin = host.loadPlugin(VANTREL_PROBE_BUNDLE);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->load(), kOfxStatErrMissingHostFeature);
  EXPECT_FALSE(plugin->loaded());
}

TEST(StandInPluginRoad, RenderToolDescribesABundle) {
  // Standard error is folded into the pipe, so a failing check prints the tool's complaints along
  // with its output.
  const std::string command =
      std::string(VANTREL_RENDER_TOOL) + " " + VANTREL_PROBE_BUNDLE + " --host nuke 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  // A line longer than 255 characters arrives in several pieces, which the loop joins again in the
  // string.
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // pclose waits for the command to finish and returns its wait status, which is 0 only for a
  // normal exit with code 0.
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("identifier  org.vantrel.Probe"), std::string::npos) << out;
  // The bracketed part is the version label that the probe sets on its descriptor.
  EXPECT_NE(out.find("version     1.0 (2.1)"), std::string::npos) << out;
  EXPECT_NE(out.find("param       mode [OfxParamTypeChoice] 1"), std::string::npos) << out;

  FILE* bad = popen((std::string(VANTREL_RENDER_TOOL) + " --host nowhere x 2>&1").c_str(), "r");
  ASSERT_NE(bad, nullptr);
  // Reads to the end and discards the text, so that the tool can finish writing and exit by itself
  // before the pipe is closed.
  while (std::fgets(buffer, sizeof buffer, bad)) {
  }
  // The exit code has to be taken out of the wait status. Asking for exactly 2 also tells a
  // refused host name from a tool that could not be started, for which the shell returns 127.
  EXPECT_EQ(WEXITSTATUS(pclose(bad)), 2);
}

} // namespace
