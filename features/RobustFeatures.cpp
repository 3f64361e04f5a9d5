/*
 * Finds distinctive points in an image at several scales and attaches a 64-value gradient
 * descriptor to each. detectRobustFeatures drives it: a shrunken float image feeds the detector's
 * levels, findExtrema picks peaks of each level's Hessian determinant, refineKeypoints moves them
 * to sub-pixel positions, and optional thinning and masking drop some. DescribeAll then spreads
 * orientation and descriptor work over threads and joins the results. Candidate positions are in
 * working-image pixels throughout; dividing by 2^octave gives level pixels. The order matters:
 * refinement doubles each size, which the description step halves again, and a descriptor needs
 * the angle set first.
 */
#include "features/RobustFeatures.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "colour/ColourOps.h"
#include "features/TalvixMatrix.h"
#include "image/OpenCL/DeviceManager.h"
#include "image/Resize.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// The base-2 logarithm of e, which lets exp(x) be computed as fastExp2(x * kLog2e).
constexpr float kLog2e = 1.4426950216293335f;
// 4 x 4 blocks of four sums each.
constexpr int32_t kDescriptorLength = 64;

// Turns a returned error code into a PLErr, so that failures of calls and of pool threads leave by
// the same catch blocks.
void ThrowIfFailed(int32_t code) {
  if (code != 0) PLThrow(code);
}

// The number of working-image pixels that one pixel of a level in this octave spans: 1, 2, 4 and
// so on.
float OctaveRatio(int64_t octave) {
  return static_cast<float>(std::pow(2.0, static_cast<double>(octave)));
}

// The index (int)v when it names one of n samples, else -1 (also for a v that is not a number).
int32_t TruncIndex(double v, int32_t n) {
  // The cast drops the fraction towards zero, so -0.7 still names sample 0; that is why the lower
  // bound is -1 and not 0. Testing before the cast also keeps values that do not fit an int away
  // from it.
  return v > -1.0 && v < static_cast<double>(n) ? static_cast<int32_t>(v) : -1;
}

// A sample of a plane, 0 outside it: the gradients are 0 near the border anyway, and rotated
// description patterns may reach past it.
float SampleOrZero(const QV_FloatImage& plane, int32_t x, int32_t y) {
  return x >= 0 && y >= 0 && x < plane.width && y < plane.height ? plane.row(y)[x] : 0.0f;
}

// Point indices bucketed on a square grid over the working image, so that the points within a
// reach of a position are found among the 3 x 3 cells around it instead of among all points.
class PointGrid {
public:
  PointGrid(float width, float height, float reach, int32_t capacity) {
    // A little more than the reach, so that rounding never puts two points within reach of each
    // other two cells apart; no more than 1024 cells along the longer side.
    const float longer = std::max(std::max(width, height), 1.0f);
    // With a reach of 4 on an 800-pixel side the cell is 4.04 and the side gets 199 columns.
    cell_ = std::max(reach * 1.01f, longer / 1024.0f);
    // A reach that is not a finite number ends up here and gets one very large cell size, so the
    // column and row counts stay small.
    if (!(cell_ > 0.0f) || !std::isfinite(cell_)) cell_ = longer;
    cols_ = static_cast<int32_t>(std::max(width, 1.0f) / cell_) + 1;
    rows_ = static_cast<int32_t>(std::max(height, 1.0f) / cell_) + 1;
    // Each cell holds a linked list: heads_ has the index of its first point, next_ the index that
    // follows each point, and -1 ends a list. Capacity must exceed the largest index ever
    // inserted.
    heads_ = QVMemBlock(QVMemCheckedSize(static_cast<uint64_t>(cols_) * rows_, sizeof(int32_t)));
    next_ = QVMemBlock(QVMemCheckedSize(static_cast<uint64_t>(std::max(capacity, 1)),
                                        sizeof(int32_t)));
    std::fill(heads_.as<int32_t>(), heads_.as<int32_t>() + static_cast<int64_t>(cols_) * rows_, -1);
  }

  // The index must not be in the grid already, since its single next_ slot can serve one list
  // only. New points go to the front, so a list does not run in index order.
  void insert(int32_t index, float x, float y) {
    int32_t& head = heads_.as<int32_t>()[cellOf(x, y)];
    next_.as<int32_t>()[index] = head;
    head = index;
  }

  // Takes the position the point was inserted with, because the cell is worked out from it again.
  // Walking the links themselves rather than the points makes the first entry no special case; an
  // index that is not in the cell changes nothing.
  void remove(int32_t index, float x, float y) {
    int32_t* link = &heads_.as<int32_t>()[cellOf(x, y)];
    int32_t* next = next_.as<int32_t>();
    while (*link >= 0 && *link != index) link = &next[*link];
    if (*link == index) *link = next[index];
  }

  // visit(index) for every point in the cells around (x, y), in no set order.
  template <class Visit> void visitNear(float x, float y, Visit&& visit) const {
    const int32_t cx = coord(x, cols_), cy = coord(y, rows_);
    const int32_t* heads = heads_.as<int32_t>();
    const int32_t* next = next_.as<int32_t>();
    for (int32_t gy = std::max(cy - 1, 0); gy <= std::min(cy + 1, rows_ - 1); ++gy)
      for (int32_t gx = std::max(cx - 1, 0); gx <= std::min(cx + 1, cols_ - 1); ++gx)
        for (int32_t i = heads[static_cast<int64_t>(gy) * cols_ + gx]; i >= 0; i = next[i]) visit(i);
  }

private:
  // Positions outside the image, and ones that are not numbers, land in an edge cell instead of
  // out of bounds. Clamping never moves two cells further apart, so the 3 x 3 search still holds
  // for them.
  int32_t coord(float v, int32_t n) const {
    const float t = v / cell_;
    if (!(t > 0.0f)) return 0;
    return t < static_cast<float>(n - 1) ? static_cast<int32_t>(t) : n - 1;
  }
  int64_t cellOf(float x, float y) const {
    return static_cast<int64_t>(coord(y, rows_)) * cols_ + coord(x, cols_);
  }

  float cell_ = 1.0f;
  int32_t cols_ = 1;
  int32_t rows_ = 1;
  QVMemBlock heads_;
  QVMemBlock next_;
};

float SquaredDistance(float ax, float ay, float bx, float by) {
  const float dx = ax - bx, dy = ay - by;
  return dx * dx + dy * dy;
}

// Flags, one per candidate, all set.
QVMemBlock KeepFlags(int32_t count) {
  // At least one byte is requested, so an empty candidate list still gets a real block.
  QVMemBlock flags(static_cast<uint64_t>(std::max(count, 1)));
  std::memset(flags.get(), 1, static_cast<size_t>(std::max(count, 1)));
  return flags;
}

// Orientation weights G(a, b) = exp(-(a^2 + b^2) / 12.5) / (12.5 pi), a, b = 0..6.
struct OrientationWeights {
  // Indexed by the absolute offsets, since the weight is the same in all four quadrants. 12.5 is
  // twice the square of a spread of 2.5 sampling steps.
  float g[7][7];
  OrientationWeights() {
    for (int a = 0; a < 7; ++a)
      for (int b = 0; b < 7; ++b)
        g[a][b] = static_cast<float>(std::exp(-static_cast<double>(a * a + b * b) / 12.5) /
                                     (12.5 * std::numbers::pi));
  }
};
// Filled during static initialisation and only read afterwards, so the description threads share
// it without locking.
const OrientationWeights kOrientationWeights;

// The sampling step of a candidate's level ((int)(size / 2 / 2^octave + 0.5), formed in double)
// and its position in the level's pixels.
struct LevelFrame {
  // Expects a refined candidate, whose size is twice that of its level. A level size of 6.4 in
  // octave 1 is stored as 12.8, and 12.8 / 2 / 2 + 0.5 = 3.7 gives a step of 3, the same as ds in
  // findExtrema.
  int32_t s;
  float xf, yf;
  explicit LevelFrame(const RobustKeypoint& p) {
    const float ratio = OctaveRatio(p.octave);
    s = static_cast<int32_t>(
        static_cast<float>(static_cast<double>(p.size) * 0.5 / static_cast<double>(ratio) + 0.5));
    xf = p.x / ratio;
    yf = p.y / ratio;
  }
};

// ---- the working image -----------------------------------------------------------------------

// Fills the one-channel float image dst (of image's size) with the luminance of image (channel 0
// of images with fewer than three channels), or with its alpha as numbers.
void FillFromImage(PLImage& dst, PLImage& image, bool alpha) {
  if (alpha) {
    ThrowIfFailed(dst.CopyCHannelIntoCHannelUnscaled(0, &image, 3));
    return;
  }
  ThrowIfFailed(MakeFloatFromChannel(&dst, &image, image.channels >= 3 ? 1 : 3, 1.0f));
}

// Fills the working image from image, through a full-size plane resampled with the triangle
// filter when the working image is smaller. full: that plane, kept for a second fill.
void FillWorkingImage(PLImage& working, PLImage& image, bool alpha, PLImage*& full) {
  if (working.width == image.width && working.height == image.height) {
    FillFromImage(working, image, alpha);
  } else {
    // The plane is made on first need and handed back through the reference; the caller owns it
    // and has to delete it.
    if (!full) full = new PLImage(image.width, image.height, 1, kPLPixelFloat, 1);
    FillFromImage(*full, image, alpha);
    ThrowIfFailed(PLResize(*full, working, 1, 1.0f));
  }
  // Callers read working.pixels directly, so the CPU copy has to be current on return.
  working.SyncToCPU();
}

// Binds the compute device of the calling thread again when the detection leaves, if anything
// bound another one meanwhile.
class DeviceBindingGuard {
public:
  // Without a device manager nothing is recorded and the destructor does nothing. Restoring in the
  // destructor covers exits by exception as well.
  DeviceBindingGuard() : device_(gDeviceManager ? DeviceManager::CurrentDevice() : nullptr) {}
  ~DeviceBindingGuard() {
    if (gDeviceManager && DeviceManager::CurrentDevice() != device_)
      SetThreadDevice(gDeviceManager, device_);
  }

private:
  ComputeDevice* device_;
};

// ---- description -------------------------------------------------------------------------------

struct DescribeJob {
  TalvixRobustFeatPointSet** sets; // one per thread, not owning their points
  int32_t* errors;                 // one per thread
  RobustKeypointArray* candidates;
  const RobustFeatDetector* detector;
  float r;       // 1 / s: working to input pixels
  float lastRow; // the input's height - 1
};

// Describes candidates first to last, both included. Thread t writes only sets[t], errors[t] and
// its own candidates, so no locking is needed. A PLErr must not leave the pool thread; its code is
// stored for DescribeAll to raise.
void describeKeypointRows(int32_t t, bool, int32_t first, int32_t last, const DescribeJob* job) {
  try {
    TalvixRobustFeatPointSet& set = *job->sets[t];
    // Relies on a thread getting a single range per job: a second call with the same t would drop
    // the points of the first.
    set.clearPoints();
    float descriptor[kDescriptorLength];
    for (int32_t i = first; i <= last; ++i) {
      RobustKeypoint& p = job->candidates->items[i];
      job->detector->computeOrientation(p);
      job->detector->computeDescriptor(p, descriptor);
      TalvixRobustFeatPoint* point = new TalvixRobustFeatPoint(2);
      // A point that was not listed belongs to nobody yet, so it is deleted here; listed ones are
      // left to DescribeAll's cleanup.
      if (!point->descriptor || !set.addPoint(point)) {
        delete point;
        PLThrow(kPLErrMemory);
      }
      point->x = job->r * p.x;
      // Turns the y axis round so that 0 is the bottom row: with an input height of 1000, r = 2
      // and p.y = 100, the result is 999 - 200 = 799.
      point->y = job->lastRow - job->r * p.y;
      float* data = static_cast<float*>(point->descriptor);
      // The block holds 66 floats: size, angle, then the 64 descriptor values. The size is stored
      // in working-image pixels, whereas x and y above are scaled to the input.
      data[0] = p.size;
      data[1] = p.angle;
      std::memcpy(data + 2, descriptor, sizeof(descriptor));
    }
  } catch (PLErr e) {
    job->errors[t] = e;
  }
}

// Deletes the points a non-owning set still lists, then empties it.
void DeleteListedPoints(TalvixRobustFeatPointSet& set) {
  // Entries already handed over are null, and deleting null does nothing.
  for (int32_t k = 0; k < set.pointCount(); ++k) delete set.points->items[k];
  set.clearPoints();
}

// Describes every candidate into set, in candidate order. PLErr 1 when memory runs out; the
// points made so far are deleted and set then holds nothing.
void DescribeAll(RobustKeypointArray& candidates, const RobustFeatDetector& detector, float r,
                 float lastRow, TalvixRobustFeatPointSet& set) {
  const int32_t count = candidates.count;
  if (count == 0) return;
  // Every thread gets a list of its own. Joining them by thread number gives candidate order as
  // long as ParallelForRows hands out ascending ranges in that order.
  const int32_t threads = ThreadCountForRows(count);
  QVMemBlock setBlock(QVMemCheckedSize(static_cast<uint64_t>(threads), sizeof(void*)));
  QVMemBlock errorBlock(QVMemCheckedSize(static_cast<uint64_t>(threads), sizeof(int32_t)));
  auto** sets = setBlock.as<TalvixRobustFeatPointSet*>();
  int32_t* errors = errorBlock.as<int32_t>();
  // Cleared before any set is made, so that cleanUp can tell which ones exist if creating them
  // fails half way.
  std::fill(sets, sets + threads, nullptr);
  std::fill(errors, errors + threads, 0);
  // Serves both exits: after success the lists hold only nulls and just the sets go; after a
  // failure the points not yet handed over go with them.
  auto cleanUp = [&] {
    for (int32_t t = 0; t < threads; ++t)
      if (sets[t]) {
        DeleteListedPoints(*sets[t]);
        delete sets[t];
        sets[t] = nullptr;
      }
  };
  try {
    for (int32_t t = 0; t < threads; ++t) {
      sets[t] = new TalvixRobustFeatPointSet();
      if (!sets[t]->points) PLThrow(kPLErrMemory);
    }
    const DescribeJob job{sets, errors, &candidates, &detector, r, lastRow};
    ParallelForRows(threads, count, &describeKeypointRows, &job);
    // Checked before any point is joined, so an error in one thread leaves the result set without
    // points.
    for (int32_t t = 0; t < threads; ++t) ThrowIfFailed(errors[t]);
    // Each point leaves its thread's list as it joins the set, so that a failure part way
    // deletes every point exactly once.
    for (int32_t t = 0; t < threads; ++t) {
      TalvixRobustFeatPointArray& listed = *sets[t]->points;
      for (int32_t k = 0; k < listed.count; ++k) {
        if (!set.addPoint(listed.items[k])) PLThrow(kPLErrMemory);
        listed.items[k] = nullptr;
      }
    }
  } catch (PLErr) {
    cleanUp();
    set.clearPoints();
    throw;
  }
  cleanUp();
}

} // namespace

// ---- candidates ------------------------------------------------------------------------------

void RobustKeypointArray::append(const RobustKeypoint& point) {
  // Capacity runs 1024, 2048, 4096 and so on, and doubling past 2^30 raises the memory error.
  // Growing may move the block, so the point passed in must not be an element of this array.
  if (count == capacity) {
    const int64_t grown = std::max<int64_t>(1024, static_cast<int64_t>(capacity) * 2);
    if (grown > INT32_MAX) PLThrow(kPLErrMemory);
    void* block = QVMemRealloc(items, QVMemCheckedSize(static_cast<uint64_t>(grown), sizeof(point)),
                               static_cast<uint64_t>(capacity) * sizeof(point));
    items = static_cast<RobustKeypoint*>(block);
    capacity = static_cast<int32_t>(grown);
  }
  items[count++] = point;
}

// Closes the gaps in place and keeps the order; kept never passes i, so no item is overwritten
// before it is read. Flags 1, 0, 1 leave items 0 and 2. There must be one flag per candidate, and
// the capacity stays.
void RobustKeypointArray::keep(const uint8_t* flags) {
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i)
    if (flags[i]) items[kept++] = items[i];
  count = kept;
}

void RobustKeypointArray::release() {
  QVMemFree(items);
  items = nullptr;
  count = capacity = 0;
}

float fastExp2(float t) {
  // The limits keep the bit pattern positive and below that of infinity. A t that is not a number
  // becomes -126, because fmax returns its other argument.
  const float held = std::fmin(std::fmax(t, -126.0f), 128.0f);
  const int64_t bits = static_cast<int64_t>((held + 126.94269561767578f) * 8388608.0f);
  return std::bit_cast<float>(static_cast<uint32_t>(bits));
}

float robustWorkingSize(int64_t w, int64_t h, int32_t maxSide, int32_t* workingWidth,
                        int32_t* workingHeight) {
  if (w < 1 || h < 1 || maxSide < 1) PLThrow(kPLErrInvalid);
  const bool wide = w > h;
  // The scale fits the longer side to maxSide and never enlarges: 4000 x 3000 with maxSide 1000
  // gives 0.25 and 1000 x 750, while a smaller image keeps its size and returns 1.
  const float s = static_cast<float>(maxSide) / static_cast<float>(wide ? w : h);
  if (s >= 1.0f) {
    *workingWidth = static_cast<int32_t>(w);
    *workingHeight = static_cast<int32_t>(h);
    return 1.0f;
  }
  // A side that the scale shrinks below one pixel keeps one.
  const int32_t other =
      std::max(1, static_cast<int32_t>(static_cast<float>(wide ? h : w) * s));
  *workingWidth = wide ? maxSide : other;
  *workingHeight = wide ? other : maxSide;
  return s;
}

// A short side of 750 has floor(log2) = 9 and gives 4 octaves. Whenever the result n is above 1,
// dividing the short side by 2^(n-1) still leaves at least 64 pixels (750 / 8 is about 93).
int32_t robustOctaveCount(int32_t w, int32_t h) {
  const int32_t n =
      static_cast<int32_t>(std::floor(std::log2(static_cast<float>(std::min(w, h)))) - 5.0f);
  return n <= 1 ? 1 : n;
}

// Takes the levels in ascending order. Each local maximum competes with points already kept nearby
// from its own level and the one before, either replacing one, joining as new, or being dropped. A
// second pass then compares each level with the next, which the first could not do for points not
// yet replaced.
void RobustFeatDetector::findExtrema(RobustKeypointArray& candidates) const {
  candidates.release();
  RobustKeypointArray maxima;
  for (int32_t i = 0; i < levelCount; ++i) {
    const DetectorLevel& level = levels[i];
    const QV_FloatImage& D = level.determinant;
    const int32_t w = D.width, h = D.height;
    // Only the count is reset, so the block is reused from level to level.
    maxima.count = 0;
    for (int32_t y = 1; y < h - 1; ++y) {
      const float *up = D.row(y - 1), *row = D.row(y), *down = D.row(y + 1);
      for (int32_t x = 1; x < w - 1; ++x) {
        const float v = row[x];
        // Written as negated comparisons so that a value that is not a number is skipped too.
        if (!(v > detectorThreshold) || !(v >= minDetectorThreshold)) continue;
        // Strictly greater than all eight neighbours, so a plateau of equal values yields no
        // maximum.
        if (v > row[x - 1] && v > row[x + 1] && v > up[x - 1] && v > up[x] && v > up[x + 1] &&
            v > down[x - 1] && v > down[x] && v > down[x + 1]) {
          RobustKeypoint m{};
          m.x = static_cast<float>(x);
          m.y = static_cast<float>(y);
          m.response = v;
          maxima.append(m);
        }
      }
    }
    if (maxima.count == 0) continue;

    // The size is in working-image pixels, while ds and margin are in pixels of this level: size
    // 6.4 in octave 1 gives ds = 3 and a margin of about 42.4.
    const float size = level.sigma * derivativeFactor;
    const float ratio = OctaveRatio(level.octave);
    const int32_t ds = static_cast<int32_t>(size / ratio + 0.5f);
    const float margin = static_cast<float>(ds) * 14.142136f;
    // The kept points this level may replace: those of the level before and its own.
    PointGrid grid(static_cast<float>(width), static_cast<float>(height), size,
                   candidates.count + maxima.count);
    // Points of this level enter the grid as they are accepted. Each maximum appends at most one,
    // which is why the grid's capacity is the sum of both counts.
    for (int32_t k = 0; k < candidates.count; ++k)
      if (candidates.items[k].level == i - 1)
        grid.insert(k, candidates.items[k].x, candidates.items[k].y);

    for (int32_t n = 0; n < maxima.count; ++n) {
      const float x = maxima.items[n].x, y = maxima.items[n].y;
      // Positions of different octaves can only be compared in working-image pixels; the border
      // test below needs x and y in level pixels.
      const float X = x * ratio, Y = y * ratio;
      int32_t found = -1;
      // The grid visits in no set order, so the lowest index is chosen explicitly to keep the
      // result repeatable.
      grid.visitNear(X, Y, [&](int32_t k) {
        const RobustKeypoint& e = candidates.items[k];
        if ((e.level == i - 1 || e.level == i) && (found < 0 || k < found) &&
            SquaredDistance(e.x, e.y, X, Y) <= size * size)
          found = k;
      });
      const float response = std::fabs(maxima.items[n].response);
      // On equal responses the point found earlier stays.
      if (found >= 0 && !(response > candidates.items[found].response)) continue;
      // Demands room for the margin plus a pixel on every side. With a margin of 42.43, column 43
      // is the first accepted: 43 - 42.43 + 0.5 truncates to 1, less 1 is 0, whereas column 42
      // gives -1.
      if (static_cast<int32_t>(x - margin + 0.5f) - 1 < 0 ||
          static_cast<int32_t>(x + margin + 0.5f) + 1 >= w ||
          static_cast<int32_t>(y - margin + 0.5f) - 1 < 0 ||
          static_cast<int32_t>(y + margin + 0.5f) + 1 >= h)
        continue;
      RobustKeypoint point{size, 0.0f, static_cast<int32_t>(level.octave), X, Y, response, i};
      if (found >= 0) {
        // Must come before the candidate is overwritten, because the old position names the cell
        // to unlink from. The new point keeps the old index, so array order is not strictly level
        // order.
        grid.remove(found, candidates.items[found].x, candidates.items[found].y);
        candidates.items[found] = point;
        grid.insert(found, X, Y);
      } else {
        candidates.append(point);
        grid.insert(candidates.count - 1, X, Y);
      }
    }
  }

  // A point gives way to a stronger one of the next level within its size that comes later.
  const int32_t count = candidates.count;
  QVMemBlock flagBlock = KeepFlags(count);
  uint8_t* keep = flagBlock.as<uint8_t>();
  for (int32_t l = 0; l + 1 < levelCount; ++l) {
    const float size = levels[l].sigma * derivativeFactor;
    PointGrid next(static_cast<float>(width), static_cast<float>(height), size, count);
    bool any = false;
    for (int32_t k = 0; k < count; ++k)
      if (candidates.items[k].level == l + 1) {
        next.insert(k, candidates.items[k].x, candidates.items[k].y);
        any = true;
      }
    if (!any) continue;
    for (int32_t k = 0; k < count; ++k) {
      const RobustKeypoint& a = candidates.items[k];
      if (a.level != l) continue;
      // Uses the sizes as findExtrema set them, equal to the grid's reach; they must not have been
      // doubled yet. Candidates are only flagged here, so a point that is itself to be dropped can
      // still displace another.
      next.visitNear(a.x, a.y, [&](int32_t j) {
        const RobustKeypoint& b = candidates.items[j];
        if (j > k && b.response > a.response &&
            SquaredDistance(a.x, a.y, b.x, b.y) <= a.size * a.size)
          keep[k] = 0;
      });
    }
  }
  candidates.keep(keep);
}

// Fits a quadratic to the 3 x 3 determinant values around each candidate and moves it to the
// extremum by solving Hessian x offset = -gradient. Row values 2, 5, 4 with no vertical or mixed
// term give dx = 1, dxx = -4 and an offset of 0.25 pixels.
void RobustFeatDetector::refineKeypoints(RobustKeypointArray& candidates) const {
  QVMemBlock flagBlock = KeepFlags(candidates.count);
  uint8_t* keep = flagBlock.as<uint8_t>();
  TalvixMatrix A(2, 2);
  TalvixVector b(2);
  for (int32_t n = 0; n < candidates.count; ++n) {
    RobustKeypoint& p = candidates.items[n];
    const QV_FloatImage& D = levels[p.level].determinant;
    const float ratio = OctaveRatio(p.octave);
    const int32_t xi = static_cast<int32_t>(p.x / ratio + 0.5f);
    const int32_t yi = static_cast<int32_t>(p.y / ratio + 0.5f);
    // The differences below read one pixel each way.
    if (xi < 1 || yi < 1 || xi > D.width - 2 || yi > D.height - 2) {
      keep[n] = 0;
      continue;
    }
    const float *up = D.row(yi - 1), *row = D.row(yi), *down = D.row(yi + 1);
    const float dx = 0.5f * (row[xi + 1] - row[xi - 1]);
    const float dy = 0.5f * (down[xi] - up[xi]);
    const float dxx = row[xi - 1] + row[xi + 1] - 2.0f * row[xi];
    const float dyy = up[xi] + down[xi] - 2.0f * row[xi];
    const float dxy = 0.25f * (up[xi - 1] + down[xi + 1]) - 0.25f * (down[xi - 1] + up[xi + 1]);
    A(0, 0) = dxx;
    A(0, 1) = dxy;
    A(1, 0) = dxy;
    A(1, 1) = dyy;
    b(0) = -dx;
    b(1) = -dy;
    // The solver works in b, so after a failure the right-hand side is written again; the negated
    // gradient then serves as the offset and must pass the same test.
    if (!TalvixSolveLU(A, b)) {
      b(0) = -dx;
      b(1) = -dy;
    }
    // An offset beyond one pixel means the peak lies outside the fitted area. Offsets that are not
    // numbers fail the comparison and drop the point as well.
    if (std::fabs(b(0)) <= 1.0 && std::fabs(b(1)) <= 1.0) {
      const double scale = std::pow(2.0f, static_cast<float>(p.octave));
      p.x = static_cast<float>((xi + b(0)) * scale);
      p.y = static_cast<float>((yi + b(1)) * scale);
      p.angle = 0.0f;
      // LevelFrame counts on this doubling, so a candidate has to be refined exactly once before
      // it is described.
      p.size = p.size * 2.0f;
    } else {
      keep[n] = 0;
    }
  }
  candidates.keep(keep);
}

// Of two candidates closer than distance the weaker goes, and on a tie the later one. Points
// already flagged still take part. With responses 5, 3, 9 all close together, the first drops the
// second and then yields to the third, which alone remains.
void thinKeypoints(RobustKeypointArray& candidates, float distance) {
  const int32_t count = candidates.count;
  if (count < 2 || !(distance > 0.0f)) return;
  float right = 0.0f, bottom = 0.0f;
  for (int32_t k = 0; k < count; ++k) {
    right = std::max(right, candidates.items[k].x);
    bottom = std::max(bottom, candidates.items[k].y);
  }
  PointGrid grid(right, bottom, distance, count);
  for (int32_t k = 0; k < count; ++k) grid.insert(k, candidates.items[k].x, candidates.items[k].y);
  QVMemBlock flagBlock = KeepFlags(count);
  uint8_t* keep = flagBlock.as<uint8_t>();
  QVMemBlock orderBlock; // the close later points of one point, by index
  int32_t orderCapacity = 0;
  for (int32_t i = 0; i < count; ++i) {
    const RobustKeypoint& a = candidates.items[i];
    int32_t found = 0;
    grid.visitNear(a.x, a.y, [&](int32_t j) {
      // Each pair is handled once, at its lower index.
      if (j <= i) return;
      const RobustKeypoint& b = candidates.items[j];
      const float dx = a.x - b.x, dy = a.y - b.y;
      if (!(std::sqrt(dx * dx + dy * dy) < distance)) return;
      // The list grows 64, 128, 256 and so on and is kept for the following points; the entries
      // gathered so far are copied over.
      if (found == orderCapacity) {
        const int32_t grown = std::max(64, orderCapacity * 2);
        QVMemBlock bigger(static_cast<uint64_t>(grown) * sizeof(int32_t));
        if (found) std::memcpy(bigger.get(), orderBlock.get(), sizeof(int32_t) * found);
        orderBlock = std::move(bigger);
        orderCapacity = grown;
      }
      orderBlock.as<int32_t>()[found++] = j;
    });
    // Fetched only after the visit, since growing replaces the block.
    int32_t* order = orderBlock.as<int32_t>();
    // The loop below stops at the first stronger neighbour, so its outcome depends on ascending
    // index order, which the grid does not give.
    std::sort(order, order + found);
    for (int32_t n = 0; n < found; ++n) {
      const int32_t j = order[n];
      if (std::fabs(a.response) < std::fabs(candidates.items[j].response)) {
        keep[i] = 0;
        break;
      }
      keep[j] = 0;
    }
  }
  candidates.keep(keep);
}

// The mask must have the working image's size, as positions index it directly. Points outside it
// are dropped, and so are all points when it has no data.
void keepMaskedKeypoints(const QV_FloatImage& mask, RobustKeypointArray& candidates) {
  QVMemBlock flagBlock = KeepFlags(candidates.count);
  uint8_t* keep = flagBlock.as<uint8_t>();
  for (int32_t n = 0; n < candidates.count; ++n) {
    const int32_t x = TruncIndex(candidates.items[n].x, mask.width);
    const int32_t y = TruncIndex(candidates.items[n].y, mask.height);
    keep[n] = x >= 0 && y >= 0 && mask.data && mask.row(y)[x] > 0.99f;
  }
  candidates.keep(keep);
}

// Finds the dominant gradient direction around the point by sliding a 60-degree window over the
// sample angles and taking the direction of the strongest vector sum. It writes only to p, so
// threads can work on different candidates at once.
void RobustFeatDetector::computeOrientation(RobustKeypoint& p) const {
  p.angle = 0.0f;
  const DetectorLevel& level = levels[p.level];
  const LevelFrame f(p);
  // Exactly 109 integer offsets satisfy i * i + j * j < 36; widening the disc means enlarging
  // these arrays.
  float rx[109], ry[109], angle[109];
  int32_t n = 0;
  for (int32_t i = -6; i <= 6; ++i)
    for (int32_t j = -6; j <= 6; ++j) {
      if (i * i + j * j >= 36) continue;
      const int32_t column =
          TruncIndex(static_cast<double>(static_cast<float>(i * f.s) + f.xf) + 0.5, level.gradX.width);
      const int32_t row =
          TruncIndex(static_cast<double>(static_cast<float>(j * f.s) + f.yf) + 0.5, level.gradX.height);
      const float weight = kOrientationWeights.g[std::abs(i)][std::abs(j)];
      rx[n] = weight * SampleOrZero(level.gradX, column, row);
      ry[n] = weight * SampleOrZero(level.gradY, column, row);
      double a = std::atan2(static_cast<double>(ry[n]), static_cast<double>(rx[n]));
      // Brings atan2's range to 0..2 pi, the range the windows run over.
      if (a < 0.0) a += kTwoPi;
      angle[n] = static_cast<float>(a);
      ++n;
    }
  float largest = 0.0f;
  // 42 window starts, from 0 to about 6.15.
  for (float o = 0.0f; o < kTwoPi; o += 0.15f) {
    double e = static_cast<double>(o) + std::numbers::pi / 3.0;
    // A window passing 2 pi has its end brought back by a full turn. For o = 6.0 the end 7.05
    // becomes 0.76, and the window then takes angles above 6.0 or below 0.76.
    if (e > kTwoPi) e = static_cast<double>(o) - 5.0 * std::numbers::pi / 3.0;
    const bool wraps = !(static_cast<double>(o) < e);
    float sumX = 0.0f, sumY = 0.0f;
    for (int32_t k = 0; k < n; ++k) {
      const double a = angle[k];
      const bool inside = wraps ? (a > 0.0 && a < e) || (angle[k] > o && a < kTwoPi)
                                : angle[k] > o && a < e;
      if (inside) {
        sumX = sumX + rx[k];
        sumY = sumY + ry[k];
      }
    }
    const float strength = sumX * sumX + sumY * sumY;
    // Starting from 0 with a strict comparison leaves the angle at 0 where there is no gradient,
    // and keeps the first of equally strong windows.
    if (strength > largest) {
      largest = strength;
      p.angle = std::atan2(sumY, sumX);
    }
  }
}

// Samples gradients on a grid turned to the point's angle, sums them in 4 x 4 overlapping blocks
// and scales the result to unit length. Needs computeOrientation to have run, and room for 64
// floats in out.
void RobustFeatDetector::computeDescriptor(const RobustKeypoint& p, float* out) const {
  const DetectorLevel& level = levels[p.level];
  const LevelFrame f(p);
  const float co = std::cos(p.angle), si = std::sin(p.angle);
  const float fs = static_cast<float>(f.s);
  // With this factor the weight below is a Gaussian with a spread of 2.5 sampling steps, whatever
  // the step is in pixels.
  const float q = 1.0f / (fs * 12.5f * fs);

  // The blocks' 9 x 9 sample windows overlap: the 24 x 24 distinct positions (k, l = -12..11)
  // are sampled once, their gradients turned into the point's axes.
  constexpr int32_t kSide = 24;
  float sampleX[kSide * kSide], sampleY[kSide * kSide], along[kSide * kSide], across[kSide * kSide];
  for (int32_t k = -12; k < 12; ++k)
    for (int32_t l = -12; l < 12; ++l) {
      const int32_t at = (k + 12) * kSide + (l + 12);
      // k runs along the point's direction (co, si) and l along its perpendicular (-si, co), so
      // the pattern turns with the image content.
      const float sx = f.xf - static_cast<float>(l * f.s) * si + static_cast<float>(k * f.s) * co;
      const float sy = f.yf + static_cast<float>(l * f.s) * co + static_cast<float>(k * f.s) * si;
      sampleX[at] = sx;
      sampleY[at] = sy;
      float rx = 0.0f, ry = 0.0f;
      // Checked before the casts below, as converting a float too large for an int is undefined.
      const float tx = (sx - 0.5f) + 0.5f, ty = (sy - 0.5f) + 0.5f;
      // Positions far outside the level (or not numbers) read nothing.
      if (std::fabs(tx) < 1e9f && std::fabs(ty) < 1e9f) {
        const int32_t x1 = static_cast<int32_t>(tx), y1 = static_cast<int32_t>(ty);
        const int32_t x2 = static_cast<int32_t>((sx + 0.5f) + 0.5f);
        const int32_t y2 = static_cast<int32_t>((sy + 0.5f) + 0.5f);
        const float fx = sx - static_cast<float>(x1), fy = sy - static_cast<float>(y1);
        // Bilinear weights, adding up to 1. For sx = 10.25 and sy = 4.5 they are 0.375, 0.125,
        // 0.375 and 0.125 over columns 10 and 11, rows 4 and 5.
        const float w11 = (1.0f - fx) * (1.0f - fy), w21 = fx * (1.0f - fy);
        const float w12 = (1.0f - fx) * fy, w22 = fx * fy;
        rx = w11 * SampleOrZero(level.gradX, x1, y1) + w21 * SampleOrZero(level.gradX, x2, y1) +
             w12 * SampleOrZero(level.gradX, x1, y2) + w22 * SampleOrZero(level.gradX, x2, y2);
        ry = w11 * SampleOrZero(level.gradY, x1, y1) + w21 * SampleOrZero(level.gradY, x2, y1) +
             w12 * SampleOrZero(level.gradY, x1, y2) + w22 * SampleOrZero(level.gradY, x2, y2);
      }
      // The gradient's components along the l and k axes, which makes the sums independent of how
      // the image is turned.
      along[at] = ry * co - rx * si;
      across[at] = rx * co + ry * si;
    }

  float total = 0.0f;
  for (int32_t a = 0; a < 4; ++a)
    for (int32_t b = 0; b < 4; ++b) {
      // Block a covers k from -12 + 5a to -4 + 5a, so neighbours share four rows of samples and
      // the last block ends at 11, the grid's edge. The Gaussian is centred on step -7 + 5a.
      const int32_t ky = -7 + 5 * a, kx = -7 + 5 * b;
      const float cx = 0.5f + static_cast<float>(a), cy = 0.5f + static_cast<float>(b);
      const float xs = f.xf - static_cast<float>(kx * f.s) * si + static_cast<float>(ky * f.s) * co;
      const float ys = f.yf + static_cast<float>(kx * f.s) * co + static_cast<float>(ky * f.s) * si;
      // Signed sums cancel out in alternating texture while the absolute ones do not; keeping both
      // tells such an area from a flat one.
      float dx = 0.0f, dy = 0.0f, mdx = 0.0f, mdy = 0.0f;
      for (int32_t k = -12 + 5 * a; k <= -4 + 5 * a; ++k)
        for (int32_t l = -12 + 5 * b; l <= -4 + 5 * b; ++l) {
          const int32_t at = (k + 12) * kSide + (l + 12);
          const float ex = xs - sampleX[at], ey = ys - sampleY[at];
          const float g1 = fastExp2(std::fmax(-126.0f, (ex * ex + ey * ey) * q * -kLog2e));
          const float u = g1 * along[at], v = g1 * across[at];
          dx = dx + u;
          dy = dy + v;
          mdx = mdx + std::fabs(u);
          mdy = mdy + std::fabs(v);
        }
      // Weights a block by its distance from the middle of the 4 x 4 layout: about exp(-0.11) =
      // 0.89 for the inner blocks and exp(-1) = 0.37 for the corners, before fastExp2's
      // approximation.
      const float g2 = fastExp2(std::fmax(
          -126.0f, ((cy - 2.0f) * (cy - 2.0f) + (cx - 2.0f) * (cx - 2.0f)) * -0.22222222f * kLog2e));
      // Block a = 2, b = 3 fills values 44 to 47.
      float* block = out + 16 * a + 4 * b;
      block[0] = g2 * dx;
      block[1] = g2 * dy;
      block[2] = g2 * mdx;
      block[3] = g2 * mdy;
      // Includes the square of g2 so that total is the squared length of the stored values; the
      // division at the end relies on that.
      total = total + (dx * dx + dy * dy + mdx * mdx + mdy * mdy) * (g2 * g2);
    }
  // A point without any gradient around it keeps a zero descriptor rather than dividing by 0.
  if (!(total > 0.0f)) return;
  const float norm = std::sqrt(total);
  for (int32_t i = 0; i < kDescriptorLength; ++i) out[i] = out[i] / norm;
}

// Returns false when the levels cannot be allocated or the description fails; invalid arguments
// and other PLErr failures are thrown.
bool detectRobustFeatures(PLImage* image, TalvixRobustFeatPointSet* set, float spacing,
                          int32_t maxSide, bool maskFromAlpha, bool gammaEncode) {
  if (!image || !set || image->width < 1 || image->height < 1 || image->MissingPixels() ||
      image->pixelType == kPLPixelHalf || (maskFromAlpha && image->channels != 4))
    PLThrow(kPLErrInvalid);
  // Declared before the images so that it is destroyed after them, and the binding is restored
  // once their clean-up is done.
  const DeviceBindingGuard binding;
  int32_t W = 0, H = 0;
  const float s = robustWorkingSize(image->width, image->height, maxSide, &W, &H);

  PLImage working(W, H, 1, kPLPixelFloat, 1);
  PLImage* full = nullptr;
  // Holds a reference to the pointer, not its value, so it deletes whatever full names at exit.
  // That is why full is set to null after the early delete below.
  struct DeleteOnExit {
    PLImage*& p;
    ~DeleteOnExit() { delete p; }
  } deleteFull{full};
  FillWorkingImage(working, *image, false, full);
  // Only the alpha fill would use the full-size plane again, so without a mask its memory is freed
  // before the levels are allocated.
  if (!maskFromAlpha) {
    delete full;
    full = nullptr;
  }
  if (gammaEncode) applyGammaScale(working, 2.2f);
  QV_FloatImage buffer;
  buffer.wrap(W, H, reinterpret_cast<float*>(working.pixels));

  RobustFeatDetector detector;
  detector.octaveCount = robustOctaveCount(W, H);
  detector.sublevelCount = 3;
  detector.width = W;
  detector.height = H;
  detector.baseSigma = 1.0f;
  detector.derivativeFactor = 2.0f;
  detector.conductanceKind = kConductanceExp;
  detector.detectorThreshold = 1e-5f;
  detector.minDetectorThreshold = 1e-5f;
  detector.contrastFactor = 0.001f;
  detector.contrastPercentile = 0.7f;
  detector.contrastBins = 300;
  if (!detector.allocateLevels()) return false;
  // Each step reads what the one before left in the levels: smoothing, then derivatives, then the
  // determinant that findExtrema searches. The gradients must stay until the descriptors are made.
  detector.buildScaleSpace(buffer);
  detector.computeDerivatives();
  for (int32_t i = 0; i < detector.levelCount; ++i) {
    DetectorLevel& level = detector.levels[i];
    determinantOfHessian(level.hessXX, level.hessYY, level.hessXY, level.determinant);
  }

  RobustKeypointArray candidates;
  detector.findExtrema(candidates);
  detector.refineKeypoints(candidates);
  // The spacing is given in input pixels: 20 at a scale of 0.25 becomes 5 working pixels. Thinning
  // runs before the mask, so a point that the mask removes may already have displaced a neighbour.
  if (spacing != 0.0f) thinKeypoints(candidates, s * spacing);
  if (maskFromAlpha) {
    // The remaining steps read the detector's levels, not the luminance, so the working image can
    // be overwritten with the alpha.
    FillWorkingImage(working, *image, true, full);
    buffer.wrap(W, H, reinterpret_cast<float*>(working.pixels));
    keepMaskedKeypoints(buffer, candidates);
  }

  // Cleared only now, so a failure during detection leaves the caller's earlier points in place.
  set->clearPoints();
  try {
    DescribeAll(candidates, detector, 1.0f / s, static_cast<float>(image->height - 1), *set);
  } catch (PLErr) {
    // DescribeAll has already emptied the set on this path.
    return false;
  }
  return true;
}
