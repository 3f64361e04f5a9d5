// Per-vertex levels of detail of a mesh line.
#include <cmath>

#include "warp/mesh/MeshLines.h"

namespace {

// Computes a mip level for each vertex of a mesh line from how far the flow spreads the vertices
// around it. LineLevels forms the flow ratios and factors once per line, then calls VertexLevel
// for each vertex, which displaces a 3 x 3 block of vertices and turns their mean distance from
// the middle one into a base-2 logarithm. The two CalcVertexLevel functions reach the same
// arithmetic for a single vertex, with factors their caller has formed. Nothing is kept between
// calls, and this constant is the only shared state.
const float kInverseLn2 = 1.0f / std::log(2.0f);

// The flow and the factors shared by the nine lookups of a vertex.
struct LevelFlow {
  // Borrowed for the length of one call; the struct owns nothing.
  const PLImage* flow;
  int32_t lastColumn, lastRow, rowStep;
  float factorX, factorY;
};

// Index 0 is the left column or upper row, 1 the vertex's own, 2 the right column or lower row.
float VertexLevel(const LevelFlow& f, float bias, const float (&column)[3], const float (&row)[3],
                  const float (&lookupX)[3], const float (&lookupY)[3]) {
  // All nine vertices are displaced before any distance is taken, since each distance needs the
  // middle one, [1][1].
  float px[3][3], py[3][3]; // [row][column]
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      float v[2];
      SampleVectorBilinear(f.flow, f.lastColumn, f.lastRow, f.rowStep, lookupX[i], lookupY[j], v);
      // The flow is read at the lookup position in flow pixels, but the vector is added to the
      // source position, so the factor has to convert flow pixels into source pixels.
      px[j][i] = column[i] + v[0] * f.factorX;
      py[j][i] = row[j] + v[1] * f.factorY;
    }
  // Takes (column, row), the reverse of the array's index order.
  auto distance = [&](int i, int j) {
    const float dx = px[j][i] - px[1][1], dy = py[j][i] - py[1][1];
    return std::sqrt(dx * dx + dy * dy);
  };
  const float diagonal = distance(2, 0) + distance(0, 0) + distance(0, 2) + distance(2, 2);
  // The weight brings a diagonal step back to the length of a straight one. Undisplaced, the four
  // diagonals sum to 4 × 1.41421 = 5.65685, which becomes 4; the four straight neighbours add 4
  // more, and 8 × 0.125 gives a mean of 1.
  double total = static_cast<double>(diagonal) * 0.707106781187;
  total = total + static_cast<double>(distance(1, 0));
  total = total + static_cast<double>(distance(1, 2));
  total = total + static_cast<double>(distance(0, 1));
  total = total + static_cast<double>(distance(2, 1));
  // The sum is narrowed to float before the multiplication. Dropping that cast, or regrouping the
  // additions above, can change the last bits of the level.
  const float mean = static_cast<float>(static_cast<double>(static_cast<float>(total)) * 0.125);
  // A mean of 0.5 has logarithm -1 and so raises the level by one; a mean of 0 gives minus
  // infinity, which the subtraction turns into plus infinity.
  return bias - std::log(mean) * kInverseLn2;
}

// A neighbour index past the border mirrored onto the line inside it (the border itself is not
// repeated): -1 gives 1, n gives n - 2.
int32_t Reflect(int32_t i, int32_t n) { return i < 0 ? 1 : (i >= n ? n - 2 : i); }

template <bool kRowLine>
void LineLevels(const ForwardWarpParams* p, float* levels, int32_t line, int32_t first,
                int32_t last) {
  if (last < first) return;
  // Flow 101 wide and source 201 wide give a ratio of 0.5: column 40 looks up flow column 20, and
  // at amount 1 a flow vector of 3 moves the vertex 6 source pixels.
  const float ratioX =
      static_cast<float>(p->flowWidth - 1) / static_cast<float>(p->sourceWidth - 1);
  const float ratioY =
      static_cast<float>(p->flowHeight - 1) / static_cast<float>(p->sourceHeight - 1);
  const LevelFlow f{p->flow,
                    static_cast<int32_t>(p->flow->lastColumn),
                    static_cast<int32_t>(p->flow->lastRow),
                    p->flow->rowStep,
                    p->amount / ratioX,
                    p->amount / ratioY};
  // lineSize bounds the line's own number, alongSize the index running along it; swapping them
  // would mirror at the wrong border.
  const int32_t lineSize = kRowLine ? p->sourceHeight : p->sourceWidth;
  const int32_t alongSize = kRowLine ? p->sourceWidth : p->sourceHeight;
  const float lineRatio = kRowLine ? ratioY : ratioX, alongRatio = kRowLine ? ratioX : ratioY;
  // The line's own neighbours and their lookups, fixed for the whole line.
  const float fixed[3] = {static_cast<float>(Reflect(line - 1, lineSize)), static_cast<float>(line),
                          static_cast<float>(Reflect(line + 1, lineSize))};
  const float fixedLookup[3] = {fixed[0] * lineRatio, fixed[1] * lineRatio, fixed[2] * lineRatio};
  auto level = [&](int32_t i, int32_t before, int32_t after) {
    const float along[3] = {static_cast<float>(before), static_cast<float>(i),
                            static_cast<float>(after)};
    const float alongLookup[3] = {along[0] * alongRatio, along[1] * alongRatio,
                                  along[2] * alongRatio};
    // VertexLevel always wants columns first and rows second, so the varying and the fixed triples
    // change places with the line kind.
    return kRowLine ? VertexLevel(f, p->levelBias, along, fixed, alongLookup, fixedLookup)
                    : VertexLevel(f, p->levelBias, fixed, along, fixedLookup, alongLookup);
  };
  // Only the two ends can have a neighbour outside the source, so only they go through Reflect.
  // When first equals last, the same entry is simply written twice with the same value.
  levels[first] = level(first, Reflect(first - 1, alongSize), Reflect(first + 1, alongSize));
  levels[last] = level(last, Reflect(last - 1, alongSize), Reflect(last + 1, alongSize));
  // Strictly between first and last both neighbours lie within the segment, so no mirroring test
  // is needed in the loop.
  for (int32_t i = first + 1; i < last; ++i) levels[i] = level(i, i - 1, i + 1);
}

} // namespace

void CalcLineVertexLevels_Row(const ForwardWarpParams* params, float* levels, int32_t y,
                              int32_t first, int32_t last) {
  LineLevels<true>(params, levels, y, first, last);
}

void CalcLineVertexLevels_Column(const ForwardWarpParams* params, float* levels, int32_t x,
                                 int32_t first, int32_t last) {
  LineLevels<false>(params, levels, x, first, last);
}

float CalcVertexLevel_Row(const PLImage* flow, float levelBias, int32_t flowLastColumn,
                          int32_t flowLastRow, int32_t flowRowStep, float flowFactorX,
                          float flowFactorY, float flowRatioX, float /*flowRatioY*/, int32_t xL,
                          int32_t x, int32_t xR, float yU, float y, float yD, float lookupYU,
                          float lookupY, float lookupYD) {
  // The neighbour coordinates are used as passed: a caller at the border has to mirror them
  // itself, as LineLevels does.
  const LevelFlow f{flow, flowLastColumn, flowLastRow, flowRowStep, flowFactorX, flowFactorY};
  const float column[3] = {static_cast<float>(xL), static_cast<float>(x), static_cast<float>(xR)};
  const float lookupX[3] = {column[0] * flowRatioX, column[1] * flowRatioX, column[2] * flowRatioX};
  return VertexLevel(f, levelBias, column, {yU, y, yD}, lookupX, {lookupYU, lookupY, lookupYD});
}

float CalcVertexLevel_Column(const PLImage* flow, float levelBias, int32_t flowLastColumn,
                             int32_t flowLastRow, int32_t flowRowStep, float flowFactorX,
                             float flowFactorY, float /*flowRatioX*/, float flowRatioY, int32_t xL,
                             int32_t x, int32_t xR, float yU, float y, float yD, float lookupXL,
                             float lookupX, float lookupXR) {
  const LevelFlow f{flow, flowLastColumn, flowLastRow, flowRowStep, flowFactorX, flowFactorY};
  const float column[3] = {static_cast<float>(xL), static_cast<float>(x), static_cast<float>(xR)};
  // Here the rows vary along the line and are scaled per call, while the column lookups arrive
  // already scaled.
  const float lookupY[3] = {yU * flowRatioY, y * flowRatioY, yD * flowRatioY};
  return VertexLevel(f, levelBias, column, {yU, y, yD}, {lookupXL, lookupX, lookupXR}, lookupY);
}
