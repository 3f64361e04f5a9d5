#pragma once
// The ends of a histogram match, placed by their order: the values of each channel beyond the
// outermost thousandth of the counted ones, which the match's tables cannot place. Shared rules:
// ColourStatistics.h.
//
// The match places a value by its share of the counted pixels to within 1e-5 of it (the
// tolerance of BuildHistogramMatchLUT), and a channel's ends are sparse: there that tolerance
// spans a wide run of values. A share within it of none lands on the first bin of the grid, and
// one within it of all on the bin below the last few values. In RGB the first bin is the grid's
// low end (0 or below): from a few hundred thousand pixels on, the lowest blue of a photograph
// matched to itself came out as black and its top values fell onto the ones below them. Where one
// grid serves channels of different ranges (the three of L*a*b*), the first bin is the lowest
// value of any of them: the lowest a* of a photograph came out as its lowest b*, up to 60 units
// away.
#include <cstdint>
#include <memory>

#include "HistogramMatch.h"
#include "image/core/PLImage.h"

// After a histogram match of source towards reference written into output (float RGBA images,
// the output of the source's size and memory of its own, channels 0 to 2 in the space the match
// ran in), per channel, counting the values of pixels with threshold <= alpha whose magnitude is
// at most kPLLargestMeasuredValue (the match's own count):
// - the ends of each image are its values a thousandth of its count in from either extreme of
//   their order (the extremes themselves below a thousand values);
// - a counted source value beyond the source's end takes the reference's value of the same share,
//   from the order of the values (the count of source values beyond it, scaled to the
//   reference's count; a run of tied values stands at its middle rank, so that a clipped
//   extreme does not go to a few outliers at the reference's); a value between two counted ones
//   there (a pixel that does not count) goes in proportion between where they go, where the
//   run of the end's own value, which lies partly within the ends and is not placed, stands at
//   its first rank; one beyond the source's extreme keeps its distance from the reference's
//   extreme;
// - every value within the source's ends, and every value of a channel that either image counts
//   none of, keeps the match's bits.
// So a picture matched to itself comes back as it was, and the values placed stay within the
// reference's counted range but for those beyond the source's. reflected: the output is a table
// applied in reflection (kPLTransferIterativeHistogram), whose blend cleared the pixels of alpha
// not above 0 and divided the colour of those above 1 by their alpha: the first are left as they
// are, the second take the placed values so divided. PLErr 5 for images of another layout or an
// output of another size or on the source's memory; 1 when memory runs out.
// How the ends are measured: from a sample's estimate of them, falling back on bands of rows
// where it misjudged an image; or by the bands alone (a test seam: the renders take the sample's
// road, and the tests compare the two).
enum class PLHistogramEndsRoad { kSampled, kBands };

void PLPlaceHistogramEnds(PLImage& source, PLImage& reference, PLImage& output, float threshold,
                          bool reflected, PLHistogramEndsRoad road = PLHistogramEndsRoad::kSampled);

// PLPlaceHistogramEnds in two steps, for a match that measures its images before it writes its
// output (the output may then lie on the reference): Measure reads the source and the reference
// as the match will see them, Place writes the output once the match is done. The same bits as PLPlaceHistogramEnds of the images as they
// were measured. The measure notes where the source's pixels beyond its ends can lie, so that
// Place visits those alone, and holds its working memory until it goes.
class PLHistogramEnds {
public:
  PLHistogramEnds();
  ~PLHistogramEnds();
  PLHistogramEnds(const PLHistogramEnds&) = delete;
  PLHistogramEnds& operator=(const PLHistogramEnds&) = delete;

  // PLErr 5 for images of another layout, 1 when memory runs out (nothing is then measured).
  void Measure(PLImage& source, PLImage& reference, float threshold,
               PLHistogramEndsRoad road = PLHistogramEndsRoad::kSampled);
  // Whether the measure found a channel to place: without one, Place leaves the output as it is.
  bool Places() const;
  // The values of both images within their ends, of every channel: the least low end and the
  // greatest high end. False, with nothing written, unless every channel is placed.
  bool Bulk(float* low, float* high) const;
  // The placement into output of the measured source (PLErr 5 for another size or layout, or an
  // output on the source's memory).
  void Place(PLImage& source, PLImage& output, bool reflected) const;

private:
  // The placement of one row of w pixels: s the measured source's row, o the output's.
  void PlaceRow(const float* s, float* o, int64_t w, bool reflected) const;
  struct State;
  std::unique_ptr<State> state_;
};

// Where the bulk of each channel's values lies in two images, however far a share of them stands
// apart: per channel the least and the greatest of the values that a sample of each image puts at
// the 40th and 60th hundredths of its order. False, with nothing written, where a channel's sample
// of either holds no measured value (an empty image among them); PLErr 5 for images of another
// layout, 1 when memory runs out.
bool PLSampleCores(PLImage& a, PLImage& b, float threshold, float (&low)[3], float (&high)[3]);
// Per channel, the range of values that do not stand apart from a picture's core (coreLow to
// coreHigh, PLSampleCores): centred on the core, 32 times its width, or 16 units wide, whichever is
// wider. An ordinary picture's values all lie within it, in RGB and in L*a*b*; a plate's sun,
// lamps and sky, and values far below, do not.
void PLNonOutlyingRange(const float (&coreLow)[3], const float (&coreHigh)[3], float (&low)[3],
                        float (&high)[3]);

// PLPlaceHistogramEnds of frames given by their levels (PLLevelImage): output, a float RGBA ramp
// of the source ramp's size, holds the match's value of each source level and receives, for each
// level, the value PLPlaceHistogramEnds gives the frame's pixels of that level. The ends come
// from the counts: no pass over the frames. PLErr 5 for ramps of another layout or an output of
// another size; 1 when memory runs out.
void PLPlaceHistogramEndsLevels(const PLLevelImage& source, const PLLevelImage& reference,
                                PLImage& output, float threshold, bool reflected);
