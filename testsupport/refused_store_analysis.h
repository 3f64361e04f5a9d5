#pragma once
// Store Analysis with one request of the host's memory refused: the first request of the
// analysis, then the second, and so on, until an analysis asks for no more than it was given.
// Whichever request it is, the button answers failed after telling the user "Out of memory."
// (as a render tells it) and the analysis stored before stays as it was, or the analysis does
// without that memory and stores what it stores when nothing is refused; every host image goes
// back.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/StandInHost.h"

namespace vtest {

// press presses Store Analysis; storedText is the stored text as the host keeps it. The analysis
// stored before is made with the transfer method beforeValue (the parameter method set to it),
// the refused ones with value, each after the host's purge, so that the analysis asks the host
// for its working memory again. An analysis may also do without the memory refused: it then
// stores what it stores when nothing is refused.
inline void ExpectRefusedStoreAnalysisTellsOutOfMemory(
    standin::Host& host, standin::Instance& instance, const std::function<OfxStatus()>& press,
    const std::function<std::string()>& storedText, const std::string& method, double beforeValue,
    double value) {
  auto analyse = [&](double v) {
    instance.param(method)->setValue(standin::ParamValue{{v}, {}});
    instance.purgeCaches();
    host.clearMessages();
  };
  // An analysis keeps some fields of the one before it (a mean shift the gains, a gain and
  // offset a table's range): the whole one is made over the one before, which is then stored
  // again, as it is after each analysis that does without the memory refused.
  analyse(beforeValue);
  ASSERT_EQ(press(), kOfxStatOK);
  analyse(value);
  ASSERT_EQ(press(), kOfxStatOK);
  const std::string whole = storedText();
  analyse(beforeValue);
  ASSERT_EQ(press(), kOfxStatOK);
  const std::string before = storedText();
  ASSERT_NE(before, whole);
  // Freed blocks go, so that every analysis asks the host afresh.
  host.setCachedMemoryLimit(0);
  const std::string outOfMemory = "Out of memory.";
  constexpr int64_t kMostRequests = 2000;
  for (int64_t k = 0;; ++k) {
    ASSERT_LT(k, kMostRequests);
    SCOPED_TRACE("request " + std::to_string(k) + " of the analysis refused");
    analyse(value);
    const int64_t refusedBefore = host.memory().refused;
    host.refuseOneAllocationAfter(k);
    const OfxStatus status = press();
    host.refuseOneAllocationAfter(-1);
    const bool refused = host.memory().refused != refusedBefore;
    std::vector<std::string> told;
    for (const auto& m : host.messages()) {
      // Some hosts' messages end with line breaks.
      std::string t = m.text;
      while (!t.empty() && t.back() == '\n') t.pop_back();
      told.push_back(t);
    }
    EXPECT_EQ(host.liveImages(), 0);
    if (status == kOfxStatOK) {
      EXPECT_EQ(told, std::vector<std::string>{});
      EXPECT_EQ(storedText(), whole);
      if (!refused || ::testing::Test::HasFailure()) return;
      // Done without the memory refused: the analysis before is stored again.
      analyse(beforeValue);
      ASSERT_EQ(press(), kOfxStatOK);
      ASSERT_EQ(storedText(), before);
      continue;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(status, kOfxStatFailed);
    EXPECT_FALSE(told.empty());
    for (const std::string& t : told) {
      EXPECT_TRUE(t.size() >= outOfMemory.size() &&
                  t.compare(t.size() - outOfMemory.size(), outOfMemory.size(), outOfMemory) == 0)
          << t;
    }
    EXPECT_EQ(instance.param(method)->valueAt(0).numbers, std::vector<double>{value});
    EXPECT_EQ(storedText(), before);
    if (::testing::Test::HasFailure()) return;
  }
}

} // namespace vtest
