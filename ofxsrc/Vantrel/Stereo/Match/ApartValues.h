#pragma once
// Values of a float view that stand apart from its core (a plate's sun, lamps or sky, or values
// far below the rest), judged by the view's own order statistics, and the view held to the range
// of the values that do not.
//
// The core of a channel is the span between the 35th and the 65th hundredths of a sample of the
// view's finite values, so that up to a third of the view on either side may lie far out without
// moving it. A value stands apart when it lies further from the core than four times the core's
// width, or four units where the core is narrower than one: values within [-0.5, 1.5] never stand
// apart from a view whose core lies within [0, 1], and a plate exposed up keeps its own spread.
// A span that reaches across a gap wider than four times the width of its values on either side
// of it (or four units) holds two clusters, each over a third of the view (a plateau far beyond
// the bounds beside a picture within them): the one nearer 0 is the core, taken among the values
// on its side of the gap alone, and the values beyond the gap are judged against it.
#include "image/core/PLImage.h"

// Per colour channel the least and greatest values of a view that do not stand apart.
struct ApartHold {
  bool apart = false; // some value of the view stands apart
  float low[3] = {0.0f, 0.0f, 0.0f};
  float high[3] = {0.0f, 0.0f, 0.0f};
};

// The hold of a float RGBA view whose CPU pixels exist (nothing apart for any other view, and
// for views without finite values). Reads the view only.
ApartHold ApartHoldOf(const PLImage& view);

// Every colour value of a float RGBA image held to the hold's range (not-a-number as it is); the
// image unchanged where nothing stands apart.
void HoldApartValues(PLImage& image, const ApartHold& hold);

// Every colour value of a float RGBA result beyond [low, high] held to the span of [low, high]
// and the global stage's colour at its pixel (global: float RGBA of the result's size, straight
// colour; a value of it that is not a number counts as within): the result then holds a value
// beyond the span only where the global stage holds one on that side, and none further out. With
// premultiplied, the result's colour is its straight colour times its alpha, and so is the span
// (a pixel of alpha 0 or less is left as it is). PLErr 5 for images that do not fit.
void HoldBeyondToGlobal(PLImage& result, const PLImage& global, float low, float high,
                        bool premultiplied);

// Every colour value of a float RGBA result beyond [low, high] held to it (with premultiplied, its
// straight colour; a pixel of alpha 0 or less left as it is): HoldBeyondToGlobal where the global
// stage holds no value beyond the span. PLErr 5 for an image that does not fit.
void HoldWithinSpan(PLImage& result, float low, float high, bool premultiplied);
