// The L*a*b* histogram match's exact rank match on far-out float plates at HD and 4K: a
// photograph exposed x64 in linear light matched to its view shifted by a few pixels (a stereo
// pair of one exposure), and a sky plate rising to 1e4 with a third of its pixels lit at 1e3.
// Besides the time of the whole transfer each case reports the knots of its map (all three
// channels) and the length of the stored analysis text that carries it, which grow with the map's
// step.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "bench_photos.h"
#include "bench_util.h"
#include "image/core/PLImage.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/ColourSpaces.h"
#include "image/pixels/ImageCopy.h"
#include "image/statistics/GlobalTransfer.h"
#include "image/statistics/RankMatch.h"
#include "ofxsrc/Vantrel/Common/StoredTransferText.h"

namespace {

using namespace benchutil;

// A float frame of the photograph as a library image, its window moved right by shift pixels.
std::unique_ptr<PLImage> PhotoPlate(const standin::ImageBuffer& photo, const Frame& size,
                                    double shift) {
  Window window = FrameWindow(photo, size, 0.9, 0.5, 0.5);
  window.x += shift * window.width / double(size.width);
  const auto frame = PhotoFrame(photo, window, Grade{}, size, kOfxBitDepthFloat);
  auto image = std::make_unique<PLImage>(size.width, size.height, 4, kPLPixelFloat, 0);
  for (int64_t y = 0; y < size.height; ++y)
    std::memcpy(image->PixelAddress(0, y), frame->data + int64_t(frame->rowBytes) * y,
                size_t(size.width) * 4 * sizeof(float));
  return image;
}

// Linear light exposed by gain, colour only.
void Exposed(PLImage& image, float gain) {
  PLGamma(image, kPLGammaLinearize);
  for (int64_t y = 0; y < image.height; ++y) {
    float* p = reinterpret_cast<float*>(image.PixelAddress(0, y));
    for (int64_t x = 0; x < image.width; ++x, p += 4)
      for (int k = 0; k < 3; ++k) p[k] *= gain;
  }
}

void BM_LabRankMatch(benchmark::State& state, const Frame& frame) {
  const bool sky = state.range(0) == 1;
  UseThreads(state.range(1));
  const std::string missing = MissingPhotos({"aero3"});
  if (!missing.empty()) {
    state.SkipWithError(missing.c_str());
    return;
  }
  const auto photo = Photo("aero3");
  auto src = PhotoPlate(*photo, frame, 0.0), ref = PhotoPlate(*photo, frame, 3.0);
  if (sky) {
    benchutil::LightPlate(*src, 0);
    benchutil::LightPlate(*ref, 7);
  } else {
    Exposed(*src, 64.0f);
    Exposed(*ref, 64.0f);
  }
  // The map the transfer applies, and the stored text that carries it.
  PLImage srcLab(frame.width, frame.height, 4, kPLPixelFloat, 0),
      refLab(frame.width, frame.height, 4, kPLPixelFloat, 0);
  PLCopyImage(&srcLab, src.get());
  PLCopyImage(&refLab, ref.get());
  PLConvertRGBToLab(srcLab, srcLab);
  PLConvertRGBToLab(refLab, refLab);
  StoredTransfer record;
  record.formatVersion = kStoredRankFormatVersion;
  record.analysisStored = 1;
  record.analysisMethod = 1;
  record.analysisColorMode = 1;
  record.lutBytes = kRankMapLutBytes;
  record.rankMatched = true;
  PLBuildRankMap(srcLab, refLab, kPLAutomaticMinAlpha, &record.rankMap, kPLRankMapStepLab);
  double knots = 0;
  for (int k = 0; k < 3; ++k) knots += double(record.rankMap.x[k].size());
  PLImage out(frame.width, frame.height, 4, kPLPixelFloat, 0);
  PLColorTransfer(src.get(), ref.get(), &out, kPLTransferHistogram, nullptr, nullptr, 1.0f,
                  kPLSpaceLab, nullptr);
  for (auto _ : state) {
    if (PLColorTransfer(src.get(), ref.get(), &out, kPLTransferHistogram, nullptr, nullptr, 1.0f,
                        kPLSpaceLab, nullptr) != 0)
      state.SkipWithError("transfer failed");
    benchmark::ClobberMemory();
  }
  state.counters["knots"] = knots;
  state.counters["text_bytes"] = double(StoredTransferTextLength(record));
  state.SetLabel(std::string(sky ? "sky" : "photo x64") + "/" + frame.label + "/t" +
                 std::to_string(state.range(1)));
  UseThreads(0);
}

const bool kRegistered = [] {
  RegisterPerFrame("BM_LabRankMatch", &BM_LabRankMatch, [](benchmark::internal::Benchmark* b) {
    for (int64_t plate : {0, 1})
      for (int64_t threads : {1, 0}) b->Args({plate, threads});
    b->UseRealTime()->Unit(benchmark::kMillisecond);
  });
  return true;
}();

} // namespace
