#include <gtest/gtest.h>

#include <cstring>

#include "framework/HostContext.h"

namespace {

TEST(Versions, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int mode;
    bool expected;
  };
  const Case cases[] = {
      {"15.1", "15.1.0", kVersionEqual, true},
      {"15.1.1", "15.1", kVersionGreater, true},
      {"15.1", "15.1.1", kVersionGreater, false},
      {"15.1", "15.1.0", kVersionGreater, false},
      {"15.1", "15.1.0", kVersionGreaterEqual, true},
      {"15.1.0", "15.1.1", kVersionLess, true},
      {"15.1.1", "15.1.1", kVersionLess, false},
      {"2018.0", "2018.0", kVersionLessEqual, true},
      {"2018.1", "2018.0", kVersionLessEqual, false},
      {"11.9", "12.0", kVersionGreaterEqual, false},
      {"12", "12.0", kVersionGreaterEqual, true},
      {"1.2b", "1.2", kVersionGreaterEqual, false}, // a letter spoils the comparison
      {"1.2", "-1.2", kVersionLess, false},
      {"", "", kVersionLessEqual, false},      // no parts on either side
      {"", "0", kVersionEqual, true},          // padded with zeros
      {"1.", "1", kVersionEqual, true},        // a trailing "." adds no part
      {"1..2", "1.0.2", kVersionEqual, false}, // an empty part counts as -1
      {"1..2", "1.0.2", kVersionLess, true},
      {"1.0", "1.0", 7, true}, // unknown modes compare as a <= b
      {"2", "1", 7, false},
      // Only the first ten parts count, and numbers saturate instead of overflowing.
      {"1.2.3.4.5.6.7.8.9.10.11", "1.2.3.4.5.6.7.8.9.10.12", kVersionEqual, true},
      {"99999999999", "2147483647", kVersionEqual, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b, c.mode), c.expected)
        << "'" << c.a << "' vs '" << c.b << "' mode " << c.mode;
  }
}

TEST(Versions, FormatVersionStringIsBounded) {
  char out[kHostVersionLength];
  const int three[] = {2, 1, 0};
  EXPECT_EQ(FormatVersionString(out, three, 3), 0);
  EXPECT_STREQ(out, "2.1.0");
  std::strcpy(out, "kept");
  FormatVersionString(out, three, 0);
  EXPECT_STREQ(out, "kept");
  const int many[12] = {-2147483647 - 1, 2147483647, 2147483647, 2147483647, 2147483647, 2147483647,
                        2147483647,      2147483647, 2147483647, 2147483647, 5,          6};
  std::memset(out, 'x', sizeof out);
  FormatVersionString(out, many, 12);
  EXPECT_EQ(std::strlen(out), static_cast<size_t>(kHostVersionLength - 1));
  EXPECT_EQ(std::strncmp(out, "-2147483648.2147483647.", 23), 0);
}

TEST(Versions, RoundHalfUp) {
  const double cases[][2] = {{0.4, 0.0},   {0.5, 1.0},     {-0.5, 0.0},      {-1.5, -1.0},
                             {-1.6, -2.0}, {2.49999, 2.0}, {10.00001, 10.0}, {7.0, 7.0}};
  for (const auto& c : cases) EXPECT_EQ(RoundHalfUp(c[0]), c[1]) << c[0];
}

TEST(Versions, SnapTimeToHalfFrame) {
  // clang-format off
  const double cases[][2] = {
      {0.0, 0.0},    {1.0, 1.0},     {1.75, 1.5},   {2.4995, 2.5}, {2.499, 2.0},
      {-0.2, -0.5},  {-0.5, -0.5},   {-1.0, -1.0},  {-0.9995, -1.0}, {-0.4995, -0.5},
      // The tolerance is the single-precision 0.001 widened to double: this time reaches the
      // half frame only with that constant.
      {2.49949999999, 2.5},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(SnapTimeToHalfFrame(c[0]), c[1]) << c[0];
}

} // namespace
