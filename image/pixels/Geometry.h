#pragma once
// Small geometric primitives of the image library.

// Distance from the point (px, py) to the segment from (ax, ay) to (bx, by). A point that
// projects before the start, or onto a segment too short to measure (projection not above 1e-4),
// is measured to the start; one beyond the end to the end; others perpendicularly. Single
// precision throughout; never divides by a zero length.
float DistanceToSegment(float ax, float ay, float bx, float by, float px, float py);
