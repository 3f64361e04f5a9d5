// Every public operation of the colour library against images that have a size but no pixels
// (testsupport/pixel_less_table.h).
#include <vector>

#include "colour/ColourOps.h"
#include "colour/ColourTransferEntry.h"
#include "testsupport/pixel_less_table.h"

namespace {

using vtest::ImageArgs;
using namespace vtest::shapes;
using vtest::NoCode;

// Each row gives a name, the shapes of the image arguments and a lambda that makes the call. The
// lambda reads i[0], i[1] and so on in the order of the shapes, so a row must list as many shapes
// as its call uses: three for QVColorTransfer, which reads up to i[2].
TEST(PixelLessImages, EveryColourOperationRefusesThemWithFive) {
  // Static, so that the lambdas below can pass these arrays without capturing them. With kYs they
  // give the corners (1, 1), (20, 3) and (5, 25), a real triangle to match the count of 3 in both
  // polygon rows.
  static const float kXs[3] = {1.0f, 20.0f, 5.0f};
  static const float kYs[3] = {1.0f, 3.0f, 25.0f};
  vtest::ExpectPixelLessRefused({
      {"InvertRGB", {kRGBA}, [](const ImageArgs& i) { return InvertRGB(i[0]); }},
      {"InvertRGBInto",
       {kRGBA, kRGBA},
       [](const ImageArgs& i) { return InvertRGBInto(i[0], i[1]); }},
      {"MultiplyByMask",
       {kGrey, kGrey},
       [](const ImageArgs& i) { return MultiplyByMask(i[0], i[1]); }},
      {"QVNotZeroRGBWhereAlphaIsZero",
       {kRGBA},
       [](const ImageArgs& i) {
         // The call needs a variable for its by-reference answer; the row passes on the return
         // code and drops the flag.
         bool found = false;
         return QVNotZeroRGBWhereAlphaIsZero(i[0], found);
       }},
      {"QVWindowMask",
       {kRGBA},
       [](const ImageArgs& i) { return QVWindowMask(i[0], 2, 20, 3, 25, false, 0); }},
      {"QVQuadMask",
       {kRGBA},
       [](const ImageArgs& i) { return QVQuadMask(i[0], 2, 20, 20, 2, 3, 3, 25, 25, false); }},
      {"FillPolygonIntoAlpha",
       {kRGBA},
       [](const ImageArgs& i) { return FillPolygonIntoAlpha(i[0], kXs, kYs, 3); }},
      {"FillPolygonIntoChannel",
       {kGrey},
       [](const ImageArgs& i) { return FillPolygonIntoChannel(i[0], kXs, kYs, 3); }},
      {"DrawCircularRingsAlpha",
       {kRGBA},
       [](const ImageArgs& i) { return DrawCircularRingsAlpha(i[0], 0.5f, 0.1f, 0.5f, 0.5f); }},
      {"InvertAlpha", {kRGBA}, [](const ImageArgs& i) { return InvertAlpha(i[0]); }},
      {"InvertChannel", {kRGBA}, [](const ImageArgs& i) { return InvertChannel(i[0], 1); }},
      {"CopyCHannelIntoCHannelUnscaled",
       {kRGBA8, kGrey},
       [](const ImageArgs& i) { return i[0]->CopyCHannelIntoCHannelUnscaled(3, i[1], 0); }},
      {"ClipDarkestLightest",
       {kRGBA},
       [](const ImageArgs& i) { return ClipDarkestLightest(i[0], 0.1f, 0.1f, false); }},
      {"QVColorTransfer",
       {kRGBA, kRGBA, kRGBA},
       [](const ImageArgs& i) {
         return QVColorTransfer(i[0], i[1], i[2], nullptr, nullptr, 1.0f, 2, false, 0, 2, 0.0f);
       }},
      // Its refusal is a null table.
      {"PLHistogramMatchTable",
       {kRGBA, kRGBA},
       [](const ImageArgs& i) {
         // This call returns a pointer and no code, so the lambda makes one: null becomes 5, a
         // table becomes 0. The table is freed first, so a row that fails does not leak it.
         float* table = PLHistogramMatchTable(i[0], i[1], 0.0f, 0.0f, 1.0f, 16);
         QVMemFree(table);
         return table ? 0 : 5;
       }},
  });
}

} // namespace
