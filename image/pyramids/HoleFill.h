#pragma once
// Hole filling by a pull-push pyramid over every channel of the image at once.
//
// The known values and their weights (1 at known pixels, 0 in holes) are low-passed and halved
// level by level down to 2 x 2; from the top down, the normalised averages (value / weight) are
// blurred and carried to the next finer level as the start of its holes, and level 0 gives the
// known pixels back their exact values. Each level is a float image holding the channels side by
// side (up to four), with one weight image, which the mask alone decides, shared by them; the
// channels never mix, and values keep their numeric magnitude (no scaling by the maximum). With a
// bound OpenCL device, or more than four channels, the steps run channel by channel over
// one-channel levels (PLSingleChannelFill).
#include <cstdint>
#include <functional>

#include "image/core/PLImage.h"
#include "image/core/Progress.h"

// Mode values of the single-channel passes' OpenCL variants (Dispatch.h, short rule: a bound
// device and mode 2 run the OpenCL variant, anything else the CPU one).
extern int32_t gOpenCLModeSingleChanCopyChannelWithRound;
extern int32_t gOpenCLModeSingleChanAdjust;
extern int32_t gOpenCLModeSingleChanZeroWhereHoles;

// A mask value marks a known pixel when, as a double, it is below these (only 0 for integer
// masks); any other value, NaN included, marks a hole.
inline constexpr double kHoleThreshold8 = 0.004;
inline constexpr double kHoleThreshold16 = 0.000031;
inline constexpr double kHoleThresholdFloat = 0.000031;

// Fills every channel of the image in place where the one-channel hole mask (8-bit, 16-bit or
// float; a mask with more channels is read at its channel 0) marks a hole. A mask of another
// width or height: no work. is360 selects lat-long edges (kPLEdgeLatLong) for equirectangular
// images, else kPLEdgeBounded. An abort reported through progress raises PLErr 6; every other
// failure is raised with its own code. Without a bound OpenCL device an image of up to four
// channels has them filled together (one progress sweep) and is unchanged by a failure; otherwise
// channel by channel, where channels filled before a failure stay filled and the failing channel
// is unchanged. PLErr 5: a null image or mask, or a half-float image or mask.
// scratch: null, or a float image of the image's size and channels with unpadded rows whose pixels
// the fill may overwrite; where the channels go through together with lat-long edges it is their
// full-size working memory, in place of a fresh image of that size (with bounded edges they need
// none). Any other scratch is left alone.
void PLFillHoles(PLImage* image, PLImage* mask, QVIdleAndProgressClass* progress, uint8_t is360,
                 PLImage* scratch = nullptr);

// Work on bands of rows first .. last of a filled image (PLFillHolesThen).
using PLFillRowsDone = std::function<void(int32_t first, int32_t last)>;

// PLFillHoles, then rowsDone(first, last) over every row of the image once its pixels are final
// (a mask of another size: the image as it is; an empty image: no call). Where the channels go
// through together, row by row on the worker that wrote the row, while it is in the cache;
// elsewhere in bands over the whole image after the fill. Each row is handed over once; bands run
// in parallel, so rowsDone touches its own rows alone. Not called after a failure.
void PLFillHolesThen(PLImage* image, PLImage* mask, QVIdleAndProgressClass* progress, uint8_t is360,
                     PLImage* scratch, const PLFillRowsDone* rowsDone);

// The per-channel working pyramid of PLFillHoles.
class PLSingleChannelFill : public QVMem {
public:
  PLSingleChannelFill() = default;
  virtual ~PLSingleChannelFill();
  PLSingleChannelFill(const PLSingleChannelFill&) = delete;
  PLSingleChannelFill& operator=(const PLSingleChannelFill&) = delete;

  // Allocates every level image for a width x height channel; a failure is stored in status and
  // thrown when throwOnFail is 1.
  void init(int32_t throwOnFail, int32_t width, int32_t height);
  // Value and weight pyramids from channel `channel` of the image.
  void buildChannel(PLImage* image, int32_t channel, PLImage* mask, uint8_t is360);
  // Result levels from the top down to level 0.
  void relax(QVIdleAndProgressClass* progress, uint8_t is360);

  // Level sizes: level k is max(W/2, 2) x max(H/2, 2) of level k - 1, up to 2 x 2; at least two
  // levels.
  static int32_t LevelCount(int64_t width, int64_t height);

  int32_t blurPasses = 1;
  PLImage** resultLevels = nullptr;
  PLImage** valueLevels = nullptr;
  PLImage** weightLevels = nullptr;
  PLImage** weightScratchLevels = nullptr;
  int32_t levelCount = 0;
  int32_t width = 0;
  int32_t height = 0;
  float lastColumn = 0.0f;
  float lastRow = 0.0f;
  int32_t topLevel = 0;
  int32_t status = 0;

  // Set once buildChannel has built the weight levels above level 0. They depend on the mask
  // alone, so the channels after the first keep them (rebuilding would give the same bits);
  // clear it before building from another mask.
  uint8_t weightsReady = 0;

private:
  void Release();
};

// One channel of the source into one channel of the destination (same width and height), values
// kept as numbers: integer destinations take v + 0.5 clamped to the type's range and truncated
// (NaN gives 0), float destinations the value itself. PLErr 5 for null images, different sizes,
// channels outside either image or half-float images.
void PLSingleChanCopyChannelWithRound(PLImage* destination, int32_t destinationChannel,
                                      PLImage* source, int32_t sourceChannel);
// Weights from the mask (1 known, 0 hole) and values of holes set to 0; one-channel float values
// and weights of the mask's size.
void PLSingleChanZeroWhereHoles(PLImage* values, PLImage* weights, PLImage* mask);
// result = value / weight where the weight is not 0 (NaN counts as not 0); elsewhere the result
// keeps its value. One-channel float images of one size.
void PLSingleChanAdjust(PLImage* result, PLImage* values, PLImage* weights);

// OpenCL variants, reached only with a bound device and mode 2; PLErr 11 without a device.
void PLSingleChanCopyChannelWithRoundOCL(PLImage* destination, int32_t destinationChannel,
                                         PLImage* source, int32_t sourceChannel);
void PLSingleChanZeroWhereHolesOCL(PLImage* values, PLImage* weights, PLImage* mask);
void PLSingleChanAdjustOCL(PLImage* result, PLImage* values, PLImage* weights);
