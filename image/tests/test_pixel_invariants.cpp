// Invariants of every per-pixel operation family over 8-bit, 16-bit and float images of 1 to 4
// channels: one worker and eight give identical bytes, and top-down, bottom-up and padded-row
// wrappers of one picture give the same logical result without touching the padding.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "image/pixels/PixelOps.h"
#include "image/pixels/WholeImage.h"
#include "testsupport/guards.h"
#include "testsupport/layouts.h"

namespace {
using namespace vtest;

// One row of the operation table. The test derives the source picture from the destination's type
// and channel count, then calls run with the destination first and the source second. The int32_t
// result is compared between runs just like the pixels, so operations that answer with a bool are
// cast to it.
struct Op {
  const char* name;
  // Source pixel type and channel count for a destination type and channel count.
  std::function<int32_t(int32_t)> srcType;
  std::function<int32_t(int32_t)> srcChannels;
  std::function<int32_t(PLImage&, PLImage&)> run;
  // Rows that leave this out run for all three pixel types. Rows that set it are skipped for the
  // two integer types.
  bool floatOnly = false;
};

int32_t Same(int32_t v) { return v; }
// Cycles through the codes 0, 1 and 2, with 2 wrapping to 0. The result differs from t, so rows
// using it have to convert between types.
int32_t NextType(int32_t t) { return (t + 1) % 3; }
// Adds 2 instead of subtracting 1, because % keeps the sign in C++: 0 gives 2, where (0 - 1) % 3
// would give -1.
int32_t PrevType(int32_t t) { return (t + 2) % 3; }
// CopyCHannelIntoCHannel reads source channel 2, which must exist even when the destination has
// one channel.
int32_t Four(int32_t) { return 4; }
// Maps 1, 2, 3, 4 to 2, 3, 4, 1, so source and destination never agree in channel count.
int32_t OtherCount(int32_t c) { return c % 4 + 1; }

// Built on the first call and shared afterwards. A refusal is a legitimate outcome for a row:
// PLImageClamp01 returns kPLErrInvalid for 8-bit pixels, and then that code and the pixels must
// still agree in every run. Channel indices use d.channels - 1 to stay in range for one to four
// channels.
const std::vector<Op>& Ops() {
  static const std::vector<Op> ops = {
      {"CompositePreMult", Same, Same,
       [](PLImage& d, PLImage& s) { return d.CompositePreMult(1, 2, &s, 0, 3, 5, 120); }},
      {"Copy", Same, Same, [](PLImage& d, PLImage& s) { return d.Copy(&s); }},
      {"ZeroImage", Same, Same, [](PLImage& d, PLImage&) { return d.ZeroImage(); }},
      {"Fill", Same, Same, [](PLImage& d, PLImage& s) { return d.Fill(s.RawPixelAddress(3, 5)); }},
      {"Subtract", Same, Same, [](PLImage& d, PLImage& s) { return d.Subtract(&s); }, true},
      {"Invert1Channel", Same, Same, [](PLImage& d, PLImage&) { return d.Invert1Channel(); }},
      {"NonPreMultToPreMult", Same, Same,
       [](PLImage& d, PLImage&) { return d.NonPreMultToPreMult(); }},
      {"PreMultToNonPreMult", Same, Same,
       [](PLImage& d, PLImage&) { return d.PreMultToNonPreMult(); }},
      {"ScaleFloat", Same, Same, [](PLImage& d, PLImage&) { return d.ScaleFloat(0.7f); }, true},
      {"ScaleValuesDown", Same, Same, [](PLImage& d, PLImage&) { return d.ScaleValues(0.6f); }},
      {"ScaleValuesUp", Same, Same, [](PLImage& d, PLImage&) { return d.ScaleValues(1.7f); }},
      {"RectCopy", Same, Same,
       [](PLImage& d, PLImage& s) { return d.RectCopy(2, 1, &s, 1, 4, 4, 100); }},
      {"RectCopyCast", NextType, Same,
       [](PLImage& d, PLImage& s) { return d.RectCopy(1, 0, &s, 0, 2, 6, 129); }},
      {"RectCopyCastWhole", PrevType, Same,
       [](PLImage& d, PLImage& s) { return d.RectCopy(0, 0, &s, 0, 0, 7, 131); }},
      {"RectCopyConvertNext", NextType, Same,
       [](PLImage& d, PLImage& s) { return d.RectCopyConvert(1, 3, &s, 2, 0, 5, 127); }},
      {"RectCopyConvertPrev", PrevType, Same,
       [](PLImage& d, PLImage& s) { return d.RectCopyConvert(0, 0, &s, 0, 0, 7, 131); }},
      {"RectCopyConvertChannels", PrevType, OtherCount,
       [](PLImage& d, PLImage& s) { return d.RectCopyConvert(1, 1, &s, 0, 0, 6, 130); }},
      {"CopyCHannelIntoCHannel", NextType, Four,
       [](PLImage& d, PLImage& s) { return d.CopyCHannelIntoCHannel(d.channels - 1, &s, 2); }},
      {"Clamp01", Same, Same, [](PLImage& d, PLImage&) { return PLImageClamp01(&d); }},
      {"ClearColor", Same, Same,
       [](PLImage& d, PLImage&) { return PLImageClearColor(&d, 0.2f, 0.5f, 0.9f, 1.2f); }},
      {"ClearChannel", Same, Same,
       [](PLImage& d, PLImage&) { return PLImageClearChannel(&d, d.channels - 1, 0.3f); }},
      {"ScaleChannelFirst", Same, Same,
       [](PLImage& d, PLImage&) { return PLScaleChannel(&d, 0, 1.3f); }},
      {"ScaleChannelLast", Same, Same,
       [](PLImage& d, PLImage&) { return PLScaleChannel(&d, d.channels - 1, 0.8f); }},
      {"PremultiplyRGBA", Same, Same, [](PLImage& d, PLImage&) { return PLPremultiplyRGBA(&d); }},
      {"PremultiplyScaleFromSource", Same, Same,
       [](PLImage& d, PLImage& s) { return PLConvertNonPreMultToPreMultScale(&d, &s, 0.8f); }},
      {"AlphaIsFullOff", Same, Same,
       [](PLImage& d, PLImage&) { return static_cast<int32_t>(PLAlphaIsFullOff(&d)); }},
      {"AlphaIsNotFullOn", Same, Same,
       [](PLImage& d, PLImage&) { return static_cast<int32_t>(PLAlphaIsNotFullOn(&d)); }},
      {"DetectAlphaState", Same, Same,
       [](PLImage& d, PLImage&) { return PLDetectAlphaState(&d, true); }},
  };
  return ops;
}

// Holds no expected pixels of its own. One worker on the first layout produces the reference, and
// eight workers on each layout must reproduce its result code and picture.
TEST(PixelInvariants, ThreadCountAndLayoutDoNotChangeResults) {
  constexpr int64_t W = 7, H = 131; // 131 rows: eight workers of at least 16 rows each
  for (const Op& op : Ops()) {
    for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
      if (op.floatOnly && type != kPLPixelFloat) continue;
      for (int32_t c = 1; c <= 4; ++c) {
        SCOPED_TRACE(std::string(op.name) + " type " + std::to_string(type) + " channels " +
                     std::to_string(c));
        Picture dstPic = MakePicture(W, H, c, type, 1);
        Picture srcPic = MakePicture(W, H, op.srcChannels(c), op.srcType(type), 2);

        int32_t expectedResult;
        // Declared outside the block because the reference has to outlive the one-worker run.
        Picture expected, expectedSrc;
        {
          // The block destroys this object before eight is constructed, so the two worker settings
          // do not overlap.
          Processors one(1);
          PaddedImage d = Wrap(dstPic, kLayouts[0]), s = Wrap(srcPic, kLayouts[0]);
          expectedResult = op.run(*d.image, *s.image);
          expected = Read(*d.image);
          expectedSrc = Read(*s.image);
        }
        EXPECT_EQ(expectedSrc, srcPic) << "the source is only read";

        Processors eight(8);
        for (size_t i = 0; i < std::size(kLayouts); ++i) {
          PaddedImage d = Wrap(dstPic, kLayouts[i]);
          // The source takes the layout after the destination's, with the last wrapping to the
          // first. An operation that applied one image's row step to both would therefore show up.
          PaddedImage s = Wrap(srcPic, kLayouts[(i + 1) % std::size(kLayouts)]);
          EXPECT_EQ(op.run(*d.image, *s.image), expectedResult) << "layout " << i;
          // EXPECT_TRUE around the comparison keeps a failure from printing both pictures.
          EXPECT_TRUE(Read(*d.image) == expected) << "layout " << i;
          EXPECT_TRUE(Read(*s.image) == srcPic) << "layout " << i;
          EXPECT_TRUE(d.PaddingIntact()) << "layout " << i;
          EXPECT_TRUE(s.PaddingIntact()) << "layout " << i;
        }
      }
    }
  }
}

} // namespace
