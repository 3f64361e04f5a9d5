// The level a family of kernels runs at, and the tests' hold on it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "image/core/SimdLevel.h"
#include "testsupport/guards.h"

namespace {

constexpr PLKernelFamily kFamily = PLKernelFamily::Convolution;
constexpr PLKernelFamily kOther = PLKernelFamily::Resize;

TEST(KernelLevels, HoldsNestAndComeBackOnEveryExit) {
  const int32_t top = PLSupportedSimdLevel();
  ASSERT_EQ(PLKernelLevel(kFamily), top);
  {
    PLScopedKernelLevel outer(kFamily, kPLSimdBaseline);
    EXPECT_EQ(outer.level(), kPLSimdBaseline);
    {
      // Above what the processor runs: lowered to it.
      PLScopedKernelLevel inner(kFamily, kPLSimdAVX512);
      EXPECT_EQ(inner.level(), top);
      EXPECT_EQ(PLKernelLevel(kOther), top);
    }
    EXPECT_EQ(PLKernelLevel(kFamily), kPLSimdBaseline);
    PLScopedKernelLevel plain(kFamily, -5);
    EXPECT_EQ(plain.level(), kPLSimdPlainRoad);
  }
  EXPECT_EQ(PLKernelLevel(kFamily), top);
  try {
    PLScopedKernelLevel held(kFamily, kPLSimdPlainRoad);
    throw std::runtime_error("leaves the scope");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(PLKernelLevel(kFamily), top);
  // Every level the processor runs, in turn.
  int32_t runs = 0;
  vtest::AtEveryKernelLevel(kFamily, [&] { EXPECT_EQ(PLKernelLevel(kFamily), runs++); });
  EXPECT_EQ(runs, top + 1);
  EXPECT_EQ(PLKernelLevel(kFamily), top);
}

} // namespace
