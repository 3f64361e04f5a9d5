#pragma once
// Store Analysis with one request of the host's memory refused: the first request of the
// analysis, then the second, and so on, until an analysis asks for no more than it was given.
// Whichever request it is, the button answers failed after telling the user "Out of memory."
// (as a render tells it), the analysis stored before stays as it was, and every host image goes
// back; the analysis that is refused nothing is stored.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/StandInHost.h"

namespace vtest {

// press presses Store Analysis; storedText is the stored text as the host keeps it. Each
// analysis is made with the transfer method given (the parameter method set to value), after the
// host's purge, so that the analysis asks the host for its working memory again.
inline void ExpectRefusedStoreAnalysisTellsOutOfMemory(
    standin::Host& host, standin::Instance& instance, const std::function<OfxStatus()>& press,
    const std::function<std::string()>& storedText, const std::string& method, double value) {
  const std::string before = storedText();
  // Freed blocks go, so that every analysis asks the host afresh.
  host.setCachedMemoryLimit(0);
  const std::string outOfMemory = "Out of memory.";
  constexpr int64_t kMostRequests = 2000;
  for (int64_t k = 0;; ++k) {
    ASSERT_LT(k, kMostRequests);
    SCOPED_TRACE("request " + std::to_string(k) + " of the analysis refused");
    instance.param(method)->setValue(standin::ParamValue{{value}, {}});
    instance.purgeCaches();
    host.clearMessages();
    const int64_t refusedBefore = host.memory().refused;
    host.refuseOneAllocationAfter(k);
    const OfxStatus status = press();
    host.refuseOneAllocationAfter(-1);
    const bool refused = host.memory().refused != refusedBefore;
    std::vector<std::string> told;
    for (const auto& m : host.messages()) told.push_back(m.text);
    EXPECT_EQ(host.liveImages(), 0);
    if (!refused) {
      EXPECT_EQ(status, kOfxStatOK);
      EXPECT_EQ(told, std::vector<std::string>{});
      EXPECT_NE(storedText(), before);
      return;
    }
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
