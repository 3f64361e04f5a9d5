#pragma once
// A function tabulated at evenly spaced arguments, evaluated by linear interpolation.
// Not a QVMem class: new and delete use the standard allocator.
#include <cstdint>

class LirpedTable {
public:
  using Function = float (*)(float x);
  LirpedTable(int32_t count, float lo, float hi, Function function, float* storage);
  virtual ~LirpedTable();
  LirpedTable(const LirpedTable&) = delete;
  LirpedTable& operator=(const LirpedTable&) = delete;

  // Valid for arguments in [lo, hi]; arguments outside are clamped to the table.
  virtual float Evaluate(float x) const;

  float* samples = nullptr;
  float lo = 0.0f;
  float hi = 0.0f;
  float lastIndex = 0.0f;
  float scale = 0.0f;
  int32_t ownsSamples = 0;
};

class GammaTable : public LirpedTable {
public:
  // 256 samples of 255 * (x / 255)^0.25 over [0, 255].
  explicit GammaTable(float* storage);
  ~GammaTable() override;
};

float GammaQuarter(float x);       // 255 * pow(x / 255, 0.25) in single precision
float CubicBSplineWeight(float x); // the cubic B-spline weight, 0 beyond |x| >= 2

// The two tables built at load (no operation reads them).
extern GammaTable gGammaTable;
extern LirpedTable gBSplineTable;
