#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "framework/HostContext.h"
#include "framework/QVOfxErrorHandler.h"
#include "framework/QVOfxHelper.h"
#include "host/StandInHost.h"
#include "image/core/PLErr.h"
#include "platform/winsys/winsys.h"

namespace {

using standin::Host;
using standin::HostProfile;

// Two hosts are needed because the mapping depends on the host: codes 9 to 12 give 0 on the plain
// host but 2 on Assimilator, while the other codes listed agree on both. Code 9, for example,
// expects row {9, 0, 2}.
TEST(StatusMapping, LibraryCodesToStatuses) {
  Host plain(HostProfile::Nuke());
  HostContext nuke;
  // An assertion rather than an expectation, since the mappings below mean nothing if the context
  // has no suites.
  ASSERT_EQ(nuke.acquireSuites(plain.ofxHost()), kOfxStatOK);
  Host special(HostProfile::Named("Assimilator"));
  HostContext assimilator;
  ASSERT_EQ(assimilator.acquireSuites(special.ofxHost()), kOfxStatOK);
  const qvofx::QVOfxHelper onNuke(&nuke);
  const qvofx::QVOfxHelper onAssimilator(&assimilator);
  const int table[][3] = {
      // code, status elsewhere, status on Assimilator
      {0, 0, 0}, {1, 8, 8}, {2, 9, 9},  {3, 9, 9},  {4, 10, 10}, {5, 1, 1},  {6, 0, 0},  {7, 0, 0},
      {8, 0, 0}, {9, 0, 2}, {10, 0, 2}, {11, 0, 2}, {12, 0, 2},  {13, 0, 0}, {-1, 0, 0},
  };
  for (const auto& row : table) {
    EXPECT_EQ(onNuke.plErrToOfxStatus(row[0]), row[1]) << row[0];
    EXPECT_EQ(onAssimilator.plErrToOfxStatus(row[0]), row[2]) << row[0];
  }
}

TEST(StatusMapping, StatusesToLibraryCodesAndBack) {
  // Statuses 1 to 11 become 5, except 8, which becomes 1. Anything outside that range, including
  // negative and large values, becomes 0, the same as success.
  const int table[][2] = {{0, 0},  {1, 5},  {2, 5},  {3, 5},  {4, 5},   {5, 5},
                          {6, 5},  {7, 5},  {8, 1},  {9, 5},  {10, 5},  {11, 5},
                          {12, 0}, {13, 0}, {14, 0}, {-1, 0}, {1000, 0}};
  for (const auto& row : table) {
    EXPECT_EQ(qvofx::QVOfxHelper::ofxStatusToPLErr(row[0]), row[1]) << row[0];
  }
  // A failure status becomes 1 on the way back, except out of memory, which stays 8.
  const qvofx::QVOfxHelper helper(nullptr);
  // Traced through both tables: 9 becomes 5 and then 1, while 8 becomes 1 and then 8. The loop
  // stops at 11 because 12 and above already turn into 0. The helper has no context here, which
  // does not matter to the expected values, as codes 1 and 5 map alike on both hosts tested above.
  for (int s = 1; s <= 11; ++s) {
    EXPECT_EQ(helper.plErrToOfxStatus(qvofx::QVOfxHelper::ofxStatusToPLErr(s)), s == 8 ? 8 : 1);
  }
}

// Selects the call PostOne makes. The three error kinds differ only in the code passed: 5, 8 or 1.
enum class Op { kError, kErrorMemory, kErrorFailed, kInfo, kUser, kUserWarning };

// The pointers are borrowed. For a result of PostOne, they stay valid only until the next call on
// the same thread.
struct Posted {
  bool posted;
  const char* type;
  bool toEffect;
  const char* text;
};

// Posts one message and returns what the host recorded.
Posted PostOne(const HostProfile& profile, bool second, Op op, int background) {
  // The profile is shared between cases, so the background flag is set on a copy.
  HostProfile p = profile;
  p.isBackground = background;
  Host host(p);
  HostContext context;
  EXPECT_EQ(context.acquireSuites(host.ofxHost()), kOfxStatOK);
  // Only the address of this variable matters: it serves as a recognisable effect handle and is
  // compared again below.
  int effectObject = 0;
  auto effect = reinterpret_cast<OfxImageEffectHandle>(&effectObject);
  const qvofx::QVOfxErrorHandler v1(&context);
  const qvofx::QVOfxErrorHandlerV2 v2(&context);
  OfxStatus status = kOfxStatOK;
  // Generic so that the same switch serves both handler types, whichever overloads they offer.
  auto post = [&](auto& handler) {
    switch (op) {
    case Op::kError: status = handler.postErrorMessage(effect, 5, "Fn", "bad %d", 7); break;
    case Op::kErrorMemory: status = handler.postErrorMessage(effect, 8, "Fn", "bad %d", 7); break;
    case Op::kErrorFailed: status = handler.postErrorMessage(effect, 1, "Fn", "bad %d", 7); break;
    case Op::kInfo: status = handler.postInfoMessage(effect, 0, "Fn", "%s", "note"); break;
    case Op::kUser: status = handler.postUserMessage(effect, 0, false, "Fn", "%s", "hi"); break;
    case Op::kUserWarning:
      status = handler.postUserMessage(effect, 0, true, "Fn", "%s", "hi");
      break;
    }
  };
  if (second) {
    post(v2);
  } else {
    post(v1);
  }
  // Checked before the empty case, so a message that is suppressed must still report success.
  // Expectations are used throughout this function because the fatal ASSERT macros need a void
  // return type.
  EXPECT_EQ(status, kOfxStatOK);
  const auto messages = host.messages();
  if (messages.empty()) return {false, "", false, ""};
  EXPECT_EQ(messages.size(), 1u);
  const standin::MessageRecord& m = messages[0];
  // The host must get the finished text as an argument to a fixed "%s", never as the format
  // itself.
  EXPECT_EQ(m.format, "%s");
  EXPECT_EQ(m.id, "");
  EXPECT_EQ(m.suiteVersion, second ? 2 : 1);
  // The records die with this call, so the strings are kept in static storage for the returned
  // pointers. Each call overwrites them, so a caller has to finish comparing one result before
  // asking for the next.
  static thread_local std::string text;
  static thread_local std::string type;
  text = m.text;
  type = m.type;
  EXPECT_TRUE(m.handle == nullptr || m.handle == &effectObject);
  return {true, type.c_str(), m.handle != nullptr, text.c_str()};
}

TEST(ErrorHandler, WhereEachHostGetsEachMessage) {
  const HostProfile nuke = HostProfile::Nuke();
  const HostProfile toxik = HostProfile::Named("Autodesk Toxik");
  const HostProfile fusion = HostProfile::Fusion();
  const HostProfile hitFilm = HostProfile::Named("com.FXHOME.HITFILM");
  const HostProfile other = HostProfile::Unknown();
  struct Case {
    const HostProfile* host;
    bool second;
    Op op;
    int background;
    Posted expected;
  };
  const char* err = kOfxMessageError;
  const char* msg = kOfxMessageMessage;
  const char* log = kOfxMessageLog;
  // Each row gives host, second handler or not, operation, background flag and expected record.
  // Code 8 replaces the caller's text with "Out of memory.", and code 1 posts nothing. Line
  // endings vary by host and route: a Nuke user warning goes out as a message ending in one
  // newline, but in the background it goes to the log with two.
  const Case cases[] = {
      // Errors and information: the same in both handlers.
      {&nuke, false, Op::kError, 0, {true, log, false, "Fn: bad 7\n"}},
      {&toxik, false, Op::kError, 0, {true, msg, true, "Fn: bad 7"}},
      {&fusion, false, Op::kError, 0, {true, err, true, "Fn: bad 7"}},
      {&hitFilm, false, Op::kError, 0, {true, err, true, "Fn: bad 7"}},
      {&other, false, Op::kError, 0, {true, err, false, "Fn: bad 7"}},
      {&other, true, Op::kError, 0, {true, err, false, "Fn: bad 7"}},
      {&nuke, false, Op::kErrorMemory, 0, {true, log, false, "Fn: Out of memory.\n"}},
      {&other, true, Op::kErrorMemory, 0, {true, err, false, "Fn: Out of memory."}},
      {&other, false, Op::kErrorFailed, 0, {false, "", false, ""}},
      {&nuke, true, Op::kErrorFailed, 0, {false, "", false, ""}},
      {&nuke, false, Op::kInfo, 0, {true, log, false, "Fn: note\n"}},
      {&toxik, false, Op::kInfo, 0, {true, msg, false, "Fn: note"}},
      {&fusion, true, Op::kInfo, 0, {true, msg, true, "Fn: note"}},
      {&other, false, Op::kInfo, 0, {true, msg, false, "Fn: note"}},
      // User messages, first handler.
      {&toxik, false, Op::kUserWarning, 0, {true, err, false, "Fn: hi\n"}},
      {&nuke, false, Op::kUserWarning, 0, {true, msg, false, "Fn: hi\n"}},
      {&hitFilm, false, Op::kUserWarning, 0, {true, msg, true, "Fn: hi"}},
      {&fusion, false, Op::kUserWarning, 0, {true, msg, false, "Fn: hi"}},
      {&nuke, false, Op::kUserWarning, 1, {true, log, false, "Fn: hi\n\n"}},
      {&nuke, false, Op::kUser, 0, {true, log, false, "Fn: hi\n\n"}},
      {&toxik, false, Op::kUser, 0, {true, msg, false, "Fn: hi\n"}},
      {&toxik, false, Op::kUserWarning, 1, {true, msg, false, "Fn: hi\n"}},
      {&fusion, false, Op::kUser, 0, {true, msg, true, "Fn: hi"}},
      {&other, false, Op::kUser, 0, {true, msg, false, "Fn: hi"}},
      // User messages, second handler: the effect handle on more hosts.
      {&toxik, true, Op::kUserWarning, 0, {true, err, false, "Fn: hi\n"}},
      {&nuke, true, Op::kUserWarning, 0, {true, msg, true, "Fn: hi\n"}},
      {&fusion, true, Op::kUserWarning, 0, {true, msg, false, "Fn: hi"}},
      {&other, true, Op::kUserWarning, 0, {true, msg, true, "Fn: hi"}},
      {&nuke, true, Op::kUser, 0, {true, log, false, "Fn: hi\n\n"}},
      {&toxik, true, Op::kUser, 0, {true, msg, true, "Fn: hi\n"}},
      {&other, true, Op::kUserWarning, 1, {true, msg, true, "Fn: hi"}},
      {&fusion, true, Op::kUser, 0, {true, msg, true, "Fn: hi"}},
  };
  // Zero-based row number for failure output: "case 8" is the first row that expects no message.
  int i = 0;
  for (const Case& c : cases) {
    const Posted got = PostOne(*c.host, c.second, c.op, c.background);
    EXPECT_EQ(got.posted, c.expected.posted) << "case " << i;
    EXPECT_STREQ(got.type, c.expected.type) << "case " << i;
    EXPECT_EQ(got.toEffect, c.expected.toEffect) << "case " << i;
    EXPECT_STREQ(got.text, c.expected.text) << "case " << i;
    ++i;
  }
}

TEST(ErrorHandler, SecondHandlerFallsBackToTheFirstSuite) {
  HostProfile p = HostProfile::Unknown();
  // With version 2 of the message suite switched off, the second handler must still deliver,
  // through version 1.
  p.messageSuiteV2 = false;
  Host host(p);
  HostContext context;
  ASSERT_EQ(context.acquireSuites(host.ofxHost()), kOfxStatOK);
  const qvofx::QVOfxErrorHandlerV2 handler(&context);
  EXPECT_EQ(handler.postInfoMessage(nullptr, 0, "Fn", "%s", "x"), kOfxStatOK);
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].suiteVersion, 1);
}

TEST(ErrorHandler, TextArrivesVerbatimAndBounded) {
  Host host(HostProfile::Unknown());
  HostContext context;
  ASSERT_EQ(context.acquireSuites(host.ofxHost()), kOfxStatOK);
  const qvofx::QVOfxErrorHandler handler(&context);
  // Conversions inside the text are never read as a format.
  handler.postErrorMessage(nullptr, 5, "Fn", "%s", "50%s done %n");
  // The limit of 255 characters covers the function name too: 300 of them fill it, so neither the
  // separator nor "tail" appears. In the next call "Fn: " takes 4, leaving 251 for the text.
  handler.postErrorMessage(nullptr, 5, std::string(300, 'f').c_str(), "%s", "tail");
  handler.postUserMessage(nullptr, 0, false, "Fn", "%s", std::string(400, 't').c_str());
  const auto m = host.messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].text, "Fn: 50%s done %n");
  EXPECT_EQ(m[1].text, std::string(255, 'f'));
  EXPECT_EQ(m[2].text, "Fn: " + std::string(251, 't'));

  // Without a host there is nowhere to post.
  const qvofx::QVOfxErrorHandler orphan(nullptr);
  EXPECT_EQ(orphan.postInfoMessage(nullptr, 0, "Fn", "%s", "x"), kOfxStatErrMissingHostFeature);
}

// Holds its own copies of the strings, so they can be checked after the hook has returned.
struct BoxRecord {
  std::string text;
  std::string caption;
  uint32_t type = 0;
};

// The context must point to a BoxRecord. The return value is arbitrary, and the test expects it to
// come back through ShowWarningBox.
int RecordBox(void* context, const char* text, const char* caption, uint32_t type) {
  auto* r = static_cast<BoxRecord*>(context);
  r->text = text;
  r->caption = caption;
  r->type = type;
  return 42;
}

TEST(ErrorHandler, WarningBoxGoesThroughTheDesktopHook) {
  BoxRecord r;
  WinsysSetMessageBoxHook(RecordBox, &r);
  EXPECT_EQ(qvofx::ShowWarningBox("Host too old", "Vantrel"), 42);
  // The hook holds the address of a local variable, so it must be removed before the test ends.
  // The second half also depends on this, as it expects the path taken without a hook.
  WinsysSetMessageBoxHook(nullptr, nullptr);
  EXPECT_EQ(r.text, "Host too old");
  EXPECT_EQ(r.caption, "Vantrel");
  EXPECT_EQ(r.type, 0x30u);
  // Capture has to start before the call, or the diagnostic line would be missed.
  testing::internal::CaptureStderr();
  EXPECT_EQ(qvofx::ShowWarningBox("shown", "caption"), kWinsysMessageBoxOk);
  // Without a desktop: a diagnostic line of the program, at the level of the box's icon.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(program_invocation_short_name) + ": warning: caption: shown\n");
}

} // namespace
