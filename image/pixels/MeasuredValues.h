#pragma once
// The largest magnitude of a colour value that is measured: the colour statistics leave a value
// beyond it out of every sum, range and histogram, and the pixel operations that feed them (the
// gamma, the L*a*b* conversion) keep such a value apart instead of bringing it within reach.

// The sums and squares of any frame's values fit with room to spare, and so do a deviation and a
// range in single precision.
inline constexpr float kPLLargestMeasuredValue = 1e18f;

// A result that a finite value v went past float's range to (a gain or an offset on a value beyond
// the measured magnitude: 6.4e35 times 1e3), held to the largest float of its sign: finite values
// give finite ones. Every other result is as it is.
inline float PLHeldPastRange(float result, float v) {
  constexpr float most = 3.40282347e+38f;
  const bool past = (result > most || result < -most) && v <= most && v >= -most;
  return past ? (result > 0.0f ? most : -most) : result;
}

// A result taken in double where single precision left its range, as the nearest float held
// within the largest float of its sign (one that is not a number stays so).
inline float PLHeldToFloat(double v) {
  constexpr double most = 3.40282347e+38;
  return static_cast<float>(v > most ? most : v < -most ? -most : v);
}
