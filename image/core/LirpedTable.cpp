/*
 * Samples a function once, in the constructor, so that later lookups only blend two neighbouring
 * samples. Storage lent by the caller stays the caller's; otherwise the table allocates and frees
 * its own. The plain functions at the end supply the sampled values.
 */
#include "LirpedTable.h"

#include <cmath>

#include "QVMem.h"

LirpedTable::LirpedTable(int32_t count, float lo, float hi, Function function, float* storage)
    : lo(lo), hi(hi), lastIndex(static_cast<float>(count - 1)) {
  if (storage) {
    samples = storage;
    ownsSamples = 0;
  } else {
    samples = static_cast<float*>(QVMemAlloc(QVMemCheckedSize(count, sizeof(float))));
    ownsSamples = 1;
  }
  scale = lastIndex / (hi - lo);
  for (int32_t i = 0; i < count; ++i) {
    float x = static_cast<float>(i) * (hi - lo);
    x = x / lastIndex;
    x = x + lo;
    samples[i] = function(x);
  }
}

LirpedTable::~LirpedTable() {
  if (samples && ownsSamples == 1) QVMemFree(samples);
  samples = nullptr;
}

float LirpedTable::Evaluate(float x) const {
  // With 300 samples over 0 to 2, scale is 149.5, so x = 1 falls midway between samples 149 and
  // 150.
  float t = (x - lo) * scale;
  // Clamp to the table: the index is never taken outside [0, lastIndex] (NaN reads sample 0).
  if (!(t > 0.0f)) t = 0.0f;
  if (t > lastIndex) t = lastIndex;
  int32_t i = static_cast<int32_t>(t);
  // The last sample has no right neighbour to read.
  if (lastIndex > static_cast<float>(i))
    return (samples[i + 1] - samples[i]) * (t - static_cast<float>(i)) + samples[i];
  return samples[i];
}

GammaTable::GammaTable(float* storage) : LirpedTable(256, 0.0f, 255.0f, &GammaQuarter, storage) {}
GammaTable::~GammaTable() = default;

float GammaQuarter(float x) { return 255.0f * std::pow(x / 255.0f, 0.25f); }

float CubicBSplineWeight(float x) {
  float a = std::fabs(x);
  // Both pieces give 1/6 at a = 1.
  if (a < 1.0f) return 0.5f * a * a * a - a * a + 2.0f / 3.0f;
  if (a < 2.0f) {
    float t = 2.0f - a;
    return t * t * t / 6.0f;
  }
  return 0.0f;
}
