#pragma once
// Separable resampling of a whole image into another of any size.
//
// The destination's size, channel count and pixel type define the result; values keep their
// range (8-bit 0..255, 16-bit 0..65535, float as stored) and are never rescaled between the two
// pixel types. Working pixels are four floats (lanes in channel order, lanes at and beyond the
// channel count 0). Each output row is filtered vertically first, on whole source rows that a
// per-thread ring of lines shares between consecutive output rows, then horizontally through a
// table of column taps built once per call.
//
// The filter is chosen by its kind (PLFilterKind); the blur factor widens (> 1) or narrows (< 1)
// it.
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/core/QVMem.h"
#include "image/core/WorkingMemory.h"
#include "image/filtering/Transform3x3.h"

enum PLFilterKind : int32_t {
  kPLFilterBox = 0, // also every code not listed here
  kPLFilterTriangle = 1,
  kPLFilterCatmullRom = 2,       // on the distance's magnitude
  kPLFilterCatmullRomSigned = 3, // the same curve in signed pieces
  kPLFilterMitchell = 4,         // Mitchell-Netravali, B = C = 1/3
  kPLFilterLanczos3 = 5,
  kPLFilterGaussian = 6,
  kPLFilterNarrowGaussianBlur1 = 7, // the resize takes it as the narrow Gaussian with blur 1
  kPLFilterNarrowGaussian = 8,      // the Gaussian with a narrow window
};

inline constexpr int32_t kFilterContributionCapacity = 4096;

// Half-width of the filter of a kind at scale 1.
float FilterSupport(int32_t kind);
// Weight of the filter of a kind at signed distance x (source samples over the filter scale).
float FilterWeight(int32_t kind, float x);
// sin(pi t) / (pi t), 1 at 0.
float Sinc(float t);

// The taps of one output position, each weight broadcast to the four lanes of a pixel.
// Weight k belongs to source index first + k; entries at and beyond last - first are stale.
struct FilterContribution4 {
  FilterContribution4();
  int32_t first;
  int32_t last;
  alignas(16) float weights[kFilterContributionCapacity][4];
};

// The same in scalar form, with the unclamped window width and the clamped window's tap count.
struct FilterContribution {
  FilterContribution();
  int32_t first;
  int32_t last;
  int32_t window;
  int32_t count;
  float weights[kFilterContributionCapacity];
};

// Taps and normalised weights for an output position whose centre lies at `centre` in source
// coordinates (sample i has its centre at i + 0.5), over a source of n samples, with the filter
// stretched by `scale`. Weights sum to 1; leading taps too light to count are dropped and their
// weight goes to the centre tap. PLErr 5 when the window holds more taps than the record.
void ComputeContributions4(float centre, int32_t n, float scale, int32_t kind,
                           FilterContribution4& record);
void ComputeContributions(float centre, int32_t n, float scale, int32_t kind,
                          FilterContribution& record);
// The weights of ComputeContributions4 in scalar form: only first, last and the weights of the
// record are written (nothing is cleared first).
void ComputeContributionsLean(float centre, int32_t n, float scale, int32_t kind,
                              FilterContribution& record);

// A block of width x height four-float pixels, 16-byte aligned; the resizer's line.
struct Float4Buffer : QVMem {
  Float4Buffer() = default;
  ~Float4Buffer() { release(); }
  Float4Buffer(const Float4Buffer&) = delete;
  Float4Buffer& operator=(const Float4Buffer&) = delete;

  // 0, or 1 when the memory cannot be had (the buffer is then empty). Unchanged when the buffer
  // already has this size.
  int32_t allocate(int32_t w, int32_t h);
  void release();
  void clear();
  // Multiplies every pixel by the four factors, lane by lane.
  void scale(const float factor[4]);

  float* data = nullptr; // the allocation's own address sits in the 8 bytes before data
  int32_t width = 0;
  int32_t height = 0;
  int32_t tag = -1; // the source row a ring line holds, -1 for none
  int32_t owns = 0;
};

// A pixel rectangle; x1 and y1 are exclusive.
struct WarpRect {
  int32_t width() const { return x1 > x0 ? x1 - x0 : 0; }
  int32_t height() const { return y1 > y0 ? y1 - y0 : 0; }
  int32_t x0 = 0;
  int32_t y0 = 0;
  int32_t x1 = 0;
  int32_t y1 = 0;
};

// Four points of four floats (x, y, 0, 1): the images of the corners (0, 0), (W, 0), (W, H),
// (0, H) of a warped rectangle, in that order.
struct WarpQuad {
  alignas(16) float points[4][4] = {};
};

// Working state of one thread of one resize, or of one resampling road of the projective warp
// (the set-up variants and the warp's fields; they are defined with the warp, in features/).
class Resampler : public QVMem {
public:
  Resampler() = default;
  virtual ~Resampler() { release(); }
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Builds the lines for a resize of sourceWidth x sourceHeight into destinationWidth x
  // destinationHeight. 0, 1 when a line cannot be allocated, or the code of a PLErr.
  int32_t setup(int32_t sourceWidth, int32_t sourceHeight, int32_t destinationWidth,
                int32_t destinationHeight, int32_t kind, float blur);
  void release();
  // Makes the ring hold at least `length` lines (all untagged). 0 or 1 as setup.
  int32_t growRing(int32_t length);

  // The projective warp's scale-and-offset road: destination (x, y) samples the source at
  // ((x + 0.5 - tx) / sx, (y + 0.5 - ty) / sy). Lines for the source width and the covered
  // rectangle of the destination, the four edge flags. 0, or 1 when memory runs out (the record
  // is then released).
  int32_t setupScaleOffset(int32_t sourceWidth, int32_t sourceHeight, int32_t destWidth,
                           int32_t destHeight, float sx, float sy, float tx, float ty,
                           int32_t filterKind, float blur);
  // The warp's pre-scale: as setupScaleOffset with no offset and no edge flags, but destination
  // pixel j samples the source at pixel-index position j / sx (start offsets x0 + 0.5 sx).
  int32_t setupPreScale(int32_t sourceWidth, int32_t sourceHeight, int32_t destWidth,
                        int32_t destHeight, float sx, float sy, int32_t filterKind, float blur);
  // The warp's general road: the destination, mapped and edge lines (one rectangle row each),
  // the sampler type, the inverse transform, the pre-scale factor m, the source bounds of the
  // pre-scaled copy, the rectangle and the quadrilateral. 0, or 1 when memory runs out.
  int32_t setupWarp(int32_t sourceWidth, int32_t sourceHeight, const WarpRect& rect,
                    const Transform3x3& inverse, const WarpQuad& corners, float m, int32_t type);

  Float4Buffer outputLine;
  Float4Buffer accumulationLine;
  Float4Buffer* ring = nullptr; // lines in ringBlock, which they do not own
  int32_t ringLength = 0;
  QVWorkingBlock ringBlock;
  int32_t kind = 0;
  float horizontalScale = 1.0f;
  float verticalScale = 1.0f;
  float horizontalOffset = 0.5f;
  float verticalOffset = 0.5f;
  int32_t destinationOffsetX = 0;
  int32_t destinationOffsetY = 0;
  int32_t destinationWidth = 0;
  int32_t destinationHeight = 0;
  Transform3x3 transform; // the warp's inverse transform
  // Plain float buffers for users of the record other than the resize (QVMemAlloc blocks).
  float* spareBuffer0 = nullptr;
  float* spareBuffer1 = nullptr;
  float** spareBuffers = nullptr;
  int32_t spareBufferCount = 0;

  // The projective warp's fields. horizontalOffset and verticalOffset above are the start
  // offsets; translationX and translationY the offsets tx and ty of the scale-and-offset road.
  float translationX = 0.0f;
  float translationY = 0.0f;
  float endX = 0.0f; // sx + tx
  float endY = 0.0f; // sy + ty
  WarpRect sourceBounds;
  WarpQuad quad;
  uint8_t edgeTop = 0; // the scaled source begins or ends inside the destination on that side
  uint8_t edgeLeft = 0;
  uint8_t edgeBottom = 0;
  uint8_t edgeRight = 0;
  int32_t samplerType = 0;
  float preScale = 0.0f;
  Float4Buffer mappedLine; // the source positions of one rectangle row: u, then v
  Float4Buffer edgeLine;   // one byte per pixel of a rectangle row: 1 in the warp's edge band
};

// Reads logical row y of an 8-bit, 16-bit or float image of 1 to 4 channels into the line
// (line.width pixels); other layouts leave the line untouched.
void ReadRowToFloat4(const PLImage& image, Float4Buffer& line, int64_t y);
// Writes the line into logical row y from column x: integers clamped to their range and rounded
// (NaN gives 0), floats as they are; other layouts write nothing.
void WriteFloat4ToRow(const Float4Buffer& line, PLImage& image, int64_t x, int64_t y);

// Zeroes the pixels of every row; a null image is ignored. useZeroOperation goes through the
// image's own zeroing operation.
void PLClearImage(PLImage* image, bool useZeroOperation);

// Resizes source into destination (cleared first when clearFirst). Returns 0, 1 when memory
// cannot be had, 5 for a half-float or invalid layout or a blur that is not a positive finite
// number, 7 when either image has no pixels, or the code of a PLErr raised on the way. A
// destination with no rows returns 0 untouched. Same sizes copy without filtering. Source and
// destination must not share pixel memory.
int32_t PLResizeCPU(PLImage& source, PLImage& destination, int32_t kind, float blur,
                    bool clearFirst);
// Where PLResizeRowsCPU hands its rows: row(context, y, line, width) receives destination row y
// as width four-float pixels, exactly the values the CPU resize converts into that row. Rows
// arrive once each, in no set order, from the pool's threads at once; line is valid only during
// the call.
struct PLResizeRowSink {
  void (*row)(void* context, int32_t y, const float* line, int64_t width) = nullptr;
  void* context = nullptr;
};
// The CPU resize of source to the destination's size with every row handed to the sink instead
// of written, so that a caller combining the result with other images row by row needs no
// whole resized image. The destination gives the size and must be a layout the resize writes;
// its pixels are neither read nor written. Returns as PLResizeCPU (5 for a sink without a row
// function); a failure may come after some rows were handed over.
int32_t PLResizeRowsCPU(PLImage& source, PLImage& destination, int32_t kind, float blur,
                        const PLResizeRowSink& sink);
// The CPU resize (cleared first as PLResizeCPU) of the 8-bit RGBA copy of source that
// PLCopyConvertCentered would make at its size, each source row converted as the resize reads
// it, so that the whole copy is never made. source is an 8-bit, 16-bit or float RGBA image (PLErr
// 5 for another); returns as PLResizeCPU.
int32_t PLResizeEightBitCopyCPU(PLImage& source, PLImage& destination, int32_t kind, float blur);
// The GPU variant (optional back end); needs a bound compute device.
int32_t PLResizeOCL(PLImage& source, PLImage& destination, int32_t kind, float blur,
                    bool clearFirst);
// The GPU path for images of different orientation: through a temporary at the smaller size.
int32_t PLResizeOCLAcrossOrientations(PLImage& source, PLImage& destination, int32_t kind,
                                      float blur);
// The entry: dispatches to the CPU or GPU variant, clearing the destination first.
int32_t PLResize(PLImage& source, PLImage& destination, int32_t kind, float blur);

extern int32_t gOpenCLModeResize;
