// The library's front door across dlopen: the plug-in record, the load and unload protocol, the
// factory's failures, and what the manager sets up in the image library at load.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "testsupport/bundles.h"

namespace {

using vtest::FreshBundle;
using vtest::Loaded;
using standin::Host;
using standin::HostProfile;

int64_t Requests(const Host& host, const std::string& suite) {
  const auto r = host.suiteRequests();
  return std::count(r.begin(), r.end(), suite);
}

TEST(PluginRecord, OneEffectWithItsIdentityAndNoSecondPlugin) {
  FreshBundle fresh(VANTREL_COPY_TEST_BUNDLE);
  const std::string binary = fresh.path() + "/Contents/Linux-x86-64/CopyTest.ofx";
  void* library = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto count =
      reinterpret_cast<OfxGetNumberOfPluginsFunction>(dlsym(library, kOfxGetNumberOfPluginsSymbol));
  auto get = reinterpret_cast<OfxGetPluginFunction>(dlsym(library, kOfxGetPluginSymbol));
  ASSERT_TRUE(count && get);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(get(1), nullptr);
  EXPECT_EQ(get(-1), nullptr);
  OfxPlugin* record = get(0);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->pluginApi, "OfxImageEffectPluginAPI");
  EXPECT_EQ(record->apiVersion, 1);
  EXPECT_STREQ(record->pluginIdentifier, "org.vantrel.CopyTest");
  EXPECT_EQ(record->pluginVersionMajor, 2u);
  EXPECT_EQ(record->pluginVersionMinor, 20100u);
  EXPECT_EQ(get(0), record);
  // Before the host is known nothing loads, and no action reaches an effect.
  EXPECT_EQ(record->mainEntry(kOfxActionLoad, nullptr, nullptr, nullptr), kOfxStatErrUnknown);
  EXPECT_EQ(record->mainEntry(kOfxActionDescribe, nullptr, nullptr, nullptr), kOfxStatErrUnknown);
  dlclose(library);
}

TEST(PluginLifecycle, LoadUnloadLoadAndTheRefusals) {
  Host host;
  auto plugin = host.loadPlugin(VANTREL_COPY_TEST_BUNDLE);
  ASSERT_NE(plugin, nullptr);
  // An action before the load finds no plug-in object.
  EXPECT_EQ(plugin->action(kOfxActionDescribe, nullptr, nullptr, nullptr), kOfxStatErrUnknown);
  EXPECT_EQ(plugin->action(kOfxActionUnload, nullptr, nullptr, nullptr), kOfxStatErrUnknown);
  ASSERT_EQ(plugin->load(), kOfxStatOK);
  EXPECT_EQ(Requests(host, "OfxImageEffectSuite/1"), 1);
  // A second load without an unload between.
  EXPECT_EQ(plugin->action(kOfxActionLoad, nullptr, nullptr, nullptr), kOfxStatErrUnknown);
  EXPECT_EQ(plugin->describe(), kOfxStatOK);
  ASSERT_EQ(plugin->unload(), kOfxStatOK);
  EXPECT_EQ(plugin->action(kOfxActionDescribe, nullptr, nullptr, nullptr), kOfxStatErrUnknown);
  // The next load builds everything again.
  ASSERT_EQ(plugin->load(), kOfxStatOK);
  EXPECT_EQ(Requests(host, "OfxImageEffectSuite/1"), 2);
  EXPECT_EQ(plugin->describe(), kOfxStatOK);
  EXPECT_EQ(plugin->unload(), kOfxStatOK);
}

TEST(PluginLifecycle, AFailedUnloadActionKeepsThePlugin) {
  Host host(HostProfile::Named("org.vantrel.test.FailUnloadOnce"));
  auto plugin = host.loadPlugin(VANTREL_COPY_TEST_BUNDLE);
  ASSERT_NE(plugin, nullptr);
  ASSERT_EQ(plugin->load(), kOfxStatOK);
  EXPECT_EQ(plugin->unload(), kOfxStatFailed);
  EXPECT_EQ(plugin->describe(), kOfxStatOK);
  EXPECT_EQ(plugin->unload(), kOfxStatOK);
  EXPECT_EQ(host.memory().liveBlocks, 0);
}

TEST(PluginLifecycle, AFailingInitializeLeavesNothingBehind) {
  struct Case {
    const char* host;
    OfxStatus expected;
  };
  // Out of memory stays what it is; every other failure is a plain one, a reply status too.
  const Case cases[] = {
      {"org.vantrel.test.FailInitialize8", kOfxStatErrMemory},
      {"org.vantrel.test.FailInitialize1", kOfxStatFailed},
      {"org.vantrel.test.FailInitialize9", kOfxStatFailed},
      {"org.vantrel.test.FailInitialize14", kOfxStatFailed},
  };
  for (const Case& c : cases) {
    Host host(HostProfile::Named(c.host));
    auto plugin = host.loadPlugin(VANTREL_COPY_TEST_BUNDLE);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->load(), c.expected) << c.host;
    EXPECT_EQ(plugin->action(kOfxActionDescribe, nullptr, nullptr, nullptr), kOfxStatErrUnknown);
    // The host state went with the object, so the host's memory is back.
    EXPECT_EQ(host.memory().liveBlocks, 0) << c.host;
  }
  // A later host loads the same library normally.
  Loaded l(VANTREL_COPY_TEST_BUNDLE);
  EXPECT_TRUE(l.ok());
}

TEST(PluginLifecycle, MissingMemorySuiteFailsTheFirstLoadOnly) {
  FreshBundle fresh(VANTREL_COPY_TEST_BUNDLE);
  HostProfile profile = HostProfile::Unknown();
  profile.memorySuite = false;
  Host host(profile);
  auto plugin = host.loadPlugin(fresh.path());
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->load(), kOfxStatErrMissingHostFeature);
  // The memory handler does not ask again: the library keeps the process heap.
  EXPECT_EQ(plugin->load(), kOfxStatOK);
  EXPECT_EQ(plugin->unload(), kOfxStatOK);
}

TEST(PluginLifecycle, HostMemoryBecomesTheAllocatorExceptInResolve) {
  struct Case {
    HostProfile profile;
    bool hooked;
  };
  const Case cases[] = {{HostProfile::Unknown(), true},
                        {HostProfile::Nuke(), true},
                        {HostProfile::Resolve(), false},
                        {HostProfile::Named("DaVinciResolveLite", {17, 0}), false}};
  for (const Case& c : cases) {
    FreshBundle fresh(VANTREL_COPY_TEST_BUNDLE);
    Loaded l(fresh.path(), c.profile);
    ASSERT_TRUE(l.ok());
    l.instance->clip("Source")->connect(
        vtest::Pattern(8, 4, kOfxBitDepthByte, kOfxImageComponentRGBA));
    EXPECT_EQ(l.instance->render(0.0), kOfxStatOK);
    const standin::MemoryCounts used = l.host.memory();
    EXPECT_EQ(used.allocations > 0, c.hooked) << c.profile.name;
    l.instance.reset();
    EXPECT_EQ(l.plugin->unload(), kOfxStatOK);
    // Everything the library took from the host went back at unload.
    EXPECT_EQ(l.host.memory().liveBlocks, 0) << c.profile.name;
  }
}

TEST(PluginLifecycle, NukeProcessorCountReachesTheImageLibrary) {
  FreshBundle fresh(VANTREL_COPY_TEST_BUNDLE);
  HostProfile nuke = HostProfile::Nuke();
  nuke.cpuCount = 3;
  Loaded l(fresh.path(), nuke);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l.instance->param("processors")->staticValue().numbers, (std::vector<double>{3}));
}

// A host may launch fewer threads than the plug-in asks for: every row is still written.
TEST(PluginLifecycle, NukeLaunchingFewerThreadsStillRendersEveryRow) {
  for (unsigned int launched : {1u, 2u}) {
    FreshBundle fresh(VANTREL_COPY_TEST_BUNDLE);
    HostProfile nuke = HostProfile::Nuke();
    nuke.cpuCount = 3;
    nuke.launchedThreads = launched;
    Loaded l(fresh.path(), nuke);
    ASSERT_TRUE(l.ok());
    // 96 rows on 3 processors: three chunks of 32 rows.
    auto source = vtest::Pattern(16, 96, kOfxBitDepthByte, kOfxImageComponentRGBA);
    auto output = standin::ImageBuffer::Create(16, 96, kOfxBitDepthByte, kOfxImageComponentRGBA);
    l.instance->clip("Source")->connect(source);
    l.instance->setOutput(output);
    ASSERT_EQ(l.instance->render(0.0), kOfxStatOK);
    EXPECT_GE(l.host.multiThreadCalls.load(), 1) << launched;
    for (int y = 0; y < 96; ++y) {
      ASSERT_EQ(std::memcmp(output->pixel(0, y), source->pixel(0, y), 16 * 4), 0)
          << launched << " threads, row " << y;
    }
  }
}

} // namespace
