// The base class across dlopen: dispatch, default answers, describe per host, clip and page
// declaration, identity, region of definition, clip preferences and the render road of the
// test effect through the framework's image helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport/bundles.h"

namespace {

using vtest::Loaded;
using vtest::Pattern;
using standin::Host;
using standin::HostProfile;
using standin::ImageBuffer;
using standin::PropertySet;

// Sends actions straight to the loaded plugin and checks the status that comes back. Of the listed
// actions the dialog alone answers OK; the rest, including a made-up name, answer "default", which
// leaves the matter to the host.
TEST(PluginDispatch, DefaultAnswersUnknownActionsAndEscapingExceptions) {
  Loaded l(VANTREL_COPY_TEST_BUNDLE);
  ASSERT_TRUE(l.ok());
  standin::Instance& i = *l.instance;
  const void* handle = i.handle();
  struct Case {
    const char* action;
    OfxStatus expected;
  };
  const Case cases[] = {
      {"OfxActionNothingLikeThis", kOfxStatReplyDefault},
      {kOfxActionDialog, kOfxStatOK},
      {kOfxActionPurgeCaches, kOfxStatReplyDefault},
      {kOfxActionSyncPrivateData, kOfxStatReplyDefault},
      {kOfxActionBeginInstanceEdit, kOfxStatReplyDefault},
      {kOfxActionEndInstanceEdit, kOfxStatReplyDefault},
      {kOfxActionBeginInstanceChanged, kOfxStatReplyDefault},
      {kOfxActionEndInstanceChanged, kOfxStatReplyDefault},
      {kOfxImageEffectActionGetRegionsOfInterest, kOfxStatReplyDefault},
      {kOfxImageEffectActionGetFramesNeeded, kOfxStatReplyDefault},
      {kOfxImageEffectActionGetTimeDomain, kOfxStatReplyDefault},
      {kOfxImageEffectActionBeginSequenceRender, kOfxStatReplyDefault},
      {kOfxImageEffectActionEndSequenceRender, kOfxStatReplyDefault},
  };
  for (const Case& c : cases) {
    // Both property sets are new and empty for each action, so nothing written by one can
    // influence the next, and the default answers have to work without any arguments declared.
    PropertySet in("in"), out("out");
    EXPECT_EQ(l.plugin->action(c.action, handle, &in, &out), c.expected) << c.action;
  }
  // The host's own frames-needed answer stands.
  PropertySet frames("frames");
  // The plugin answers "default", yet the range for Source is filled in: at time 3 it is the
  // single frame 3 to 3, supplied by the host.
  EXPECT_EQ(i.framesNeeded(3.0, &frames), kOfxStatReplyDefault);
  EXPECT_EQ(frames.doubles("OfxImageClipPropFrameRange_Source"), (std::vector<double>{3, 3}));

  // A render that throws something the library does not know answers "default".
  i.clip("Source")->connect(Pattern(4, 4, kOfxBitDepthByte, kOfxImageComponentRGBA));
  // The value is an index into the effect's "behaviour" choice: 0 copies, 1 throws, 2 reports
  // progress, and 3 and 4 run out of memory in the library's way and the standard one.
  ASSERT_EQ(i.userSetParam("behaviour", standin::ParamValue{{1}, ""}), kOfxStatOK);
  EXPECT_EQ(i.render(0.0), kOfxStatReplyDefault);
  // Images fetched before the exception have to be released while it unwinds, so the host counts
  // none alive.
  EXPECT_EQ(l.host.liveImages(), 0);
  // Memory that could not be had is told and answered as such, whichever library ran out.
  for (const double behaviour : {3, 4}) {
    // Messages pile up in the host, so they are cleared before each run to let the count of
    // exactly one below apply to that run alone.
    l.host.clearMessages();
    ASSERT_EQ(i.userSetParam("behaviour", standin::ParamValue{{behaviour}, ""}), kOfxStatOK);
    EXPECT_EQ(i.render(0.0), kOfxStatErrMemory) << behaviour;
    const auto messages = l.host.messages();
    ASSERT_EQ(messages.size(), 1u) << behaviour;
    EXPECT_EQ(messages[0].text, "QVOfxPlugin::dispatchAction(): Out of memory.");
    EXPECT_EQ(messages[0].type, kOfxMessageError);
    EXPECT_EQ(l.host.liveImages(), 0);
  }
  // After the throwing and failing renders the same instance is set back to copying and has to
  // render normally, which shows that the earlier runs left it usable.
  ASSERT_EQ(i.userSetParam("behaviour", standin::ParamValue{{0}, ""}), kOfxStatOK);
  EXPECT_EQ(i.render(0.0), kOfxStatOK);
}

// The effect writes what it receives into its own "lastChange" parameter, which lets the test read
// the arguments back from outside the loaded library.
TEST(PluginDispatch, InstanceChangedReachesTheEffect) {
  Loaded l(VANTREL_COPY_TEST_BUNDLE);
  ASSERT_TRUE(l.ok());
  // Creation reaches the effect as the initialising call, which leaves no record.
  EXPECT_EQ(l.instance->param("lastChange")->staticValue().text, "");
  // The effect's answer is 0; the base turns it into OK. Reason, type, name and time arrive as
  // the host sent them.
  EXPECT_EQ(l.instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeParameter, "behaviour", 2.5),
            kOfxStatOK);
  // The record joins reason, type, name and time with bars. The second call uses another reason, a
  // clip and a negative time, so a value left over from the first call would show.
  EXPECT_EQ(l.instance->param("lastChange")->staticValue().text,
            std::string(kOfxChangeUserEdited) + "|" + kOfxTypeParameter + "|behaviour|2.5");
  EXPECT_EQ(l.instance->instanceChanged(kOfxChangePluginEdited, kOfxTypeClip, "Source", -1.0),
            kOfxStatOK);
  EXPECT_EQ(l.instance->param("lastChange")->staticValue().text,
            std::string(kOfxChangePluginEdited) + "|" + kOfxTypeClip + "|Source|-1");
  // The processor count the effect wrote at creation survives.
  EXPECT_GT(l.instance->param("processors")->staticValue().numbers.at(0), 0);
}

// The rule is x2/4 - x1/4 in integer division, with 8 as the limit. A window from 0 to 31 gives 7
// - 0 = 7 and passes the input through; 0 to 32 gives 8 and renders. The height plays no part in
// these cases.
TEST(PluginIsIdentity, OnlyNarrowRenderWindowsPassTheFirstInputThrough) {
  // The quarters of the window's edges truncate toward zero; a difference of 8 or more renders.
  struct Case {
    OfxRectI window;
    bool identity;
  };
  // The rows with negative edges fix the rounding. For -3 to 28 the quarters are 0 and 7, so the
  // difference is 7; rounding down would make the first -1 and the difference 8. For -4 to 28 they
  // are -1 and 7, which renders.
  const Case cases[] = {
      {{0, 0, 31, 10}, true},      {{0, 0, 32, 10}, false},  {{-3, 0, 28, 10}, true},
      {{-4, 0, 28, 10}, false},    {{100, 0, 131, 1}, true}, {{100, 0, 132, 1}, false},
      {{0, 0, 1920, 1080}, false},
  };
  Loaded l(VANTREL_COPY_TEST_BUNDLE);
  ASSERT_TRUE(l.ok());
  for (const Case& c : cases) {
    // The starting values are ones the plugin would not give, so a clip name or time that was not
    // written fails the checks below.
    std::string clip = "unset";
    double time = -1.0;
    const OfxStatus status = l.instance->isIdentity(7.25, c.window, &clip, &time);
    EXPECT_EQ(status, c.identity ? kOfxStatOK : kOfxStatReplyDefault)
        << c.window.x1 << ".." << c.window.x2;
    if (c.identity) {
      EXPECT_EQ(clip, "Source");
      EXPECT_EQ(time, 7.25);
    }
  }
  // Without a render window the effect renders.
  PropertySet in("in"), out("out");
  // Time is declared but the render window is not, so the action has to answer "default" from a
  // missing property instead of treating the window as empty and therefore narrow.
  in.declareDouble(kOfxPropTime, {1.0});
  EXPECT_EQ(l.plugin->action(kOfxImageEffectActionIsIdentity, l.instance->handle(), &in, &out),
            kOfxStatReplyDefault);
}

// The generator context has no input clip to name, so even a window 8 wide, whose quarters differ
// by just 2, has to be rendered.
TEST(PluginIsIdentity, NoInputClipMeansNoIdentity) {
  Loaded l(VANTREL_COPY_TEST_BUNDLE, HostProfile::Unknown(), kOfxImageEffectContextGenerator);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l.instance->isIdentity(0.0, {0, 0, 8, 8}, nullptr, nullptr), kOfxStatReplyDefault);
}

// Runs load and describe for a range of hosts and checks what was published on the descriptor. The
// three flags follow the stages of describe, so a row shows how far it got as well as the status
// it returned.
TEST(PluginDescribe, WhatEachHostIsTold) {
  struct Case {
    const char* what;
    HostProfile profile;
    OfxStatus status;
    bool labelled;         // label and grouping published
    bool listed;           // depths and contexts published
    bool versioned;        // "OfxPropVersion" and its label published
    const char* threading; // "OfxImageEffectPluginRenderThreadSafety"
  };
  // An ordinary host that differs in its API version alone. An empty list stands for a host that
  // reports none, and it is treated like 1.1: described fully, but without version properties.
  auto api = [](std::vector<int> version) {
    HostProfile p = HostProfile::Named("org.example.Host", {3, 0});
    p.apiVersion = std::move(version);
    return p;
  };
  // The Resolve profile with a chosen host version, used to test both sides of the step between
  // 15.1.0 and 15.1.1.
  auto resolve = [](std::vector<int> version) {
    HostProfile p = HostProfile::Resolve();
    p.version = std::move(version);
    return p;
  };
  // Refusing the version label makes describe fail partway. Label and grouping are already written
  // by then, while depths and contexts are not, so the version properties lie between those two
  // stages.
  HostProfile refusing = api({1, 4});
  refusing.refusedEffectProperties[kOfxPropVersionLabel] = kOfxStatErrValue;
  // Resolve 15.1.0 answers OK although nothing but the threading value is expected from it, so
  // success does not imply a full description. The version numbers begin with API 1.2, which is
  // why 1.1 and 1.2 both have a row.
  const Case cases[] = {
      {"api 1.4", api({1, 4}), kOfxStatOK, true, true, true, kOfxImageEffectRenderInstanceSafe},
      {"api 1.2", api({1, 2}), kOfxStatOK, true, true, true, kOfxImageEffectRenderInstanceSafe},
      {"api 1.1", api({1, 1}), kOfxStatOK, true, true, false, kOfxImageEffectRenderInstanceSafe},
      {"no api version", api({}), kOfxStatOK, true, true, false, kOfxImageEffectRenderInstanceSafe},
      {"resolve 18", HostProfile::Resolve(), kOfxStatOK, true, true, false,
       kOfxImageEffectRenderInstanceSafe},
      {"resolve 15.1.1", resolve({15, 1, 1}), kOfxStatOK, true, true, false,
       kOfxImageEffectRenderInstanceSafe},
      {"resolve 15.1.0", resolve({15, 1, 0}), kOfxStatOK, false, false, false,
       kOfxImageEffectRenderInstanceSafe},
      {"vegas", HostProfile::Vegas(), kOfxStatOK, true, true, true, kOfxImageEffectRenderUnsafe},
      {"refused version", refusing, kOfxStatFailed, true, false, false,
       kOfxImageEffectRenderInstanceSafe},
  };
  for (const Case& c : cases) {
    // Each case loads the bundle into a new host, so the description is made afresh for that
    // profile and not carried over from the row before.
    Host host(c.profile);
    auto plugin = host.loadPlugin(VANTREL_COPY_TEST_BUNDLE);
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(plugin->load(), kOfxStatOK) << c.what;
    EXPECT_EQ(plugin->describe(), c.status) << c.what;
    PropertySet& d = plugin->descriptor()->properties();
    EXPECT_EQ(d.stringValue(kOfxPropLabel), c.labelled ? "Copy Test" : "") << c.what;
    EXPECT_EQ(d.stringValue(kOfxImageEffectPluginPropGrouping), c.labelled ? "Vantrel/Tests" : "")
        << c.what;
    const std::vector<std::string> depths = {kOfxBitDepthByte, kOfxBitDepthShort,
                                             kOfxBitDepthFloat};
    EXPECT_EQ(d.strings(kOfxImageEffectPropSupportedPixelDepths),
              c.listed ? depths : std::vector<std::string>())
        << c.what;
    EXPECT_EQ(d.strings(kOfxImageEffectPropSupportedContexts).size(), c.listed ? 2u : 0u) << c.what;
    EXPECT_EQ(d.stringValue(kOfxPropVersionLabel), c.versioned ? "2.1" : "") << c.what;
    // A host's untouched value is a single 0, which differs from a written version in length as
    // well as in content.
    EXPECT_EQ(d.ints(kOfxPropVersion),
              c.versioned ? std::vector<int>({2, 1, 0}) : std::vector<int>(1, 0))
        << c.what;
    EXPECT_EQ(d.stringValue(kOfxImageEffectPluginRenderThreadSafety), c.threading) << c.what;
    // These properties are checked just where describe ran to its end, because the cases that stop
    // early do not publish the lists either.
    if (c.listed) {
      EXPECT_EQ(d.intValue(kOfxImageEffectPropSupportsMultiResolution), 1);
      EXPECT_EQ(d.intValue(kOfxImageEffectPropSupportsTiles), 0);
      EXPECT_EQ(d.intValue(kOfxImageEffectPluginPropFieldRenderTwiceAlways), 0);
      EXPECT_EQ(d.intValue(kOfxImageEffectPluginPropHostFrameThreading), 0);
      EXPECT_EQ(d.intValue(kOfxImageEffectPropTemporalClipAccess), 0);
    }
    EXPECT_EQ(plugin->unload(), kOfxStatOK);
  }
}

// Describes the filter context for each host and looks at the clips, the options of the test
// choice and the pages that were created.
TEST(PluginDescribe, ClipsParametersAndPagesInContext) {
  struct Case {
    HostProfile profile;
    std::vector<std::string> pages;
  };
  // A host with page columns gets "Main" led by a column skip; one without columns a second
  // page; Fusion and hosts without pages get none.
  HostProfile noColumns = HostProfile::Named("org.example.Rows", {1, 0});
  // With no columns to break into, the layout goes to a new page where it would otherwise have
  // skipped a column, which gives "Main 2".
  noColumns.pageColumns = 0;
  const Case cases[] = {
      {HostProfile::Unknown(), {"Main"}},
      {noColumns, {"Main", "Main 2"}},
      {HostProfile::Fusion(), {}},
      {HostProfile::Nuke(), {}},
  };
  for (const Case& c : cases) {
    Loaded l(VANTREL_COPY_TEST_BUNDLE, c.profile);
    ASSERT_TRUE(l.ok());
    standin::ImageEffect* d = l.plugin->contextDescriptor(kOfxImageEffectContextFilter);
    ASSERT_EQ(d->clips().size(), 2u);
    PropertySet& source = d->clip("Source")->properties();
    EXPECT_EQ(source.intValue(kOfxImageClipPropOptional), 0);
    EXPECT_EQ(source.intValue(kOfxImageEffectPropTemporalClipAccess), 0);
    EXPECT_EQ(source.stringValue(kOfxImageClipPropFieldExtraction), kOfxImageFieldBoth);
    EXPECT_EQ(source.strings(kOfxImageEffectPropSupportedComponents),
              (std::vector<std::string>{kOfxImageComponentRGBA, kOfxImageComponentAlpha}));
    PropertySet& output = d->clip("Output")->properties();
    EXPECT_EQ(output.intValue(kOfxImageClipPropOptional), 0);
    EXPECT_EQ(output.strings(kOfxImageEffectPropSupportedComponents).size(), 2u);
    ASSERT_NE(d->params().find("behaviour"), nullptr);
    // The order is part of the contract with the render tests, which select a behaviour by its
    // index, so a new option belongs at the end.
    EXPECT_EQ(d->params().find("behaviour")->properties().strings(kOfxParamPropChoiceOption),
              (std::vector<std::string>{"Copy", "Throw", "Report progress", "Library out of memory",
                                        "Standard out of memory"}));
    std::vector<std::string> pages;
    for (const auto& p : d->params().params()) {
      if (p->type().kind == standin::ParamKind::kPage) pages.push_back(p->name());
    }
    EXPECT_EQ(pages, c.pages) << c.profile.name;
    if (c.pages.size() == 1) {
      // The skip is the first child on the page because the break is made before any parameter has
      // been placed.
      EXPECT_EQ(d->params().find("Main")->properties().stringValue(kOfxParamPropPageChild),
                kOfxParamPageSkipColumn);
    }
    if (c.pages.size() == 2) {
      // The layout writes the page order on the second page's own properties, which a page
      // does not carry: a conforming host refuses the write and the layout goes on.
      EXPECT_FALSE(d->params().find("Main 2")->properties().has(kOfxPluginPropParamPageOrder));
      EXPECT_TRUE(d->params().properties().strings(kOfxPluginPropParamPageOrder).empty());
    }
  }
}

// Checks which clips are declared for each context, and in what order. Inputs come before "Output"
// in each row, and none of the clips is optional.
TEST(PluginDescribe, InputClipsOfEachContext) {
  struct Case {
    const char* context;
    std::vector<std::string> clips; // in the order declared
  };
  const Case cases[] = {
      {kOfxImageEffectContextFilter, {"Source", "Output"}},
      {kOfxImageEffectContextRetimer, {"Source", "Output"}},
      {kOfxImageEffectContextTransition, {"SourceFrom", "SourceTo", "Output"}},
      {kOfxImageEffectContextPaint, {"Source", "Brush", "Output"}},
      {kOfxImageEffectContextGenerator, {"Output"}},
      // The test effect declares its own Source in the general context.
      {kOfxImageEffectContextGeneral, {"Source", "Output"}},
  };
  Host host;
  auto plugin = host.loadPlugin(VANTREL_COPY_TEST_BUNDLE);
  ASSERT_NE(plugin, nullptr);
  ASSERT_EQ(plugin->load(), kOfxStatOK);
  ASSERT_EQ(plugin->describe(), kOfxStatOK);
  for (const Case& c : cases) {
    // One loaded plugin describes all the contexts in turn. Each has its own descriptor, fetched
    // by context name, so the clips of one do not add to the next.
    ASSERT_EQ(plugin->describeInContext(c.context), kOfxStatOK) << c.context;
    std::vector<std::string> clips;
    for (const auto& clip : plugin->contextDescriptor(c.context)->clips()) {
      clips.push_back(clip->name());
      EXPECT_EQ(clip->properties().intValue(kOfxImageClipPropOptional), 0) << clip->name();
    }
    EXPECT_EQ(clips, c.clips) << c.context;
  }
  EXPECT_EQ(plugin->unload(), kOfxStatOK);
}

TEST(PluginRegion, FirstInputRegionAtTheTimeSnappedToHalfAFrame) {
  Loaded l(VANTREL_COPY_TEST_BUNDLE);
  ASSERT_TRUE(l.ok());
  // Images only at 2.0 and 2.5: a time of 2.7 finds the half frame, 2.2 the whole one.
  l.instance->clip("Source")->connectFrames(
      {{2.0, Pattern(6, 4, kOfxBitDepthByte, kOfxImageComponentRGBA, 0, false, 0, 0)},
       {2.5, Pattern(8, 5, kOfxBitDepthByte, kOfxImageComponentRGBA, 0, false, -3, 2)}});
  OfxRectD rod{};
  EXPECT_EQ(l.instance->regionOfDefinition(2.7, &rod), kOfxStatOK);
  // The 8x5 image starts at -3, 2, so its region ends at -3 + 8 = 5 and 2 + 5 = 7. The offset
  // shows that the position is carried over and not just the size.
  EXPECT_EQ(std::vector<double>({rod.x1, rod.y1, rod.x2, rod.y2}),
            (std::vector<double>{-3, 2, 5, 7}));
  EXPECT_EQ(l.instance->regionOfDefinition(2.2, &rod), kOfxStatOK);
  EXPECT_EQ(std::vector<double>({rod.x1, rod.y1, rod.x2, rod.y2}),
            (std::vector<double>{0, 0, 6, 4}));
}

TEST(PluginClipPreferences, DiscreteSamplesOnly) {
  Loaded l(VANTREL_COPY_TEST_BUNDLE);
  ASSERT_TRUE(l.ok());
  PropertySet out("out");
  // The property starts at 1, so the 0 read afterwards has to have been written by the plugin. The
  // in arguments are null, which this action has to accept.
  out.declareInt(kOfxImageClipPropContinuousSamples, {1});
  EXPECT_EQ(l.plugin->action(kOfxImageEffectActionGetClipPreferences, l.instance->handle(), nullptr,
                             &out),
            kOfxStatOK);
  EXPECT_EQ(out.intValue(kOfxImageClipPropContinuousSamples), 0);
}

// Checks both ends of destruction: the data of a real instance is given back, and a handle that is
// no instance gives an error and a message.
TEST(PluginDestroy, InstanceDataGoesAndAnUnknownInstanceIsReported) {
  Loaded l(VANTREL_COPY_TEST_BUNDLE);
  ASSERT_TRUE(l.ok());
  // The host counts the memory blocks it has handed out. Destroying the instance has to lower the
  // count by exactly one, the block behind its instance data.
  const int64_t withInstance = l.host.memory().liveBlocks;
  ASSERT_NE(l.instance->properties().pointerValue(kOfxPropInstanceData), nullptr);
  EXPECT_EQ(l.instance->destroy(), kOfxStatOK);
  EXPECT_EQ(l.host.memory().liveBlocks, withInstance - 1);

  // A handle the host does not know: the property set cannot be had.
  int notAnEffect = 0;
  // The address of a local integer serves as a handle that the host did not issue, so the request
  // for its properties is refused and the action has to stop there.
  EXPECT_EQ(l.plugin->action(kOfxActionDestroyInstance, &notAnEffect, nullptr, nullptr),
            kOfxStatFailed);
  const auto messages = l.host.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, kOfxMessageError);
  EXPECT_EQ(messages[0].text,
            "QVOfxPlugin::actionDestroyInstance: Failed to get effect property set.");
}

TEST(PluginRender, CopiesEveryLayoutExactlyAndReleasesItsImages) {
  Loaded l(VANTREL_COPY_TEST_BUNDLE);
  vtest::ExpectCopiesEveryHostLayout(l);
}

// The effect renders in every context it advertises.
TEST(PluginRender, EveryAdvertisedContextRenders) {
  // These are the two contexts that describe publishes. A context added there belongs in this list
  // too, since nothing here reads the published list.
  for (const char* context : {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral}) {
    Loaded l(VANTREL_COPY_TEST_BUNDLE, HostProfile::Unknown(), context);
    ASSERT_TRUE(l.ok()) << context;
    auto source = Pattern(6, 4, kOfxBitDepthShort, kOfxImageComponentRGBA);
    auto output = ImageBuffer::Create(6, 4, kOfxBitDepthShort, kOfxImageComponentRGBA);
    ASSERT_NE(l.instance->clip("Source"), nullptr) << context;
    l.instance->clip("Source")->connect(source);
    l.instance->setOutput(output);
    ASSERT_EQ(l.instance->render(0.0), kOfxStatOK) << context;
    // Source and output are made with the same size, depth and components, so their storage can be
    // compared byte for byte.
    EXPECT_EQ(output->storage, source->storage) << context;
    EXPECT_TRUE(l.host.messages().empty()) << context;
  }
}

// An empty render window renders nothing and succeeds; no image is fetched for it.
TEST(PluginRender, EmptyRenderWindowsSucceedWithNothingToDo) {
  Loaded l(VANTREL_COPY_TEST_BUNDLE);
  ASSERT_TRUE(l.ok());
  l.instance->clip("Source")->connect(Pattern(5, 3, kOfxBitDepthByte, kOfxImageComponentRGBA));
  // The windows have no width, no height, and neither. The second starts away from the origin, at
  // 1, 2, so emptiness has to be judged from the differences and not from zero edges.
  for (const OfxRectI window : {OfxRectI{0, 0, 0, 3}, OfxRectI{1, 2, 5, 2}, OfxRectI{0, 0, 0, 0}}) {
    l.instance->setOutput(nullptr);
    EXPECT_EQ(l.instance->render(0.0, &window), kOfxStatOK)
        << window.x1 << "," << window.y1 << "," << window.x2 << "," << window.y2;
  }
  // The counter covers all three renders, so a single image fetched for any of them would fail
  // here.
  EXPECT_EQ(l.host.imagesFetched(), 0);
  EXPECT_TRUE(l.host.messages().empty());
}

// Takes one instance through a size mismatch, a missing source, an abort and a normal render, and
// counts the live images once at the end.
TEST(PluginRender, FailuresReleaseEveryImage) {
  Loaded l(VANTREL_COPY_TEST_BUNDLE);
  ASSERT_TRUE(l.ok());
  standin::Instance& i = *l.instance;
  // Source and output of different sizes: reported, nothing leaks.
  i.clip("Source")->connect(Pattern(5, 3, kOfxBitDepthByte, kOfxImageComponentRGBA));
  i.setOutput(ImageBuffer::Create(4, 3, kOfxBitDepthByte, kOfxImageComponentRGBA));
  EXPECT_EQ(i.render(0.0), kOfxStatFailed);
  // The count is asserted before the first message is read, since indexing an empty list would be
  // undefined.
  ASSERT_EQ(l.host.messages().size(), 1u);
  EXPECT_EQ(l.host.messages()[0].text, "CopyTest::render: Source is 5x3, Output 4x3.");
  // No source image at that time.
  i.setOutput(nullptr);
  // The source has an image at time 1.0 alone, so the render at 2.0 finds none and has to fail.
  i.clip("Source")->connectFrames({{1.0, Pattern(4, 4, kOfxBitDepthByte, kOfxImageComponentRGBA)}});
  i.setOutput(ImageBuffer::Create(4, 4, kOfxBitDepthByte, kOfxImageComponentRGBA));
  EXPECT_EQ(i.render(2.0), kOfxStatFailed);
  // A host abort stops the render at its progress report; an abort is not a failure.
  i.clip("Source")->connect(Pattern(4, 4, kOfxBitDepthByte, kOfxImageComponentRGBA));
  // Behaviour 2 reports progress during the render, which is where the effect learns that the host
  // wants to stop.
  ASSERT_EQ(i.userSetParam("behaviour", standin::ParamValue{{2}, ""}), kOfxStatOK);
  auto untouched = ImageBuffer::Create(4, 4, kOfxBitDepthByte, kOfxImageComponentRGBA);
  i.setOutput(untouched);
  l.host.setAbort(true);
  EXPECT_EQ(i.render(0.0), kOfxStatOK);
  EXPECT_GE(l.host.abortPolls(), 1);
  // The output still holds the zeros it was created with, so the abort took effect before any
  // pixel was written, even though the status is OK.
  EXPECT_EQ(untouched->storage, std::vector<uint8_t>(untouched->storage.size(), 0));
  l.host.setAbort(false);
  // With the abort lifted, the same output is filled by the next render. This shows that the zeros
  // above came from the abort and not from a source of zeros.
  EXPECT_EQ(i.render(0.0), kOfxStatOK);
  EXPECT_NE(untouched->storage, std::vector<uint8_t>(untouched->storage.size(), 0));
  // Counted after every outcome in this test, so an image held on to by any of the failed or
  // aborted renders would still show here.
  EXPECT_EQ(l.host.liveImages(), 0);
}

} // namespace
