// The flow's entry and its per-level operations against images that have a size but no pixels
// (testsupport/pixel_less_table.h).
#include <vector>

#include "flow/FlowOps.h"
#include "flow/OpticalFlow.h"
#include "flow/VectorAdjust.h"
#include "testsupport/pixel_less_table.h"

namespace {

using vtest::ImageArgs;
using namespace vtest::shapes;
using vtest::NoCode;

// Each row holds a name, the shapes of the images and a call that takes those images by position,
// so the indices must follow the order of the shape list: in the QVOpticalFlow row i[3] and i[4]
// are the two kMask8 entries. That row hands the function's return value back to the table, while
// the lambdas below it return nothing and go through NoCode. A new row needs one shape for each
// image its call is passed.
TEST(PixelLessImages, TheFlowRefusesThemWithFive) {
  vtest::ExpectPixelLessRefused({
      {"QVOpticalFlow",
       {kTwo, kRGBA8, kRGBA8, kMask8, kMask8},
       [](const ImageArgs& i) {
         return QVOpticalFlow(i[0], i[1], i[2], 0, nullptr, i[3], i[4], 1.0f);
       }},
      {"AdjustVectorsCPU", {kGrey, kGrey, kTwo, kGrey, kGrey}, NoCode([](const ImageArgs& i) {
         // The vector field is the third image, hence kTwo between the grey ones. The two masks
         // may be null in other calls, but are passed here so that they take part as images too.
         AdjustVectorsCPU(i[0], i[1], i[2], i[3], i[4], false, nullptr);
       })},
      {"PLImageCopy1FloatFromChans", {kGrey, kRGBA8}, NoCode([](const ImageArgs& i) {
         PLImageCopy1FloatFromChans(i[0], i[1], false, false);
       })},
      {"PLImageClampCoverage", {kGrey}, NoCode([](const ImageArgs& i) {
         PLImageClampCoverage(i[0]);
       })},
      {"PLSubSampleFilterAndDecrement", {kGrey, kGrey}, NoCode([](const ImageArgs& i) {
         PLSubSampleFilterAndDecrement(i[0], i[1], 3);
       })},
      {"PLImageEnhanceGamma", {kGrey}, NoCode([](const ImageArgs& i) {
         PLImageEnhanceGamma(i[0], 2.0f);
       })},
      {"PLImageEnhanceEdges", {kGrey, kTwo}, NoCode([](const ImageArgs& i) {
         PLImageEnhanceEdges(i[0], i[1], nullptr, 3);
       })},
      {"PLImageCalcGrad", {kTwo, kGrey}, NoCode([](const ImageArgs& i) {
         PLImageCalcGrad(i[0], i[1], 3);
       })},
      {"PLImageCalcA", {kThree, kTwo}, NoCode([](const ImageArgs& i) {
         PLImageCalcA(i[0], i[1]);
       })},
      {"PLImageCalcGradAndA", {kTwo, kThree, kGrey}, NoCode([](const ImageArgs& i) {
         PLImageCalcGradAndA(i[0], i[1], i[2], 3);
       })},
      {"PLImageUserCAdjust", {kTwo, kGrey}, NoCode([](const ImageArgs& i) {
         PLImageUserCAdjust(i[0], i[1]);
       })},
      {"PLImageCalcB", {kTwo, kGrey, kGrey, kTwo, kTwo}, NoCode([](const ImageArgs& i) {
         PLImageCalcB(i[0], i[1], i[2], i[3], i[4], 0, nullptr, nullptr, 3);
       })},
      {"PLImageCalcNewDisp", {kTwo, kThree, kTwo}, NoCode([](const ImageArgs& i) {
         PLImageCalcNewDisp(0, i[0], i[1], i[2], nullptr, nullptr);
       })},
      {"PLReSampleAndScaleVectors", {kTwo, kHalfTwo}, NoCode([](const ImageArgs& i) {
         // The call resamples, so its two images take different shapes, kTwo and kHalfTwo.
         PLReSampleAndScaleVectors(0, i[0], i[1], 3);
       })},
      {"PLImageUserAdjustD", {kTwo, kTwo, kGrey}, NoCode([](const ImageArgs& i) {
         PLImageUserAdjustD(i[0], i[1], i[2]);
       })},
  });
}

} // namespace
