#include <gtest/gtest.h>

#include <atomic>

#include "image/core/Progress.h"
#include "testsupport/guards.h"

namespace {

using vtest::ProgressRecorder;

TEST(Progress, ChildReportsMapIntoTheParentsRange) {
  ProgressRecorder top;
  QVIdleAndProgressClass mid(&top);
  mid.SetProgressRange(0.25f, 0.75f);
  QVIdleAndProgressClass child(&mid);
  child.SetProgress(0.5f);
  EXPECT_FLOAT_EQ(child.progress, 0.5f);
  EXPECT_FLOAT_EQ(mid.progress, 0.5f);
  child.SetProgress(1.0f);
  EXPECT_FLOAT_EQ(mid.progress, 0.75f);
  child.SetProgress(0.0f);
  EXPECT_FLOAT_EQ(mid.progress, 0.25f);
  // The top object's range was never set: values arrive unchanged from mid.
  EXPECT_EQ(top.values, (std::vector<float>{0.5f, 0.75f, 0.25f}));

  // Two levels of ranges compose.
  top.SetProgressRange(0.5f, 1.0f);
  child.SetProgress(1.0f); // mid gets 0.75, top gets 0.5 + 0.5 * 0.75
  EXPECT_FLOAT_EQ(top.values.back(), 0.875f);
}

TEST(Progress, AbortRaisesAfterStoringAndIdleReportsAgain) {
  QVIdleAndProgressClass alone;
  alone.SetProgress(0.3f);
  EXPECT_FLOAT_EQ(alone.progress, 0.3f);
  alone.SetAbort(true);
  try {
    alone.SetProgress(0.4f);
    FAIL();
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrAborted);
  }
  EXPECT_FLOAT_EQ(alone.progress, 0.4f);
  EXPECT_THROW(alone.Idle(), PLErr);

  QVIdleAndProgressClass top;
  QVIdleAndProgressClass child(&top);
  child.SetProgress(0.2f);
  top.SetAbort(true);
  EXPECT_THROW(child.Idle(), PLErr); // the abort is noticed through the chain
}

TEST(Progress, WorkerVariantOnlyMainReportsUpward) {
  ProgressRecorder top;
  std::atomic<int32_t> shared{0};
  QVIldeAndProgressMPInterruptible worker(&top, false, &shared);
  worker.SetProgress(0.5f);
  EXPECT_TRUE(top.values.empty());
  EXPECT_FLOAT_EQ(worker.progress, 0.0f); // nothing stored on a worker chunk

  QVIldeAndProgressMPInterruptible main(&top, true, &shared);
  main.SetProgress(0.5f);
  EXPECT_EQ(top.values, (std::vector<float>{0.5f}));

  top.SetAbort(true);
  EXPECT_THROW(main.SetProgress(0.6f), PLErr);
  EXPECT_EQ(shared.load(), 1);
  EXPECT_THROW(worker.SetProgress(0.7f), PLErr);
  // Once the cell is set, the main chunk's reports do nothing.
  size_t before = top.values.size();
  EXPECT_NO_THROW(main.SetProgress(0.8f));
  EXPECT_EQ(top.values.size(), before);
}

} // namespace
