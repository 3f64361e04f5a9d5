#include <gtest/gtest.h>

#include "host/Params.h"

namespace {

using standin::Param;
using standin::ParamSet;
using standin::ParamValue;

const OfxParameterSuiteV1& P() { return *standin::ParameterSuite(); }
const OfxPropertySuiteV1& S() { return *standin::PropertySuite(); }

// A descriptor with one parameter of each kind the tests need, and the instance made from it.
struct Fixture {
  // The flag separates the two roles: a set built with true accepts paramDefine, and one built
  // with false answers it with kOfxStatErrBadHandle.
  ParamSet descriptor{true};
  ParamSet instance{false};
  Fixture() {
    // One handle serves every definition. Each paramDefine points it at the new parameter's
    // properties, so a default must be set before the next define call.
    OfxPropertySetHandle props = nullptr;
    P().paramDefine(descriptor.handle(), kOfxParamTypeDouble, "gain", &props);
    S().propSetDouble(props, kOfxParamPropDefault, 0, 1.5);
    P().paramDefine(descriptor.handle(), kOfxParamTypeChoice, "mode", &props);
    S().propSetInt(props, kOfxParamPropDefault, 0, 2);
    P().paramDefine(descriptor.handle(), kOfxParamTypeInteger, "steps", &props);
    P().paramDefine(descriptor.handle(), kOfxParamTypeRGB, "colour", &props);
    P().paramDefine(descriptor.handle(), kOfxParamTypeString, "note", &props);
    S().propSetString(props, kOfxParamPropDefault, 0, "hello");
    P().paramDefine(descriptor.handle(), kOfxParamTypePushButton, "go", &props);
    // Runs after the defaults are set, because the instance's starting values come from them.
    instance.instantiateFrom(descriptor);
  }
  // Drops the lookup's status, so a test about a failed lookup calls paramGetHandle itself, as
  // DefinitionErrors does for "missing".
  OfxParamHandle handle(const char* name) {
    OfxParamHandle h = nullptr;
    P().paramGetHandle(instance.handle(), name, &h, nullptr);
    return h;
  }
};

TEST(StandInParams, DefinitionErrors) {
  Fixture f;
  OfxPropertySetHandle props = nullptr;
  EXPECT_EQ(P().paramDefine(f.descriptor.handle(), kOfxParamTypeDouble, "gain", &props),
            kOfxStatErrExists);
  EXPECT_EQ(P().paramDefine(f.descriptor.handle(), "OfxParamTypeNothing", "x", &props),
            kOfxStatErrUnknown);
  EXPECT_EQ(P().paramDefine(f.instance.handle(), kOfxParamTypeDouble, "late", &props),
            kOfxStatErrBadHandle);
  OfxParamHandle h = nullptr;
  EXPECT_EQ(P().paramGetHandle(f.instance.handle(), "missing", &h, nullptr), kOfxStatErrUnknown);
  // Descriptors carry no values, and neither do push buttons.
  OfxParamHandle described = nullptr;
  P().paramGetHandle(f.descriptor.handle(), "gain", &described, nullptr);
  double d = 0.0;
  EXPECT_EQ(P().paramGetValue(described, &d), kOfxStatErrBadHandle);
  int i = 0;
  EXPECT_EQ(P().paramGetValue(f.handle("go"), &i), kOfxStatErrBadHandle);
}

TEST(StandInParams, InstancesStartAtTheirDefaults) {
  Fixture f;
  double gain = 0.0;
  int mode = 0;
  char* note = nullptr;
  // No default was set for "colour", so its channels are expected at 0. Starting from 9 means
  // outputs left unwritten would add up to 27.
  double rgb[3] = {9, 9, 9};
  ASSERT_EQ(P().paramGetValue(f.handle("gain"), &gain), kOfxStatOK);
  ASSERT_EQ(P().paramGetValue(f.handle("mode"), &mode), kOfxStatOK);
  ASSERT_EQ(P().paramGetValue(f.handle("note"), &note), kOfxStatOK);
  ASSERT_EQ(P().paramGetValue(f.handle("colour"), &rgb[0], &rgb[1], &rgb[2]), kOfxStatOK);
  EXPECT_EQ(gain, 1.5);
  EXPECT_EQ(mode, 2);
  EXPECT_STREQ(note, "hello");
  EXPECT_EQ(rgb[0] + rgb[1] + rgb[2], 0.0);
}

TEST(StandInParams, KeyframesInterpolateOrStepByType) {
  Fixture f;
  // The value is a variadic argument and is not converted: a double parameter needs 1.0, while a
  // choice or integer needs a plain 0.
  ASSERT_EQ(P().paramSetValueAtTime(f.handle("gain"), 0.0, 1.0), kOfxStatOK);
  ASSERT_EQ(P().paramSetValueAtTime(f.handle("gain"), 10.0, 3.0), kOfxStatOK);
  ASSERT_EQ(P().paramSetValueAtTime(f.handle("mode"), 0.0, 0), kOfxStatOK);
  ASSERT_EQ(P().paramSetValueAtTime(f.handle("mode"), 10.0, 4), kOfxStatOK);
  ASSERT_EQ(P().paramSetValueAtTime(f.handle("steps"), 0.0, 0), kOfxStatOK);
  ASSERT_EQ(P().paramSetValueAtTime(f.handle("steps"), 10.0, 5), kOfxStatOK);
  struct Case {
    double time;
    double gain;
    int mode;
    int steps;
  };
  // At 2.5 the integer lies at 5 * 0.25 = 1.25 and reads 1; at 5.0 it lies at 2.5 and rounds up to
  // 3; at 9.9 it lies at 4.95 and reads 5. The choice holds 0 until its key at 10.
  const Case cases[] = {
      {-5.0, 1.0, 0, 0}, {0.0, 1.0, 0, 0},  {2.5, 1.5, 0, 1},  {5.0, 2.0, 0, 3},
      {9.9, 2.98, 0, 5}, {10.0, 3.0, 4, 5}, {20.0, 3.0, 4, 5},
  };
  for (const Case& c : cases) {
    double gain = 0.0;
    // The statuses below go unchecked, so the start value is one that no case expects.
    int mode = -1;
    int steps = -1;
    P().paramGetValueAtTime(f.handle("gain"), c.time, &gain);
    P().paramGetValueAtTime(f.handle("mode"), c.time, &mode);
    P().paramGetValueAtTime(f.handle("steps"), c.time, &steps);
    EXPECT_NEAR(gain, c.gain, 1e-12) << c.time;
    EXPECT_EQ(mode, c.mode) << c.time;
    EXPECT_EQ(steps, c.steps) << c.time;
  }
  // The curve is 1 + 0.2 t between the keys and flat outside them.
  double slope = 0.0;
  double area = 0.0;
  P().paramGetDerivative(f.handle("gain"), 4.0, &slope);
  P().paramGetIntegral(f.handle("gain"), -2.0, 5.0, &area);
  EXPECT_NEAR(slope, 0.2, 1e-12);
  // From -2 to 0 the curve is flat at 1, giving 2. From 0 to 5 it climbs from 1 to 2, giving 7.5,
  // so the area is 9.5.
  EXPECT_NEAR(area, 2.0 + (1.0 + 2.0) / 2.0 * 5.0, 1e-12);
}

TEST(StandInParams, KeyQueriesAndEdits) {
  Fixture f;
  OfxParamHandle gain = f.handle("gain");
  // Keys are set out of order and come back sorted as 1, 4, 8, which is why index 1 is time 4.
  for (double t : {4.0, 1.0, 8.0}) P().paramSetValueAtTime(gain, t, t);
  unsigned int n = 0;
  double time = 0.0;
  int index = -1;
  ASSERT_EQ(P().paramGetNumKeys(gain, &n), kOfxStatOK);
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(P().paramGetKeyTime(gain, 1, &time), kOfxStatOK);
  EXPECT_EQ(time, 4.0);
  EXPECT_EQ(P().paramGetKeyTime(gain, 3, &time), kOfxStatErrBadIndex);
  struct Case {
    double time;
    int direction;
    OfxStatus status;
    int index;
  };
  // Direction 0 wants a key at exactly that time, -1 the nearest earlier key and 1 the nearest
  // later one. The search is strict: from 1.0 backwards or 8.0 forwards, the key at the time
  // itself does not count.
  const Case cases[] = {{4.0, 0, kOfxStatOK, 1},       {5.0, 0, kOfxStatFailed, -1},
                        {5.0, -1, kOfxStatOK, 1},      {5.0, 1, kOfxStatOK, 2},
                        {1.0, -1, kOfxStatFailed, -1}, {8.0, 1, kOfxStatFailed, -1}};
  for (const Case& c : cases) {
    index = -1;
    EXPECT_EQ(P().paramGetKeyIndex(gain, c.time, c.direction, &index), c.status);
    if (c.status == kOfxStatOK) {
      EXPECT_EQ(index, c.index);
    }
  }
  EXPECT_EQ(P().paramDeleteKey(gain, 5.0), kOfxStatErrBadIndex);
  EXPECT_EQ(P().paramDeleteKey(gain, 4.0), kOfxStatOK);

  // A copy moves the keys by the offset; keys outside the range stay behind.
  OfxPropertySetHandle props = nullptr;
  ParamSet other(true);
  P().paramDefine(other.handle(), kOfxParamTypeDouble, "gain", &props);
  ParamSet target(false);
  target.instantiateFrom(other);
  OfxParamHandle to = nullptr;
  P().paramGetHandle(target.handle(), "gain", &to, nullptr);
  // The range applies to the source's times, before the offset. Of the remaining keys 1 and 8 only
  // 1 lies inside, and it lands at 1 + 10 = 11.
  const OfxRangeD range{0.0, 5.0};
  ASSERT_EQ(P().paramCopy(to, gain, 10.0, &range), kOfxStatOK);
  ASSERT_EQ(P().paramGetNumKeys(to, &n), kOfxStatOK);
  ASSERT_EQ(n, 1u);
  P().paramGetKeyTime(to, 0, &time);
  EXPECT_EQ(time, 11.0);
  // A double cannot be copied into a choice.
  EXPECT_EQ(P().paramCopy(f.handle("mode"), gain, 0.0, nullptr), kOfxStatErrValue);

  ASSERT_EQ(P().paramDeleteAllKeys(gain), kOfxStatOK);
  P().paramGetNumKeys(gain, &n);
  EXPECT_EQ(n, 0u);
  // Ending an edit that was never begun fails; the same call succeeds once paramEditBegin has
  // opened one.
  EXPECT_EQ(P().paramEditEnd(f.instance.handle()), kOfxStatFailed);
  EXPECT_EQ(P().paramEditBegin(f.instance.handle(), "undo"), kOfxStatOK);
  EXPECT_EQ(P().paramEditEnd(f.instance.handle()), kOfxStatOK);
}

TEST(StandInParams, PluginWritesAreRecordedAndNonAnimatingParamsStayStatic) {
  Fixture f;
  OfxPropertySetHandle props = nullptr;
  P().paramGetPropertySet(f.handle("steps"), &props);
  // With animation off, the write at time 3 sets the static value instead of a key, so reading at
  // time 100 still gives 9.
  S().propSetInt(props, kOfxParamPropAnimates, 0, 0);
  ASSERT_EQ(P().paramSetValueAtTime(f.handle("steps"), 3.0, 9), kOfxStatOK);
  ASSERT_EQ(P().paramSetValue(f.handle("note"), "changed"), kOfxStatOK);
  unsigned int n = 7;
  P().paramGetNumKeys(f.handle("steps"), &n);
  EXPECT_EQ(n, 0u);
  int steps = 0;
  P().paramGetValueAtTime(f.handle("steps"), 100.0, &steps);
  EXPECT_EQ(steps, 9);
  // Holds the two suite writes in call order. Neither instantiation nor the property change above
  // adds an entry.
  EXPECT_EQ(f.instance.pluginChanges, (std::vector<std::string>{"steps", "note"}));
}

} // namespace
