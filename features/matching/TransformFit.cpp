/*
 * Fits planar transforms by least squares and tests tracked features against a transform. Each fit
 * runs init, one addMatch per correspondence, then solve, so only fixed-size sums are kept and not
 * the points. Kind 1 is solved in closed form and the others by LU, the projective kinds after
 * moving the sums to normalised coordinates and back. Matrices are in column-vector form until
 * RowForm transposes them on the way out. The track checks change the caller's feature list in
 * place: positions, status, or both.
 */
#include "features/matching/TransformFit.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "image/core/PLErr.h"
#include "image/core/PLImage.h"
#include "image/filtering/Samplers.h"

namespace {

constexpr int32_t kProjectiveParams = 8;

// Kinds 1 and 2 share one parameter layout and differ only in the solver that solve picks. The
// count also selects the row layout in addMatch and the matrix layout in solve.
int32_t ParameterCount(int32_t kind) {
  switch (kind) {
  case 0: return 2;
  case 1:
  case 2: return 4;
  case 3: return 6;
  default: return kProjectiveParams;
  }
}

bool IsProjective(int32_t kind) { return ParameterCount(kind) == kProjectiveParams; }

// The closed-form rotation and translation fit; false when the points fix no rotation.
bool SolveRigid(const TransformFitAccumulator& acc, double p[4]) {
  // In the four-parameter layout the last diagonal entry sums the squared constant 1 of the second
  // rows, which is the total weight. A[0][2] and A[0][3] are likewise the weighted sums of x and
  // y.
  const double W = acc.A[3][3];
  if (W <= 0.0) return false;
  const double sx = acc.A[0][2], sy = acc.A[0][3];
  const double* b = acc.b;
  // u and v are W times the dot and cross sums of the points taken about their centroids, so the
  // translation drops out. For (0,0) -> (0,0) and (1,0) -> (0,1), u = 0 and v = -1, giving a = 0,
  // bb = -1: x' = -y, y' = x.
  const double u = W * b[0] - sx * b[2] - sy * b[3];
  const double v = W * b[1] - sy * b[2] + sx * b[3];
  const double d = std::sqrt(u * u + v * v);
  // A single match, or points that all coincide, gives u = v = 0: no direction to normalise.
  if (d < static_cast<double>(0.001f)) return false;
  // For a fixed rotation the best translation carries the source centroid onto the target
  // centroid.
  auto withTranslation = [&](double a, double bb, double* q) {
    q[0] = a;
    q[1] = bb;
    q[2] = (b[2] - (a * sx + bb * sy)) / W;
    q[3] = (b[3] - (-bb * sx + a * sy)) / W;
  };
  // Both (u, v) / d and its opposite are stationary points under a^2 + b^2 = 1, so the one with
  // the lower residual is kept; a tie keeps the first.
  double flipped[4];
  withTranslation(u / d, v / d, p);
  withTranslation(-u / d, -v / d, flipped);
  if (acc.energy(flipped) < acc.energy(p)) std::memcpy(p, flipped, sizeof(flipped));
  return true;
}

// Rewrites the projective normal equations for both point sets moved to their weighted
// centroids and scaled to a mean squared distance of 2 from it. Every normalised regressor
// component and target is the same linear combination of the original ones for both rows of a
// match, so the augmented matrix [A b; b^T S] transforms as G' = T G T^T.
struct Normalisation {
  double k, cx, cy;    // source scale and centroid
  double kt, ctx, cty; // target scale and centroid
};

bool Normalise(double A[8][8], double b[8], double& S, Normalisation& nm) {
  // The constant of the second rows sits at index 5 here, so this is the total weight; A[0][4] and
  // A[1][4] are the weighted sums of x and y.
  const double W = A[5][5];
  if (W < 0.001) return false;
  const double sumX = A[0][4], sumY = A[1][4];
  // The weighted squared spread about the centroid, sum |p|^2 - |sum p|^2 / W, got from the sums
  // alone. The same is done for the targets with S, b[4] and b[5].
  const double s2 = A[0][0] + A[1][1] - (sumX * sumX + sumY * sumY) / W;
  const double t2 = S - (b[4] * b[4] + b[5] * b[5]) / W;
  // Points or targets that all but coincide would make the scales below blow up.
  if (s2 < 0.001 || t2 < 0.001) return false;
  // If the mean squared distance from the centroid is 200, s2 = 200 W and the scale is sqrt(2 /
  // 200) = 0.1, which brings that mean to 2.
  nm = {std::sqrt(2.0 * W / s2), sumX / W, sumY / W, std::sqrt(2.0 * W / t2), b[4] / W, b[5] / W};
  constexpr int N = kProjectiveParams + 1; // the target is component 8
  double G[N][N];
  for (int i = 0; i < kProjectiveParams; ++i) {
    // Only the upper triangle of A is filled, but the products below need both halves.
    for (int j = 0; j < kProjectiveParams; ++j) G[i][j] = i <= j ? A[i][j] : A[j][i];
    G[i][8] = G[8][i] = b[i];
  }
  G[8][8] = S;
  const double k = nm.k, kk = nm.k * nm.kt;
  double T[N][N] = {};
  // Row i of T writes normalised component i in terms of the old ones. Component 4 is 1 in the
  // first row of a match and 0 in the second, component 5 the reverse, so each centroid shift
  // touches only its own row.
  T[0][0] = k, T[0][4] = -k * nm.cx;
  T[1][1] = k, T[1][4] = -k * nm.cy;
  T[2][2] = k, T[2][5] = -k * nm.cx;
  T[3][3] = k, T[3][5] = -k * nm.cy;
  T[4][4] = 1.0;
  T[5][5] = 1.0;
  // The product -k(x - cx) * kt(t - ct) expands to kk * (-x t + ct x + cx t - cx ct). Those terms
  // are components 6, 0 or 2, 8, and 4 or 5; the pairs are there because t is x' in the first row
  // and y' in the second.
  T[6][6] = kk, T[6][0] = kk * nm.ctx, T[6][2] = kk * nm.cty, T[6][8] = kk * nm.cx;
  T[6][4] = -kk * nm.cx * nm.ctx, T[6][5] = -kk * nm.cx * nm.cty;
  T[7][7] = kk, T[7][1] = kk * nm.ctx, T[7][3] = kk * nm.cty, T[7][8] = kk * nm.cy;
  T[7][4] = -kk * nm.cy * nm.ctx, T[7][5] = -kk * nm.cy * nm.cty;
  T[8][8] = nm.kt, T[8][4] = -nm.kt * nm.ctx, T[8][5] = -nm.kt * nm.cty;
  double TG[N][N];
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      double sum = 0.0;
      for (int m = 0; m < N; ++m) sum += T[i][m] * G[m][j];
      TG[i][j] = sum;
    }
  for (int i = 0; i < N; ++i)
    for (int j = i; j < N; ++j) {
      double sum = 0.0;
      for (int m = 0; m < N; ++m) sum += TG[i][m] * T[j][m];
      if (j < kProjectiveParams)
        A[i][j] = sum;
      else if (i < kProjectiveParams)
        b[i] = sum;
      else
        S = sum;
    }
  return true;
}

// Maps parameters fitted in normalised coordinates back: H = Tt^-1 H' Ts, scaled to H22 = 1.
bool Denormalise(const Normalisation& nm, double p[8]) {
  // The parameters run m00, m01, m10, m11, tx, ty, g, h, so the translation comes from indices 4
  // and 5.
  const double Hn[3][3] = {{p[0], p[1], p[4]}, {p[2], p[3], p[5]}, {p[6], p[7], 1.0}};
  const double Ts[3][3] = {{nm.k, 0.0, -nm.k * nm.cx}, {0.0, nm.k, -nm.k * nm.cy}, {0, 0, 1}};
  const double TtInv[3][3] = {{1.0 / nm.kt, 0.0, nm.ctx}, {0.0, 1.0 / nm.kt, nm.cty}, {0, 0, 1}};
  double HT[3][3], H[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      HT[i][j] = Hn[i][0] * Ts[0][j] + Hn[i][1] * Ts[1][j] + Hn[i][2] * Ts[2][j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      H[i][j] = TtInv[i][0] * HT[0][j] + TtInv[i][1] * HT[1][j] + TtInv[i][2] * HT[2][j];
  const double den = H[2][2]; // 1 - g k cx - h k cy
  // The source origin would map almost to infinity, and such a matrix cannot be scaled to a last
  // entry of 1.
  if (std::fabs(den) < 0.001) return false;
  const double q[8] = {H[0][0], H[0][1], H[1][0], H[1][1], H[0][2], H[1][2], H[2][0], H[2][1]};
  for (int i = 0; i < 8; ++i) p[i] = q[i] / den;
  return true;
}

bool SolveLinear(const TransformFitAccumulator& acc, double* p) {
  // Works on copies because Normalise rewrites the sums while the accumulator is const.
  double A[8][8], b[8], S = acc.S;
  std::memcpy(A, acc.A, sizeof(A));
  std::memcpy(b, acc.b, sizeof(b));
  Normalisation nm{};
  const bool projective = IsProjective(acc.kind);
  if (projective && !Normalise(A, b, S, nm)) return false;
  const int32_t n = acc.n;
  TalvixMatrix m(n, n);
  TalvixVector v(n);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) m(i, j) = A[i][j];
    v(i) = b[i];
  }
  // The lower half still holds the zeros from init, and LU needs the full matrix.
  m.mirrorUpperToLower();
  if (!TalvixSolveLU(std::move(m), v)) return false;
  // v went in as the right-hand side and now holds the solution.
  for (int32_t i = 0; i < n; ++i) p[i] = v(i);
  return !projective || Denormalise(nm, p);
}

// The transpose turns column-vector form into row-vector form: the translation x at m(0, 2) lands
// at t.at(2, 0).
Transform3x3 RowForm(const TalvixMatrix& m) {
  Transform3x3 t;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) t.at(r, c) = m(c, r);
  return t;
}

// Source position of feature f in frame - 1, when it is tracked in the list and was present.
bool TrackedPair(const QV_FeatureTable* table, const QV_FeatureList* list, int32_t frame, int32_t f,
                 const QV_TrackedFeature** before) {
  const QV_TrackedFeature& prior = table->cell(f, frame - 1);
  *before = &prior;
  return list->features[f]->status == 0 && prior.status >= 0;
}

int32_t CheckedFeatureCount(int32_t frame, const QV_FeatureTable* table,
                            const QV_FeatureList* list) {
  // The lower bound of 1 keeps frame - 1 a valid column of the table.
  if (!table || !list || frame < 1 || frame > table->frameCount) PLThrow(kPLErrInvalid);
  // List and table are matched by index, so only the indices present in both can be used.
  return table->featureCount < list->count ? table->featureCount : list->count;
}

void CheckTracks(int32_t frame, const QV_FeatureTable* table, QV_FeatureList* list,
                 const Transform3x3& t, int32_t count, float* value, double limit2) {
  // limit2 is a squared distance. An offset of (1, 1) has the square 2, so it passes a limit of
  // 2.5 and fails a limit of 1.
  const int32_t features = CheckedFeatureCount(frame, table, list);
  int32_t kept = 0;
  for (int32_t f = 0; f < features; ++f) {
    const QV_TrackedFeature* prior;
    if (!TrackedPair(table, list, frame, f, &prior)) continue;
    const double v[3] = {prior->x, prior->y, 1.0};
    double predicted[3];
    t.applyToVector(v, predicted);
    QV_TrackedFeature& now = *list->features[f];
    const double dx = predicted[0] - now.x, dy = predicted[1] - now.y;
    // A prediction that is NaN fails this test too and marks the feature lost.
    if (dx * dx + dy * dy < limit2) {
      // The measured position is given up for the predicted one, so what is stored from the list
      // afterwards follows the transform.
      now.x = static_cast<float>(predicted[0]);
      now.y = static_cast<float>(predicted[1]);
      ++kept;
    } else {
      now.status = -1;
    }
  }
  *value = count > 0 ? static_cast<float>(kept) / static_cast<float>(count) : 0.0f;
}

} // namespace

// Must run before the first addMatch: the sums have no initial values of their own, and n decides
// the row layout.
void TransformFitAccumulator::init(int32_t k) {
  kind = k;
  n = ParameterCount(k);
  std::memset(A, 0, sizeof(A));
  std::memset(b, 0, sizeof(b));
  S = 0.0;
}

void TransformFitAccumulator::addMatch(double x, double y, double xt, double yt, double w) {
  // Each match gives two rows, r1 predicting x' and r2 predicting y'; entries not set below stay
  // 0.
  double r1[8] = {}, r2[8] = {};
  double t1 = xt, t2 = yt;
  switch (n) {
  case 2:
    r1[0] = 1.0;
    r2[1] = 1.0;
    // The unknowns are the offsets themselves, so the targets become the moves. (1,1) -> (4,5)
    // adds b = (3, 4) and S = 25.
    t1 = xt - x;
    t2 = yt - y;
    break;
  case 4:
    // x' = a x + b y + tx and y' = a y - b x + ty, so both rows share a and b.
    r1[0] = x, r1[1] = y, r1[2] = 1.0;
    r2[0] = y, r2[1] = -x, r2[3] = 1.0;
    break;
  case 6:
    r1[0] = x, r1[1] = y, r1[4] = 1.0;
    r2[2] = x, r2[3] = y, r2[5] = 1.0;
    break;
  default:
    // Multiplying x' = (m00 x + m01 y + tx) / (g x + h y + 1) by its denominator makes it linear
    // in the parameters. The residual is therefore weighted by that denominator and is not a plain
    // pixel distance.
    r1[0] = x, r1[1] = y, r1[4] = 1.0, r1[6] = -x * xt, r1[7] = -y * xt;
    r2[2] = x, r2[3] = y, r2[5] = 1.0, r2[6] = -x * yt, r2[7] = -y * yt;
    break;
  }
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = i; j < n; ++j) A[i][j] += w * (r1[i] * r1[j] + r2[i] * r2[j]);
    b[i] += w * (r1[i] * t1 + r2[i] * t2);
  }
  S += w * (t1 * t1 + t2 * t2);
}

float TransformFitAccumulator::energy(const double* p) const {
  // Expands to S - 2 p.b + p^T A p, with the off-diagonal terms doubled because only the upper
  // triangle is stored. For the translation (3, 4) with A the identity, b = (3, 4) and S = 25,
  // this is 25 - 50 + 25 = 0.
  double e = S;
  for (int32_t i = 0; i < n; ++i) {
    e -= 2.0 * p[i] * b[i];
    e += A[i][i] * p[i] * p[i];
    for (int32_t k = i + 1; k < n; ++k) e += 2.0 * A[i][k] * p[i] * p[k];
  }
  return static_cast<float>(e);
}

bool TransformFitAccumulator::solve(TalvixMatrix& out) const {
  double p[8] = {};
  if (!(kind == 1 ? SolveRigid(*this, p) : SolveLinear(*this, p))) return false;
  // A correspondence that is not finite poisons the sums: such a fit has failed.
  for (int32_t i = 0; i < n; ++i)
    if (!std::isfinite(p[i])) return false;
  // Starting from the identity leaves the bottom row at 0, 0, 1 for the kinds that do not set it.
  TalvixMatrix m = TalvixMatrix::identity(3);
  switch (n) {
  case 2:
    m(0, 2) = p[0];
    m(1, 2) = p[1];
    m(1, 0) = -0.0;
    break;
  case 4:
    m(0, 0) = p[0], m(0, 1) = p[1], m(0, 2) = p[2];
    m(1, 0) = -p[1], m(1, 1) = p[0], m(1, 2) = p[3];
    break;
  default:
    m(0, 0) = p[0], m(0, 1) = p[1], m(0, 2) = p[4];
    m(1, 0) = p[2], m(1, 1) = p[3], m(1, 2) = p[5];
    if (n == kProjectiveParams) m(2, 0) = p[6], m(2, 1) = p[7];
    break;
  }
  // Written only once all has succeeded, so a caller that passes in an identity still has it after
  // a failure.
  out = std::move(m);
  return true;
}

Transform3x3 fitTransformFromMatches(const TalvixFeatMatchList& matches, int32_t kind) {
  // Caught before init, which would take -1 for a projective kind.
  if (kind == -1) return Transform3x3();
  TransformFitAccumulator acc;
  acc.init(kind);
  for (int32_t i = 0; i < matches.count; ++i) {
    const TalvixFeatMatch& m = matches.items[i];
    acc.addMatch(m.x0, m.y0, m.x1, m.y1, 1.0);
  }
  TalvixMatrix m = TalvixMatrix::identity(3);
  // The result is ignored on purpose: on failure m is still the identity set above.
  acc.solve(m);
  return RowForm(m);
}

Transform3x3 fitTransformFromTracks(int32_t frame, const QV_FeatureTable* table,
                                    const QV_FeatureList* list, int32_t /*count*/, int32_t kind,
                                    float* value) {
  const int32_t features = CheckedFeatureCount(frame, table, list);
  TransformFitAccumulator acc;
  acc.init(kind);
  for (int32_t f = 0; f < features; ++f) {
    const QV_TrackedFeature* prior;
    if (!TrackedPair(table, list, frame, f, &prior)) continue;
    acc.addMatch(prior->x, prior->y, list->features[f]->x, list->features[f]->y, 1.0);
  }
  TalvixMatrix m = TalvixMatrix::identity(3);
  acc.solve(m);
  // Set even when solve gave up and the identity is returned, so 1 means only that the fit has
  // run.
  if (value) *value = 1.0f;
  return RowForm(m);
}

Transform3x3 checkTracksAgainstTransform(int32_t frame, const QV_FeatureTable* table,
                                         QV_FeatureList* list, const Transform3x3& t, int32_t count,
                                         float* value) {
  if (!value) PLThrow(kPLErrInvalid);
  // value is both input and output: at 0 there is no transform worth testing, and the list stays
  // untouched.
  if (*value == 0.0f) return t;
  CheckTracks(frame, table, list, t, count, value, 2.5);
  return t;
}

Transform3x3 checkTracksAgainstTransformWithFlow(int32_t frame, const QV_FeatureTable* table,
                                                 QV_FeatureList* list, const Transform3x3& t,
                                                 int32_t count, float* value, const PLImage& flow,
                                                 int32_t width, int32_t height) {
  if (!value || flow.channels != 2 || flow.pixelType != kPLPixelFloat || !flow.pixels)
    PLThrow(kPLErrInvalid);
  const int32_t features = CheckedFeatureCount(frame, table, list);
  // The flow covers the half-size proxy; a size that leaves no span on either side revives
  // nothing rather than dividing by zero.
  const float spanX = static_cast<float>(flow.width / 2 - 1);
  // The last usable row index of the half-size flow, which fills only the top-left quarter of the
  // plane.
  const float spanY = static_cast<float>(flow.height / 2 - 1);
  if (width > 1 && height > 1 && spanX > 0.0f && spanY > 0.0f) {
    // First and last columns are made to coincide. With both widths 100 the span is 49, so column
    // 99 reads flow column 49, and a flow of 3 there becomes 3 * 99 / 49, about 6.06 pixels.
    const float toFlowX = spanX / static_cast<float>(width - 1);
    const float toFlowY = spanY / static_cast<float>(height - 1);
    const float fromFlowX = static_cast<float>(width - 1) / spanX;
    const float fromFlowY = static_cast<float>(height - 1) / spanY;
    for (int32_t f = 0; f < features; ++f) {
      QV_TrackedFeature& now = *list->features[f];
      const QV_TrackedFeature& prior = table->cell(f, frame - 1);
      // Only the status -1 is revived; features with another status are left as they are.
      if (now.status != -1 || prior.status < 0) continue;
      float u, v;
      SampleFlowBilinear(flow, toFlowX * prior.x, toFlowY * prior.y, &u, &v);
      // The move starts from the position in frame - 1, as the flow was sampled there.
      now.x = prior.x + fromFlowX * u;
      now.y = prior.y + fromFlowY * v;
      now.status = 0;
    }
  }
  // Runs after the revival, so a revived feature must also agree with t or it is marked lost
  // again.
  CheckTracks(frame, table, list, t, count, value, 1.0);
  return t;
}

void SampleFlowBilinear(const PLImage& flow, float x, float y, float* u, float* v) {
  // Positions outside the image take the value of its nearest edge.
  const PLVec4 s = SampleBilinearClamp<float, 2>(&flow, x, y);
  *u = s.v[0];
  *v = s.v[1];
}
