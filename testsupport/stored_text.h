#pragma once
// What the tests of the effects' stored transfer text share: a project's text given to a new
// instance, and what the instance keeps of it (the text it writes back) and tells.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ofx/ofx.h"

namespace vtest {

struct StoredTextCase {
  const char* label;
  std::string text;   // the project's
  std::string stored; // what the instance keeps of it
};

// Each case's text read by an instance made as Effect(made..., text): quietly, its fields kept
// as the case says.
template <class Effect, class... Made>
void ExpectEachTextReadQuietly(const std::vector<StoredTextCase>& cases, const Made&... made) {
  for (const StoredTextCase& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(made..., c.text);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e.host.messages().empty());
    EXPECT_EQ(e.storedText(), c.stored);
  }
}

// Each case's text read by an instance made as Effect(made..., text): its analysis dropped with
// one message, this one, and the rest kept as the case says.
template <class Effect, class... Made>
void ExpectEachAnalysisDropped(const std::vector<StoredTextCase>& cases, const std::string& message,
                               const Made&... made) {
  for (const StoredTextCase& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(made..., c.text);
    ASSERT_TRUE(e.ok());
    const auto messages = e.host.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, kOfxMessageMessage);
    EXPECT_EQ(messages[0].text, message);
    EXPECT_EQ(e.storedText(), c.stored);
  }
}

} // namespace vtest
