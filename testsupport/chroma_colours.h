#pragma once
// Eight colours of a dark plate with negatives and eight of a reference crowding 1.5, each a 4x2
// frame's pixels in row order: with the source's a* put back after the L*a*b* grid's match (the
// Chroma finish), the grid's colour of pixel 7 goes back with a blue past 1.5 where the rank
// match's stays within. The library's hold and the stored analysis are both judged on them.

namespace vtest {

inline constexpr float kChromaSourceColours[8][3] = {
    {0.13f, 0.06f, -0.01f}, {0.06f, 0.03f, 0.21f}, {0.05f, -0.03f, 0.06f}, {0.16f, -0.04f, 0.21f},
    {0.1f, 0.06f, -0.01f},  {0.03f, 0.18f, 0.0f},  {0.1f, 0.04f, 0.03f},   {0.12f, 0.05f, 0.11f}};
inline constexpr float kChromaReferenceColours[8][3] = {
    {1.56f, 1.37f, 1.2f},  {1.53f, 1.52f, 1.32f}, {1.57f, 1.21f, 1.27f}, {1.25f, 1.51f, 1.58f},
    {1.31f, 1.23f, 1.49f}, {1.51f, 1.36f, 1.49f}, {1.47f, 1.59f, 1.46f}, {1.52f, 1.37f, 1.44f}};

} // namespace vtest
