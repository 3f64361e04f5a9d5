// Every public operation of the image library against images that have a size but no pixels
// (testsupport/pixel_less_table.h).
#include <vector>

#include "image/ImageAPI.h"
#include "image/filtering/Convolution.h"
#include "image/filtering/GaussianBlur.h"
#include "image/filtering/ResampleScale.h"
#include "image/filtering/Resize.h"
#include "image/filtering/SubsampleFilter.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/ChannelImages.h"
#include "image/pixels/ColourSpaces.h"
#include "image/pixels/ImageCopy.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/Regions.h"
#include "image/pyramids/AlphaFill.h"
#include "image/pyramids/HoleFill.h"
#include "image/pyramids/MipMap.h"
#include "image/pyramids/TransferFill.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/GlobalTransfer.h"
#include "testsupport/pixel_less_table.h"

namespace {

using vtest::ImageArgs;
using namespace vtest::shapes;
using vtest::NoCode;
using vtest::PixelLessCase;

// Builds the table that the test hands to the shared helper. A row holds a name, the shapes of the
// images to make and a callable that gets those images in the same order, so i[0] has the first
// shape listed. Callables without a usable result code are wrapped in NoCode, and those that
// signal refusal in another way translate it: PLMaskComputeAverage turns -1 into 5 and any other
// value into 0.
std::vector<PixelLessCase> Operations() {
  // Three runs of 0 to 4, 15 floats in all, which must match the 15 given to QVApplyBRT. These
  // locals are static because the callables run after Operations has returned, and lambdas without
  // captures can name only variables that have static storage.
  static const float kTable[3 * 5] = {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4};
  // Symmetric weights with a sum of 0.25 + 0.5 + 0.25 = 1. The 3 passed just before them in the
  // PLSeparableFilterEdges row is their count.
  static const float kTaps[3] = {0.25f, 0.5f, 0.25f};
  // Four floats, one for each channel of the RGBA image that Fill is given.
  static const float kValue[4] = {0.5f, 0.5f, 0.5f, 1.0f};
  // Static storage is zeroed before any other initialisation, so no member starts out
  // indeterminate. Both PLColorTransfer rows receive the address of this one object.
  static QVHistogramParameter parameters;
  // clang-format off
  return {
      // Whole-image members.
      {"CompositePreMult", {kRGBA, kRGBA},
       [](const ImageArgs& i) { return i[0]->CompositePreMult(0, 0, i[1], 0, 0, 7, 7); }},
      {"Copy", {kRGBA, kRGBA}, [](const ImageArgs& i) { return i[0]->Copy(i[1]); }},
      {"ZeroImage", {kRGBA}, [](const ImageArgs& i) { return i[0]->ZeroImage(); }},
      {"Fill", {kRGBA}, [](const ImageArgs& i) { return i[0]->Fill(kValue); }},
      {"Subtract", {kRGBA, kRGBA}, [](const ImageArgs& i) { return i[0]->Subtract(i[1]); }},
      {"Invert1Channel", {kGrey}, [](const ImageArgs& i) { return i[0]->Invert1Channel(); }},
      {"NonPreMultToPreMult", {kRGBA},
       [](const ImageArgs& i) { return i[0]->NonPreMultToPreMult(); }},
      {"PreMultToNonPreMult", {kRGBA},
       [](const ImageArgs& i) { return i[0]->PreMultToNonPreMult(); }},
      {"ScaleFloat", {kRGBA}, [](const ImageArgs& i) { return i[0]->ScaleFloat(0.5f); }},
      {"ScaleValues", {kRGBA8}, [](const ImageArgs& i) { return i[0]->ScaleValues(0.5f); }},
      {"RectCopy", {kRGBA, kRGBA},
       [](const ImageArgs& i) { return i[0]->RectCopy(0, 0, i[1], 0, 0, 8, 8); }},
      {"RectCopyConvert", {kRGBA8, kRGBA},
       [](const ImageArgs& i) { return i[0]->RectCopyConvert(0, 0, i[1], 0, 0, 8, 8); }},
      {"CopyCHannelIntoCHannel", {kGrey, kRGBA},
       [](const ImageArgs& i) { return i[0]->CopyCHannelIntoCHannel(0, i[1], 2); }},
      {"blendPixelRGBA8", {kRGBA8},
       [](const ImageArgs& i) { return i[0]->blendPixelRGBA8(1, 1, 10, 20, 30, 128); }},
      {"blendPixelRGBAF", {kRGBA},
       [](const ImageArgs& i) { return i[0]->blendPixelRGBAF(1, 1, 0.1f, 0.2f, 0.3f, 0.5f); }},
      // Pixel and alpha operations.
      {"PLImageClamp01", {kRGBA}, [](const ImageArgs& i) { return PLImageClamp01(i[0]); }},
      {"PLImageClearColor", {kRGBA},
       [](const ImageArgs& i) { return PLImageClearColor(i[0], 0.1f, 0.2f, 0.3f, 1.0f); }},
      {"PLImageClearChannel", {kRGBA},
       [](const ImageArgs& i) { return PLImageClearChannel(i[0], 1, 0.5f); }},
      {"PLScaleChannel", {kRGBA}, [](const ImageArgs& i) { return PLScaleChannel(i[0], 1, 0.5f); }},
      {"PLPremultiplyRGBA", {kRGBA}, [](const ImageArgs& i) { return PLPremultiplyRGBA(i[0]); }},
      {"PLConvertNonPreMultToPreMultScale", {kRGBA, kRGBA},
       [](const ImageArgs& i) { return PLConvertNonPreMultToPreMultScale(i[0], i[1], 1.0f); }},
      {"PLUnpremultiply", {kRGBA}, [](const ImageArgs& i) { return PLUnpremultiply(i[0]); }},
      {"PLEnsureStraightAlpha", {kRGBA},
       [](const ImageArgs& i) {
         // The state has to differ from the one asked for. An image that is already straight makes
         // PLEnsureStraightAlpha return 0 without converting anything, and the row would then see
         // a success instead of a refusal.
         i[0]->alphaState = kPLAlphaPremultiplied;
         return PLEnsureStraightAlpha(i[0]);
       }},
      {"PLEnsurePremultipliedAlpha", {kRGBA},
       [](const ImageArgs& i) {
         // The mirror case: starting from straight alpha leaves a conversion to attempt, so the
         // missing pixels matter.
         i[0]->alphaState = kPLAlphaStraight;
         return PLEnsurePremultipliedAlpha(i[0]);
       }},
      {"PLDetectAlphaState", {kRGBA},
       [](const ImageArgs& i) { return PLDetectAlphaState(i[0], true); }},
      {"PLAlphaIsFullOff", {kRGBA}, NoCode([](const ImageArgs& i) { PLAlphaIsFullOff(i[0]); })},
      {"PLAlphaIsNotFullOn", {kRGBA}, NoCode([](const ImageArgs& i) { PLAlphaIsNotFullOn(i[0]); })},
      {"PLCopyConvertCentered", {kRGBA, kRGBA8},
       [](const ImageArgs& i) { return PLCopyConvertCentered(i[0], i[1]); }},
      // Blend, gamma, resize and colour spaces.
      {"PLBlend", {kRGBA, kRGBA}, [](const ImageArgs& i) { return PLBlend(*i[0], *i[1], 0.5f); }},
      {"PLGamma", {kRGBA}, [](const ImageArgs& i) { return PLGamma(*i[0], 2.2f); }},
      {"PLGamma 8-bit", {kRGBA8}, [](const ImageArgs& i) { return PLGamma(*i[0], 2.2f); }},
      {"PLResize", {kRGBA, kHalfRGBA},
       [](const ImageArgs& i) { return PLResize(*i[0], *i[1], 2, 1.0f); }},
      {"PLClearImage", {kRGBA}, NoCode([](const ImageArgs& i) { PLClearImage(i[0], false); })},
      {"PLConvertRGBToLab", {kRGBA, kRGBA},
       NoCode([](const ImageArgs& i) { PLConvertRGBToLab(*i[0], *i[1]); })},
      {"PLConvertLabToRGB", {kRGBA, kRGBA},
       NoCode([](const ImageArgs& i) { PLConvertLabToRGB(*i[0], *i[1]); })},
      {"PLConvertRGBToHSL", {kRGBA, kRGBA},
       NoCode([](const ImageArgs& i) { PLConvertRGBToHSL(*i[0], *i[1]); })},
      {"PLConvertHSLToRGB", {kRGBA, kRGBA},
       NoCode([](const ImageArgs& i) { PLConvertHSLToRGB(*i[0], *i[1]); })},
      {"PLConvertRGBToHSV", {kRGBA, kRGBA},
       NoCode([](const ImageArgs& i) { PLConvertRGBToHSV(*i[0], *i[1]); })},
      {"PLConvertHSVToRGB", {kRGBA, kRGBA},
       NoCode([](const ImageArgs& i) { PLConvertHSVToRGB(*i[0], *i[1]); })},
      {"PLHuePeak", {kRGBA}, NoCode([](const ImageArgs& i) {
         // Only there because the call needs somewhere to put its answer; the value is not looked
         // at afterwards.
         float peak = 0.0f;
         PLHuePeak(*i[0], 0.0f, 0.0f, 1.0f, peak);
       })},
      {"PLHueShift", {kRGBA, kRGBA, kRGBA},
       NoCode([](const ImageArgs& i) { PLHueShift(*i[0], *i[1], *i[2], 0.0f, 0.0f, 1.0f); })},
      // Filters and resampling.
      {"PLSeparableConvolve", {kRGBA, kRGBA}, [](const ImageArgs& i) {
         // The kernel is filled before the convolution is called, so an empty kernel cannot be the
         // reason for a refusal and only the images are in question.
         Kernel1D kernel;
         PLGaussianKernel(2.0f, &kernel);
         return PLSeparableConvolve(i[0], i[1], kernel, 3, 0);
       }},
      {"PLGaussianBlur", {kRGBA},
       NoCode([](const ImageArgs& i) { PLGaussianBlur(i[0], 2.0f, 3, 0); })},
      {"PLBlur", {kRGBA}, NoCode([](const ImageArgs& i) { PLBlur(i[0], 2.0f, 3); })},
      {"PLReSampleAndScale", {kHalfRGBA, kRGBA},
       NoCode([](const ImageArgs& i) { PLReSampleAndScale(i[0], i[1], 1); })},
      {"PLSubSampleFilter", {kRGBA},
       NoCode([](const ImageArgs& i) { PLSubSampleFilter(i[0], 1); })},
      {"PLBinomialFilter5", {kRGBA}, [](const ImageArgs& i) { return PLBinomialFilter5(i[0], 1); }},
      {"PLSeparableFilterEdges", {kRGBA},
       [](const ImageArgs& i) { return PLSeparableFilterEdges(i[0], 1.0f, 3, kTaps, 1, 1); }},
      // Statistics and global transfers.
      {"PLChannelCDFs", {kRGBA}, NoCode([](const ImageArgs& i) {
         // The table returned is of no interest here, so it goes straight to QVMemFree and a call
         // that does produce one leaks nothing.
         QVMemFree(PLChannelCDFs(i[0], 4, 0.0f, 0.0f, 1.0f));
       })},
      {"HistogramLUTFromPixelPairs", {kRGBA, kRGBA}, NoCode([](const ImageArgs& i) {
         // Owns the identity table for the length of the call. If HistogramLUTFromPixelPairs
         // throws, the destructor still frees it, which a plain QVMemFree after the call would not
         // do.
         struct Table {
           // Allocated when identity is declared. The size 4 must equal the last argument of
           // HistogramLUTFromPixelPairs below, which is told the length separately.
           float* p = IdentityHistogramLUT(4);
           ~Table() { QVMemFree(p); }
         } identity;
         // Frees only the table the function returns. The identity table stays with its guard and
         // is released when the lambda ends.
         QVMemFree(HistogramLUTFromPixelPairs(i[0], i[1], 1.0f, 0.0f, identity.p, 4));
       })},
      {"PLHistogramMatch", {kRGBA, kRGBA, kRGBA},
       [](const ImageArgs& i) { return PLHistogramMatch(i[0], i[1], i[2], 0.0f, 0.0f, 1.0f, 4); }},
      // Its refusal is a null table.
      {"PLHistogramMatchIterative", {kRGBA, kRGBA}, [](const ImageArgs& i) {
         // Returns a table that the caller owns, not a code, so this row has to release it as well
         // as judge it.
         float* table = PLHistogramMatchIterative(i[0], i[1], 0.0f, 0.0f, 1.0f, 4);
         QVMemFree(table);
         // Turns the pointer into a code: no table counts as kPLErrInvalid, and a table as 0,
         // which the test then sees as an operation that was not refused.
         return table ? 0 : kPLErrInvalid;
       }},
      {"QVApplyBRT", {kRGBA},
       [](const ImageArgs& i) { return QVApplyBRT(i[0], kTable, 15, 0.0f, 4.0f, 1.0f, 4); }},
      {"PLChannelMeans", {kRGBA}, [](const ImageArgs& i) {
         // Left uninitialised because they are outputs only. The row returns the code and never
         // reads them, so a refusal that writes nothing is harmless.
         float r, g, b;
         return PLChannelMeans(i[0], &r, &g, &b, 0.0f);
       }},
      {"PLChannelMeanAndDeviation", {kRGBA}, NoCode([](const ImageArgs& i) {
         // Three entries each, enough for the colour channels without alpha. Neither array is read
         // here.
         float means[3], deviations[3];
         PLChannelMeanAndDeviation(i[0], 0.0f, means, deviations);
       })},
      {"PLMeanShiftTransfer", {kRGBA, kRGBA, kRGBA},
       NoCode([](const ImageArgs& i) { PLMeanShiftTransfer(i[0], i[1], i[2], 0.0f); })},
      {"ComputeGainOffset", {kRGBA, kRGBA}, [](const ImageArgs& i) {
         // The call takes the offsets before the gains, the reverse of the order in the function's
         // name. Swapping two arrays of the same type would compile without complaint.
         float offsets[3], gains[3];
         return ComputeGainOffset(i[0], i[1], 0.0f, offsets, gains);
       }},
      {"PLGainOffsetTransfer", {kRGBA, kRGBA, kRGBA},
       NoCode([](const ImageArgs& i) { PLGainOffsetTransfer(i[0], i[1], i[2], 0.0f); })},
      {"PLChannelRange", {kRGBA}, [](const ImageArgs& i) {
         // Outputs that stay unread. The pixel type is passed as an argument of its own, next to
         // the image.
         float low, high;
         return PLChannelRange(i[0], kPLPixelFloat, &low, &high);
       }},
      {"PLColorTransfer", {kRGBA, kRGBA, kRGBA}, [](const ImageArgs& i) {
         // This row and the next differ in the fourth argument, 4 against 1, and in the eighth, 0
         // against 1, so the refusal is checked for two configurations of the same function.
         return PLColorTransfer(i[0], i[1], i[2], 4, nullptr, &parameters, 1.0f, 0, nullptr);
       }},
      {"PLColorTransfer L*a*b*", {kRGBA, kRGBA, kRGBA}, [](const ImageArgs& i) {
         return PLColorTransfer(i[0], i[1], i[2], 1, nullptr, &parameters, 1.0f, 1, nullptr);
       }},
      {"PLAutomaticHistogramParameters", {kRGBA, kRGBA}, NoCode([](const ImageArgs& i) {
         // A separate local receives the computed parameters, which keeps this row from
         // overwriting the static object that the PLColorTransfer rows use.
         QVHistogramParameter p;
         PLAutomaticHistogramParameters(i[0], i[1], false, &p);
       })},
      // Filling, pyramids and regions.
      {"PLFillHoles", {kRGBA, kMask8},
       NoCode([](const ImageArgs& i) { PLFillHoles(i[0], i[1], nullptr, 0); })},
      {"PLSingleChanCopyChannelWithRound", {kGrey, kRGBA},
       NoCode([](const ImageArgs& i) { PLSingleChanCopyChannelWithRound(i[0], 0, i[1], 1); })},
      {"PLSingleChanZeroWhereHoles", {kGrey, kGrey, kMask8},
       NoCode([](const ImageArgs& i) { PLSingleChanZeroWhereHoles(i[0], i[1], i[2]); })},
      {"PLSingleChanAdjust", {kGrey, kGrey, kGrey},
       NoCode([](const ImageArgs& i) { PLSingleChanAdjust(i[0], i[1], i[2]); })},
      {"PLMipMap", {kRGBA}, NoCode([](const ImageArgs& i) { PLMipMap pyramid(i[0], 1, 0, 0, 2); })},
      {"PLMultiChanClamp", {kRGBA8, kRGBA},
       [](const ImageArgs& i) { return PLMultiChanClamp(i[0], i[1], 0.0f, 1.0f); }},
      {"QVRegionCopy", {kRGBA, kRGBA},
       [](const ImageArgs& i) { return QVRegionCopy(i[0], i[1], 0, 0, 7, 7); }},
      {"ImageRegionCopy", {kRGBA, kRGBA}, [](const ImageArgs& i) {
         // Both regions have the same size, so a mismatch between them cannot be what makes the
         // copy fail.
         ImageRegion a(32, 32), b(32, 32);
         return ImageRegionCopy(i[0], &a, i[1], &b);
       }},
      {"PLFillNonFullAlpha", {kRGBA, kRGBA},
       [](const ImageArgs& i) { return PLFillNonFullAlpha(i[0], i[1]); }},
      {"PLMaskFromAlpha", {kMask8}, NoCode([](const ImageArgs& i) { PLMaskFromAlpha(i[0]); })},
      {"MaskIsFullOff", {kMask8}, NoCode([](const ImageArgs& i) { MaskIsFullOff(i[0]); })},
      {"PLColorTransferFill", {kRGBA, kRGBA, kMask8},
       NoCode([](const ImageArgs& i) { PLColorTransferFill(i[0], i[1], i[2], nullptr, 1, 1, 2); })},
      {"PLColorTransferNextLevel", {kRGBA, kHalfRGBA, kHalfRGBA, kMask8},
       NoCode([](const ImageArgs& i) { PLColorTransferNextLevel(i[0], i[1], i[2], i[3], 1); })},
      {"PLPoissonIterate", {kMask8, kRGBA, kRGBA, kRGBA, kRGBA},
       NoCode([](const ImageArgs& i) { PLPoissonIterate(i[0], i[1], i[2], i[3], i[4], 1, 1); })},
      {"PLLaplacian", {kRGBA, kRGBA, kMask8},
       NoCode([](const ImageArgs& i) { PLLaplacian(i[0], i[1], i[2]); })},
      // One-channel images from colour.
      {"MakeFloatFromChannel", {kGrey, kRGBA},
       [](const ImageArgs& i) { return MakeFloatFromChannel(i[0], i[1], 1, 1.0f); }},
      {"PLMaskProcess", {kGrey}, [](const ImageArgs& i) { return PLMaskProcess(i[0], 7, 1.0f); }},
      // Its refusal is -1.
      {"PLMaskComputeAverage", {kGrey, kMask8},
       [](const ImageArgs& i) { return PLMaskComputeAverage(i[0], i[1]) == -1.0f ? 5 : 0; }},
      {"PLMaskFloatMakeGradientMag", {kGrey, kGrey},
       [](const ImageArgs& i) { return PLMaskFloatMakeGradientMag(i[0], i[1]); }},
      // The code-returning wrappers.
      {"QVFillColor", {kRGBA}, [](const ImageArgs& i) { return QVFillColor(i[0], 0, 0, 0, 1); }},
      {"QVCompositeOver", {kRGBA, kRGBA},
       [](const ImageArgs& i) { return QVCompositeOver(i[0], i[1], true); }},
      {"QVBlend", {kRGBA, kRGBA}, [](const ImageArgs& i) { return QVBlend(i[0], i[1], 0.5f); }},
      {"QVCopy", {kRGBA, kRGBA}, [](const ImageArgs& i) { return QVCopy(i[0], i[1]); }},
      {"QVCopyChannel", {kRGBA, kGrey},
       [](const ImageArgs& i) { return QVCopyChannel(i[0], 3, i[1], 0); }},
      {"QVInvert1Channel", {kGrey}, [](const ImageArgs& i) { return QVInvert1Channel(i[0]); }},
      {"QVMultAlpha", {kRGBA}, [](const ImageArgs& i) { return QVMultAlpha(i[0], 1); }},
      {"QVFillNonFullAlpha", {kRGBA}, [](const ImageArgs& i) { return QVFillNonFullAlpha(i[0]); }},
      {"QVAlphaIsNotFullOn", {kRGBA}, NoCode([](const ImageArgs& i) { QVAlphaIsNotFullOn(i[0]); })},
      {"PLResizeOrThrow", {kHalfRGBA, kRGBA},
       NoCode([](const ImageArgs& i) { PLResizeOrThrow(i[0], i[1], 2); })},
      {"PLMultiplyChannel", {kRGBA},
       NoCode([](const ImageArgs& i) { PLMultiplyChannel(i[0], 0.5f, 1); })},
  };
  // clang-format on
}

// Contains no checks of its own. Covering another operation takes only a new row in Operations,
// with shapes that suit its arguments so that the absence of pixels is the one thing wrong with
// the call.
TEST(PixelLessImages, EveryImageOperationRefusesThemWithFive) {
  vtest::ExpectPixelLessRefused(Operations());
}

} // namespace
