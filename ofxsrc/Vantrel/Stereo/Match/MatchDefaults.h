#pragma once
// Where a match starts when its caller sets nothing else (StereoMatchOptions): the local block
// radius at full scale and the two thresholds, which are set in percent and compared as fractions.
// The effect's parameters start at the same values.
namespace stereo {

inline constexpr double kLocalBlockRadiusDefault = 1.0;
inline constexpr double kMismatchThresholdDefault = 7.0;  // percent
inline constexpr double kReincludeThresholdDefault = 0.0; // percent

// A threshold set in percent as the fraction the match compares with.
constexpr float ThresholdFraction(double percent) { return static_cast<float>(percent * 0.01); }

} // namespace stereo
