#pragma once
// A colour analysis that is measured once between an image and a reference and applied later to
// any image without the reference: the record that carries it, the measurement, and the apply.
// The effects that store an analysis keep its fields in their instance records and copy them
// into and out of a ColorTransferStats around these routines.
//
// Kinds (the transfer method's, AnalysisKindOf in StoredAnalysis.h): 1 none, 2 mean shift
// (offsets), 3 gain and offset (gains and offsets), 4 and 5 histogram tables, 8 a histogram table
// of the inverted colours. A table is three planes R, G, B of lutLastIndex + 1 floats over the
// values [lutLow, lutHigh], in the layout of the histogram matching
// (image/statistics/ColourStatistics.h). Colour mode 2 measures and applies in L*a*b*, 4
// (Luminance) applies in RGB and then puts the source's colours back under the new luminance; any
// other mode is RGB.
//
// Images whose values span more than a histogram table resolves (PLTakesRankMatch, decided on
// their range as the live match decides it) are analysed by the rank match instead: the record
// then carries its map (rankMatched, rankMap) and no table, and the apply runs the map as the
// live match runs it, so that the render from the analysis gives what the live match gives.
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/statistics/GlobalTransfer.h"
#include "image/statistics/RankMatch.h"

enum ColorTransferKind : int32_t {
  kStatsNoKind = 0, // a record of no analysis: refused where it is applied
  kStatsNone = 1,   // "None": the source as it is
  kStatsMeanShift = 2,
  kStatsGainOffset = 3,
  kStatsHistogram1 = 4,
  kStatsHistogram2 = 5,
  kStatsInvertedHistogram = 8,
};

// One analysis, as the routines below read and fill it. The table is owned when ownsLut is set.
struct ColorTransferStats {
  ColorTransferStats() = default;
  ~ColorTransferStats() { freeTable(); }
  ColorTransferStats(const ColorTransferStats&) = delete;
  ColorTransferStats& operator=(const ColorTransferStats&) = delete;

  // Frees an owned table; the record then has none (lutBytes and lutLastIndex stay).
  void freeTable();
  // Replaces the table by an owned copy of bytes bytes of table (none for 0). PLErr 1 when the
  // copy cannot be allocated; the record is then unchanged.
  void copyTable(const float* table, int32_t bytes);

  int32_t version = 0;
  int32_t stored = 0;
  int32_t kind = kStatsMeanShift;
  float gains[3] = {};
  float offsets[3] = {};
  int32_t lutLastIndex = 0;
  float lutLow = 0.0f;
  float lutHigh = 1.0f;
  int32_t colorMode = 0;
  int32_t lutBytes = 0;
  float* lut = nullptr;
  double stillTime[4] = {};
  bool ownsLut = false;
  // The analysis is a rank match's map instead of a table (table kinds only).
  bool rankMatched = false;
  PLRankMap rankMap;
};

// The histogram settings an analysis starts from: threshold 1e-4, range [0, 1], 255 bins, bin
// counts held to [128, 8192].
void SetAnalysisHistogramParameters(QVHistogramParameter* parameters);

// The range of a table analysis: the union of the two ranges, and 512 bins per unit of it held
// to the parameters' [minBins, maxBins] (a range that is not a number gets the fewest).
void SetHistogramRange(QVHistogramParameter* parameters, float referenceMin, float referenceMax,
                       float sourceMin, float sourceMax);

// Measures the analysis of record->kind between image (the one to be corrected) and reference,
// each in a float RGBA working copy of its own size (L*a*b* for colour mode 2, where the reference
// is resized to the image's size first, as the live L*a*b* match measures it). Kinds 2 and 3
// fill the offsets (and gains) of the record over the pixels whose alpha is at least the
// parameters' threshold and return null; table kinds set the parameters' range and bins and
// return a new table (QVMemFree) that moves the image's values onto the reference's (kind 4: the
// reference's onto the image's, applied in reflection), or, for images no table resolves, fill
// the record's rank map (dropping its table) and return null; a table drops the record's map;
// kind 8 inverts R, G and B of both inputs in place first. Other kinds measure nothing.
// *status: 0; 7 without a record or when no table can be made (an empty range); the PLErr code of
// any other failure (null is then returned). spanTop: the top of the span [-0.5, 1.5] in the gamma
// space the RGB or L*a*b* images are in, as the live match is handed it (PLColorTransfer; 1.5
// without one): in linear light the RGB histogram kinds take the rank match there
// (PLGridMissesLinearLight), and so does the analysis; elsewhere, where the live Histogram 2 match
// holds a value its table sends past it (PLRankTopHold) or, in L*a*b*, takes the rank match for
// a colour beyond [-0.5, spanTop] (PLLabHoldTop; kPLNoLabHold for a live match held at no top),
// the analysis is the live match's map; where the live Histogram 1 match (in RGB or L*a*b*) takes
// the rank match for such a value, so does the analysis. Where the live match of either kind in
// RGB, or of Histogram 1 in L*a*b*, takes the rank match for a bin the image crowds
// (PLCrowdedBins), so does the analysis.
// wayOut: the exponent PLGamma raises the render's values to as they leave the gamma space the
// images are in (1 without one, in every colour mode): the Histogram 2 table in RGB is judged
// against the live match once out of it too. A table of either histogram kind in RGB, on an
// image with full alpha, whose render lies further from the live road's (ends placed, top held)
// than a quarter of its grid's bin on average, in the gamma space or once out of it, or sends
// more values beyond [-0.5, 1.5] once out of it, gives way to the live road's map of the image's
// values. sourceRedGreen: the analysis in L*a*b* is the
// Chroma match's, whose hold judges its colours with the image's a* (the record itself does not
// tell Chroma from L*a*b*: the render from it takes the Chroma step from the colour space).
float* ComputeColorTransferStats(PLImage* image, PLImage* reference, ColorTransferStats* record,
                                 QVHistogramParameter* parameters, int32_t* status,
                                 float spanTop = 1.5f, float wayOut = 1.0f,
                                 bool sourceRedGreen = false);

// Replaces the record's table by a copy of a table of parameters->bins bins over the parameters'
// range. Nothing without a table or parameters, or with 0 bins. PLErr 1 when the copy cannot be
// allocated (the record is then unchanged).
void storeTransferTable(ColorTransferStats* record, const float* table,
                        const QVHistogramParameter* parameters);

// Applies a record to a float RGBA source into destination (the source is used as working space
// and changed). With a source copy and a blend outside [0.999, 1.0001] the result is then mixed
// with the copy: destination = copy + (destination - copy) x blend. Kind 1 ("None") copies the
// source. 0, or the PLErr code that stopped it (5 for a table the record's sizes do not describe,
// or for a kind no analysis is stored with). sourceRedGreen: a record measured in L*a*b* gives a
// result beyond what colours near RGB's range give the source's a* before it goes back to RGB
// (PLTakeSourceRedGreenBeyond), as the live Chroma match does.
int32_t ApplyColorTransferStats(PLImage* destination, PLImage* source, PLImage* sourceCopy,
                                float blend, const ColorTransferStats* record,
                                bool sourceRedGreen = false);

// Reference means minus image means of R, G and B over the pixels whose alpha is at least the
// threshold (float RGBA images). 0, or the PLErr code.
int32_t ComputeMeanOffsets(PLImage* image, PLImage* reference, float* dR, float* dG, float* dB,
                           float threshold);

// R, G and B of every pixel of a float RGBA image moved by the offsets; alpha untouched; no
// clamping. Throws PLErr 5 for another layout.
void ApplyOffsetRGB(PLImage* image, float dR, float dG, float dB);

// R, G and B of every pixel of a float RGBA image become scale x value + offset; alpha
// untouched. Throws PLErr 5 for another layout.
void ApplyOffsetScale(PLImage* image, float oR, float oG, float oB, float sR, float sG, float sB);
void ApplyOffsetScaleCPU(PLImage* image, float oR, float oG, float oB, float sR, float sG,
                         float sB);
void ApplyOffsetScaleOCL(PLImage* image, float oR, float oG, float oB, float sR, float sG,
                         float sB);
extern int32_t gOpenCLModeApplyOffsetScale;
