/*
 * Drives a PropertySet through the OpenFX C property suite and checks the returned status codes
 * and the stored values. Each test declares names with their default values, takes the set's
 * handle and passes it to the suite functions. Declaring comes first because a suite write to an
 * undeclared name is refused instead of creating it. Some results are read back through the set's
 * own accessors, so a write through the handle must be visible there too.
 */
#include <gtest/gtest.h>

#include "host/PropertySet.h"

namespace properties_tests {

using standin::PropertySet;

const OfxPropertySuiteV1& S() { return *standin::PropertySuite(); }

TEST(StandInProperties, TypedValuesRoundTripThroughTheSuite) {
  PropertySet set("test");
  set.declareInt("i", {0});
  set.declareDouble("d", {0.0});
  set.declareString("s", {""});
  set.declarePointer("p", {nullptr});
  // Declared without values, so the three-value write below is what gives it the dimension of 3
  // checked at the end.
  set.declareInt("n", {});
  OfxPropertySetHandle h = set.handle();
  int marker = 0;
  ASSERT_EQ(S().propSetInt(h, "i", 0, 7), kOfxStatOK);
  ASSERT_EQ(S().propSetDouble(h, "d", 1, 2.5), kOfxStatOK); // grows to two values
  ASSERT_EQ(S().propSetString(h, "s", 0, "text"), kOfxStatOK);
  ASSERT_EQ(S().propSetPointer(h, "p", 0, &marker), kOfxStatOK);
  const int ints[3] = {1, 2, 3};
  ASSERT_EQ(S().propSetIntN(h, "n", 3, ints), kOfxStatOK);

  int i = 0;
  // Starts at -1.0 so that reading 0.0 from index 0 proves the call wrote its result.
  double d = -1.0;
  char* s = nullptr;
  void* p = nullptr;
  int n[3] = {};
  int dim = 0;
  EXPECT_EQ(S().propGetInt(h, "i", 0, &i), kOfxStatOK);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(S().propGetDouble(h, "d", 0, &d), kOfxStatOK);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(S().propGetDouble(h, "d", 1, &d), kOfxStatOK);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(S().propGetString(h, "s", 0, &s), kOfxStatOK);
  EXPECT_STREQ(s, "text");
  EXPECT_EQ(S().propGetPointer(h, "p", 0, &p), kOfxStatOK);
  EXPECT_EQ(p, &marker);
  EXPECT_EQ(S().propGetIntN(h, "n", 3, n), kOfxStatOK);
  EXPECT_EQ(n[2], 3);
  EXPECT_EQ(S().propGetDimension(h, "n", &dim), kOfxStatOK);
  EXPECT_EQ(dim, 3);
}

TEST(StandInProperties, ErrorsFollowTheStandard) {
  PropertySet set("test");
  set.declareInt("fixed", {1, 2}, /*readOnly=*/true);
  set.declareDouble("scale", {1.0, 1.0});
  // The name is never declared; a write to it returns the status given here and must not create
  // the property.
  set.refuseWrites("refused", kOfxStatErrUnknown);
  OfxPropertySetHandle h = set.handle();
  int i = 0;
  double d = 0.0;
  // Three elements, matching the count of 3 requested from the two-value "fixed".
  int pair[3] = {};
  struct Case {
    const char* what;
    OfxStatus got;
    OfxStatus expected;
  };
  // The suite calls run in order while this array is initialised, so the checks after it see the
  // set as all of them left it.
  const Case cases[] = {
      {"missing property", S().propGetInt(h, "missing", 0, &i), kOfxStatErrUnknown},
      {"wrong type", S().propGetInt(h, "scale", 0, &i), kOfxStatErrValue},
      {"index past the dimension", S().propGetDouble(h, "scale", 2, &d), kOfxStatErrBadIndex},
      {"count past the dimension", S().propGetIntN(h, "fixed", 3, pair), kOfxStatErrBadIndex},
      {"negative index", S().propSetDouble(h, "scale", -1, 0.0), kOfxStatErrBadIndex},
      {"read-only write", S().propSetInt(h, "fixed", 0, 5), kOfxStatErrValue},
      {"write of another type", S().propSetInt(h, "scale", 0, 5), kOfxStatErrValue},
      {"refused write", S().propSetInt(h, "refused", 0, 5), kOfxStatErrUnknown},
      {"write of an undeclared name", S().propSetDouble(h, "scales", 0, 1.0), kOfxStatErrUnknown},
      {"reset of an undeclared name", S().propReset(h, "scales"), kOfxStatErrUnknown},
      {"null handle", S().propGetInt(nullptr, "fixed", 0, &i), kOfxStatErrBadHandle},
      {"stale handle", S().propGetInt(reinterpret_cast<OfxPropertySetHandle>(&i), "x", 0, &i),
       kOfxStatErrBadHandle},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_EQ(set.ints("fixed"), (std::vector<int>{1, 2}));
  EXPECT_FALSE(set.has("refused"));
  EXPECT_FALSE(set.has("scales"));
}

TEST(StandInProperties, ResetRestoresTheDeclaredValues) {
  PropertySet set("test");
  set.declareString("mode", {"a", "b"});
  OfxPropertySetHandle h = set.handle();
  const char* values[] = {"x"};
  // Writing one value over two also shortens the property: {"a", "b"} becomes {"x"}, and the reset
  // must bring back both the values and their count.
  ASSERT_EQ(S().propSetStringN(h, "mode", 1, values), kOfxStatOK);
  EXPECT_EQ(set.strings("mode"), (std::vector<std::string>{"x"}));
  ASSERT_EQ(S().propReset(h, "mode"), kOfxStatOK);
  EXPECT_EQ(set.strings("mode"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(S().propReset(h, "other"), kOfxStatErrUnknown);
}

TEST(StandInProperties, StringPointersSurviveGrowthOfTheProperty) {
  PropertySet set("test");
  // Starts empty, so each write below lands at the index equal to the current dimension and
  // appends one value.
  set.declareString("list", {});
  OfxPropertySetHandle h = set.handle();
  ASSERT_EQ(S().propSetString(h, "list", 0, "first"), kOfxStatOK);
  char* first = nullptr;
  ASSERT_EQ(S().propGetString(h, "list", 0, &first), kOfxStatOK);
  // Grows the list from 1 to 40 values. Storage that moved its strings while growing would leave
  // the pointer taken above dangling.
  for (int i = 1; i < 40; ++i) ASSERT_EQ(S().propSetString(h, "list", i, "more"), kOfxStatOK);
  EXPECT_STREQ(first, "first");
}

} // namespace properties_tests
