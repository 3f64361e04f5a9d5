#pragma once
// Per-level steps on 8-bit and 16-bit pixels as a table of levels.
//
// Where each value of a result depends on its own level alone (the float working copy's
// conversion, per-channel float steps, the conversion back into levels), the result is a table:
// a ramp holding every level of the source's type once goes through the very steps the whole
// image would take, and each pixel is then looked up in it (PLLookUpLevels). The bits of the float
// road, without its full-size float copy (four times the frame's bytes at 8-bit) or its passes
// over it.
#include <cstdint>
#include <functional>
#include <vector>

#include "image/core/PLImage.h"

// What each level of an 8-bit or 16-bit type became: values[4 * level + channel], in the levels
// of outputType. A table from 16-bit levels into 16-bit levels that moves each colour channel's
// levels by one amount held to the range and gives every level one alpha may be kept as that
// (shifts, as PLPixelStepsLevelTableOf keeps it): its values are then empty, and entry c of
// level l is min(max(l + moves[c], 0), 65535) for R, G and B, alpha for alpha.
struct PLLevelTable {
  int32_t levels = 0; // 256 or 65536
  int32_t outputType = -1;
  QVMemVector<uint16_t> values;
  bool shifts = false;
  int32_t moves[3] = {0, 0, 0};
  uint16_t alpha = 0;
};

// The table of `steps` from the levels of sourceType (an image of maxValue sourceMax) into those
// of outputType (maxValue outputMax). The ramp holds each level in R, G and B, and in alpha the
// level too (alphaIsLevel) or the type's maximum. steps takes the ramp's float RGBA working copy
// and returns the float RGBA image of its size to convert into levels (the copy itself or one of
// its own, alive until steps is called again), or null where no table is to be made: then false,
// with *table untouched. A type that is neither 8-bit nor 16-bit, or a result of another layout:
// PLErr 5. Throws PLErr.
bool PLLevelTableOf(int32_t sourceType, float sourceMax, bool alphaIsLevel, int32_t outputType,
                    float outputMax, const std::function<PLImage*(PLImage& levels)>& steps,
                    PLLevelTable* table);

// The same table for steps that take each pixel alone (its result follows from its own values,
// whatever else the image holds), built a band of the ramp at a time: steps is handed each
// band's float RGBA working copy in turn (every band's image well below the least block the
// working memory serves, so that the C library's heap keeps them between frames) and returns
// that band's result, or null where no table is to be made. The entries are those
// PLLevelTableOf gives for the same steps; a 16-bit table into 16-bit levels that is a shift
// with one alpha is kept as one, without its values. Throws PLErr.
bool PLPixelStepsLevelTableOf(int32_t sourceType, float sourceMax, bool alphaIsLevel,
                              int32_t outputType, float outputMax,
                              const std::function<PLImage*(PLImage& levels)>& steps,
                              PLLevelTable* table);

// Each channel of an 8-bit or 16-bit RGBA source looked up in the table at its own level:
// output[c] = table.values[4 * source[c] + c], into an RGBA output of the table's output type and
// the source's size (it may be the source itself). Rows on the worker pool, in the widest kernels
// of PLKernelFamily::LevelLookUp; every level gives the same bytes. A source whose type does not
// have the table's levels, any other output or an incomplete table: PLErr 5.
void PLLookUpLevels(const PLLevelTable& table, const PLImage& source, PLImage& output);
