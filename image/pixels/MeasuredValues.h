#pragma once
// The largest magnitude of a colour value that is measured: the colour statistics leave a value
// beyond it out of every sum, range and histogram, and the pixel operations that feed them (the
// gamma, the L*a*b* conversion) keep such a value apart instead of bringing it within reach.

// The sums and squares of any frame's values fit with room to spare, and so do a deviation and a
// range in single precision.
inline constexpr float kPLLargestMeasuredValue = 1e18f;
