// Per-level steps as a table of levels. Shared rules: LevelTable.h.
#include "LevelTable.h"

#include "ImageAPI.h"
#include "PixelRows.h"

namespace {

bool IsLevels(int32_t type) { return type == kPLPixel8 || type == kPLPixel16; }

// 256 levels a row: a 16-bit ramp's steps then run over rows the worker pool can share.
constexpr int64_t kRampWidth = 256;

// Puts level y x 256 + x at pixel (x, y), so level 515 sits at x = 3, y = 2. Alpha carries the
// level too when asked, otherwise the type's full value.
template <class T> void FillRamp(PLImage& ramp, bool alphaIsLevel) {
  const T full = static_cast<T>(kPLMaxOf<T>);
  for (int64_t y = 0; y < ramp.height; ++y) {
    T* p = plpix::RowOf<T>(ramp, y);
    for (int64_t x = 0; x < kRampWidth; ++x, p += 4) {
      const T v = static_cast<T>(y * kRampWidth + x);
      p[0] = p[1] = p[2] = v;
      p[3] = alphaIsLevel ? v : full;
    }
  }
}

// Flattens the image so that channel c of level n lands at 4 x n + c; 8-bit results are widened to
// 16 bits.
template <class T> void TakeTable(const PLImage& mapped, uint16_t* values) {
  for (int64_t y = 0; y < mapped.height; ++y) {
    const T* p = plpix::RowOf<const T>(mapped, y);
    uint16_t* v = values + 4 * kRampWidth * y;
    for (int64_t i = 0; i < 4 * kRampWidth; ++i) v[i] = p[i];
  }
}

void Check(int32_t code) {
  if (code != 0) PLThrow(code);
}

} // namespace

// Sends all levels of the source type through the real steps as one small image and keeps what
// comes out. The table therefore holds only for steps that treat a pixel independently of its
// neighbours and position. A null from steps gives false.
bool PLLevelTableOf(int32_t sourceType, float sourceMax, bool alphaIsLevel, int32_t outputType,
                    float outputMax, const std::function<PLImage*(PLImage& levels)>& steps,
                    PLLevelTable* table) {
  if (!IsLevels(sourceType) || !IsLevels(outputType) || !table) PLThrow(kPLErrInvalid);
  const int32_t levels = sourceType == kPLPixel8 ? 256 : 65536;
  const int64_t rows = levels / kRampWidth;
  PLImage ramp(kRampWidth, rows, 4, sourceType, 0);
  ramp.maxValue = sourceMax;
  plpix::Prepare(ramp, false);
  if (sourceType == kPLPixel8) {
    FillRamp<uint8_t>(ramp, alphaIsLevel);
  } else {
    FillRamp<uint16_t>(ramp, alphaIsLevel);
  }
  // The converting copy the whole image's float road makes.
  PLImage working(kRampWidth, rows, 4, kPLPixelFloat, 0);
  Check(QVCopy(&working, &ramp));
  PLImage* result = steps(working);
  if (!result) return false;
  // A different size would make the copy below move levels away from their places in the table.
  if (result->pixelType != kPLPixelFloat || result->channels != 4 ||
      result->width != kRampWidth || result->height != rows) {
    PLThrow(kPLErrInvalid);
  }
  PLImage mapped(kRampWidth, rows, 4, outputType, 0);
  mapped.maxValue = outputMax;
  Check(QVCopy(&mapped, result));
  plpix::Prepare(mapped, true);
  QVMemVector<uint16_t> values(static_cast<size_t>(4) * levels);
  if (outputType == kPLPixel8) {
    TakeTable<uint8_t>(mapped, values.data());
  } else {
    TakeTable<uint16_t>(mapped, values.data());
  }
  // Written last, so a null result or an exception in the steps above leaves the caller's table as
  // it was.
  table->levels = levels;
  table->values = std::move(values);
  return true;
}
