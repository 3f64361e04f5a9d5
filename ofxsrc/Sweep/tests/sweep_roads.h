#pragma once
// The roads the sweep renders: an effect and every setting that reaches its match, drawn from a
// case's seed with the case's plates; the line that names a case; and the table of what is
// expected to hold on which road today.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sweep_plates.h"

namespace plate_sweep {

enum class EffectKind { kColorBasic, kColor, kColorPlus, kStereo };
inline const char* EffectName(EffectKind e) {
  switch (e) {
  case EffectKind::kColorBasic: return "ColorBasic";
  case EffectKind::kColor: return "Color";
  case EffectKind::kColorPlus: return "ColorPlus";
  case EffectKind::kStereo: return "Stereo";
  }
  return "?";
}

using Settings = std::vector<std::pair<std::string, double>>;

// One case: the effect, its settings, the depth and the two plates.
struct Case {
  uint64_t seed = 0;
  EffectKind effect = EffectKind::kColorBasic;
  std::string depth = kOfxBitDepthFloat;
  Plate source, reference;
  bool selfMatch = false;
  // The settings that reach the road, as the effect names them.
  int method = 0;     // transferMethod (ColorBasic, Color, ColorPlus) or globalMode (Stereo)
  int colorSpace = 0; // ColorBasic and Color
  int gamma = 0;
  double amount = 100;       // applyAmount, or Color's blendWithOriginal
  double limit = 0;          // limitChange or limitAmount
  int preAdjust = 0;         // Color
  double adjustAmount = 100; // Color
  int filter = 0;            // ColorPlus: 0 off, 1 cutting nothing, 2 cutting
  double darkest = 0, lightest = 100;
  int local = 0;      // Stereo
  bool store = false; // Store Analysis, then the render from it (ColorBasic, Color)
  bool pairs = false; // drawn by the draw of graded views (DrawCase's pairs)
  bool thin = false;  // drawn a few rows high (ThinSize)
  int others = 0;     // drawn by the fourth draw (1) or the fifth (2) (DrawCase's others)
  bool apart = false; // drawn by the sixth draw (ChannelsApartCase)

  Settings settings() const {
    switch (effect) {
    case EffectKind::kColorBasic:
      return {{"transferMethod", method}, {"colorSpace", colorSpace}, {"gammaSpace", gamma},
              {"matchMode", 0},           {"applyAmount", amount},    {"limitChange", limit}};
    case EffectKind::kColor:
      return {{"transferMethod", method},
              {"colorSpace", colorSpace},
              {"gammaSpace", gamma},
              {"frameToMatch", 0},
              {"preAdjustmentMode", preAdjust},
              {"adjustmentAmount", adjustAmount},
              {"blendWithOriginal", amount},
              {"limitAmount", limit},
              {"windowMatch", 0}};
    case EffectKind::kColorPlus:
      return {{"display", 0},
              {"transferMethod", method},
              {"gammaSpace", gamma},
              {"matchMode", 0},
              {"filter", filter != 0},
              {"ignoreDarkest", darkest},
              {"ignoreLightest", lightest},
              {"applyAmount", amount}};
    case EffectKind::kStereo:
      return {{"displayMode", 0},
              {"globalMode", method},
              {"gammaSpace", gamma},
              {"localMatchMode", local},
              {"localModeFunction", 0}};
    }
    return {};
  }

  // The road's name: the effect, the method, the space, and what else picks the road.
  std::string road() const {
    static const char* colourMethods[] = {"None",        "Mean shift",  "GainOffset",
                                          "Histogram 1", "Histogram 2", "Use stored analysis"};
    static const char* spaces[] = {"RGB", "LAB", "Luminance", "Chroma"};
    static const char* preAdjustments[] = {"", " Compress highlights", " Pre-equalize",
                                           " Gamma compensate"};
    static const char* plusMethods[] = {"Mean shift", "Gain + Offset", "Histogram LAB",
                                        "Histogram RGB", "Estimate Color Matrix"};
    static const char* filters[] = {"", " filter cutting nothing", " filter cutting"};
    static const char* globals[] = {"None",          "Mean Shift",
                                    "Gain + Offset", "RGB Histogram Wider Baseline",
                                    "RGB Histogram", "LAB Histogram Wider Baseline",
                                    "LAB Histogram"};
    static const char* locals[] = {"", " local Refinement Only", " local Less Detailed",
                                   " local More Detailed"};
    const std::string name = EffectName(effect);
    switch (effect) {
    case EffectKind::kColorBasic:
    case EffectKind::kColor:
      return name + " " + colourMethods[method] + " " + spaces[colorSpace] +
             (effect == EffectKind::kColor ? preAdjustments[preAdjust] : "");
    case EffectKind::kColorPlus: return name + " " + plusMethods[method] + filters[filter];
    case EffectKind::kStereo: return name + " " + globals[method] + locals[local];
    }
    return name;
  }

  // The whole case on one line.
  std::string describe() const {
    static const char* gammas[] = {"Ignore", "Delinearize", "Linearize"};
    std::string s = std::string(pairs         ? "pair seed "
                                : thin        ? "thin seed "
                                : apart       ? "apart seed "
                                : others == 2 ? "lit seed "
                                : others      ? "other seed "
                                              : "seed ") +
                    std::to_string(seed) + ": " + road() + ", gamma " + gammas[gamma];
    switch (effect) {
    case EffectKind::kColorBasic:
      s += ", amount " + Short(amount) + ", limit " + Short(limit);
      break;
    case EffectKind::kColor:
      s += ", adjustment " + Short(adjustAmount) + ", blend " + Short(amount) + ", limit " +
           Short(limit);
      break;
    case EffectKind::kColorPlus:
      s += ", amount " + Short(amount);
      if (filter) s += ", ignore darkest " + Short(darkest) + " lightest " + Short(lightest);
      break;
    case EffectKind::kStereo: break;
    }
    if (store) s += ", Store Analysis";
    s += ", " + std::string(depth == kOfxBitDepthFloat   ? "float"
                            : depth == kOfxBitDepthShort ? "16-bit"
                                                         : "8-bit");
    s += " " + std::to_string(source.width) + "x" + std::to_string(source.height);
    const char* sourceName = effect == EffectKind::kStereo ? "Target" : "Source";
    const char* referenceName = effect == EffectKind::kStereo ? "MatchTo" : "Reference";
    if (selfMatch) {
      s += std::string(", ") + sourceName + " = " + referenceName + " = " + source.what;
    } else {
      s += std::string(", ") + sourceName + ": " + source.what + "; " + referenceName + " " +
           std::to_string(reference.width) + "x" + std::to_string(reference.height) + ": " +
           reference.what;
    }
    s += beyond() ? " [plates beyond]" : " [plates within]";
    return s;
  }

  // Some value of a plate lies beyond [-0.5, 1.5] (where the tables name most of today's
  // failures apart from those on plates within it).
  bool beyond() const {
    for (const Plate* p : {&source, &reference})
      for (size_t i = 0; i < p->rgba.size(); ++i)
        if (i % 4 != 3 && !(p->rgba[i] >= -0.5f && p->rgba[i] <= 1.5f)) return true;
    return false;
  }

  bool histogramRoad() const {
    switch (effect) {
    case EffectKind::kColorBasic:
    case EffectKind::kColor: return method == 3 || method == 4;
    case EffectKind::kColorPlus: return method == 2 || method == 3;
    case EffectKind::kStereo: return method >= 3 && method <= 6;
    }
    return false;
  }
  // The road's match works in L*a*b* (Chroma too).
  bool lab() const {
    switch (effect) {
    case EffectKind::kColorBasic:
    case EffectKind::kColor: return colorSpace == 1 || colorSpace == 3;
    case EffectKind::kColorPlus: return method == 2;
    case EffectKind::kStereo: return method == 5 || method == 6;
    }
    return false;
  }
  bool opaque() const { return !source.alpha && !reference.alpha; }
  // Stereo's wider-baseline global modes, which match the Target to the MatchTo view aligned to
  // it by flow.
  bool widerBaseline() const {
    return effect == EffectKind::kStereo && (method == 3 || method == 5);
  }
  bool isFloat() const { return depth == kOfxBitDepthFloat; }
  // The exact rank match is what the road gives: a histogram road at full amount with nothing
  // after the match but the way back from its space (Luminance and Chroma, whose finish mixes the
  // gamma space with the straight one, without a gamma space).
  bool rankMatchHolds() const {
    if (!histogramRoad() || !isFloat() || !opaque()) return false;
    switch (effect) {
    case EffectKind::kColorBasic:
    case EffectKind::kColor:
      return amount == 100 && limit == 0 && preAdjust == 0 && (colorSpace <= 1 || gamma == 0);
    case EffectKind::kColorPlus: return amount == 100 && filter != 2;
    case EffectKind::kStereo: return local == 0;
    }
    return false;
  }
  // The render gives the Source back: no amount of the match, or the Source matched to itself.
  bool identityHolds() const {
    const bool noneOfTheMatch = effect == EffectKind::kColor
                                    ? amount == 0 && preAdjust == 0
                                    : effect != EffectKind::kStereo && amount == 0;
    // Stereo fills transparent pixels from their neighbours (its edge fill); Luminance and Chroma
    // in a gamma space take the colour (a*) of the Source in that space into the straight result.
    const bool luminanceInGamma =
        (effect == EffectKind::kColorBasic || effect == EffectKind::kColor) && colorSpace >= 2 &&
        gamma != 0;
    const bool plainSelfMatch = selfMatch && (effect != EffectKind::kColor || preAdjust == 0) &&
                                !luminanceInGamma &&
                                !(effect == EffectKind::kColorPlus && filter == 2) &&
                                !(effect == EffectKind::kStereo && !opaque());
    return noneOfTheMatch || plainSelfMatch;
  }
};

// Two views of one scene (w + shift pixels wide) as the case's Source and Reference, w by h: the
// Reference the scene shifted by shift and exposed by gain and tint channel by channel.
inline void TwoViews(Case& c, const Plate& scene, int w, int h, int shift, float gain,
                     const float (&tint)[3]) {
  c.source = Plate(w, h);
  c.reference = Plate(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        c.source.at(x, y)[ch] = scene.at(x, y)[ch];
        c.reference.at(x, y)[ch] = gain * tint[ch] * scene.at(x + shift, y)[ch];
      }
  c.source.what = "left view of " + scene.what;
  c.reference.what = "right view shifted " + std::to_string(shift) + " x" + Short(gain);
}

// Draws case seed: every effect, method, space and option that reaches a road, and two plates.
// With pairs, the second draw: the Reference (MatchTo) is most often the Source's scene again,
// shifted, exposed apart and tinted, as a shot is matched to another take or to its other view,
// for every effect (the first draw gives Stereo alone such views, and keeps its seeds' cases).
// width, height: where above 0, the size of both plates in place of the drawn one (the draw goes
// on as it would, so that a seed keeps its road and its families at any size). With others 1, the
// fourth draw: the Source most often, and the Reference often, of other families (OtherPlate:
// ramps, posterised pictures, noise, narrow and tiny plates, negatives, flat channels, half
// floats); with others 2, the fifth, the same of lit scenes (LitPlate: wide-gamut colours, suns,
// lights, plates about a bound, clipped highlights); the other draws keep their seeds' cases.
inline Case DrawCase(uint64_t seed, bool pairs = false, int width = 0, int height = 0,
                     int others = 0) {
  Draw d(seed);
  Case c;
  c.seed = seed;
  c.pairs = pairs;
  c.others = others;
  c.effect = EffectKind(d.Below(4));
  const double u = d.Unit();
  c.depth = u < 0.7 ? kOfxBitDepthFloat : u < 0.85 ? kOfxBitDepthShort : kOfxBitDepthByte;
  auto amount = [&d] { return d.Chance(0.6) ? 100.0 : d.Chance(0.5) ? 0.0 : 50.0; };
  c.gamma = d.Below(3);
  switch (c.effect) {
  case EffectKind::kColorBasic:
    c.method = d.Chance(0.7) ? 3 + d.Below(2) : 1 + d.Below(2);
    c.colorSpace = d.Below(4);
    c.amount = amount();
    c.limit = d.Chance(0.8) ? 0.0 : d.Chance(0.5) ? 50.0 : 100.0;
    c.store = d.Chance(0.3);
    break;
  case EffectKind::kColor:
    c.method = d.Chance(0.7) ? 3 + d.Below(2) : 1 + d.Below(2);
    c.colorSpace = d.Below(3);
    c.preAdjust = d.Chance(0.6) ? 0 : 1 + d.Below(3);
    c.adjustAmount = amount();
    c.amount = amount();
    c.limit = d.Chance(0.8) ? 0.0 : 50.0;
    c.store = d.Chance(0.3);
    break;
  case EffectKind::kColorPlus:
    c.method = d.Chance(0.7) ? 2 + d.Below(2) : d.Chance(0.6) ? d.Below(2) : 4;
    c.filter = d.Below(3);
    if (c.filter == 2) {
      c.darkest = std::round(d.Between(0.0, 25.0));
      c.lightest = std::round(d.Between(75.0, 99.0));
    }
    c.amount = amount();
    break;
  case EffectKind::kStereo:
    c.method = d.Chance(0.7) ? 3 + d.Below(4) : d.Below(3);
    c.local = d.Chance(0.5) ? 0 : 1 + d.Below(3);
    break;
  }
  const bool sized = width > 0 && height > 0;
  int w = 24 + d.Below(57), h = 16 + d.Below(49);
  if (sized) {
    w = width;
    h = height;
  }
  const Family sourceFamily = DrawFamily(d);
  const bool otherSource = others && d.Chance(0.75), otherReference = others && d.Chance(0.6);
  auto otherPlate = [&d, others](int pw, int ph) {
    return others == 2 ? LitPlate(d, pw, ph) : OtherPlate(d, pw, ph);
  };
  c.selfMatch = d.Chance(0.15);
  if (!c.selfMatch && (pairs ? d.Chance(0.8) : c.effect == EffectKind::kStereo && d.Chance(0.6))) {
    // Two views of one scene: the MatchTo view shifted and exposed apart from the Target (and,
    // drawn as pairs, tinted channel by channel).
    const int shift = pairs ? d.Below(7) : 1 + d.Below(6);
    const Plate scene =
        otherSource ? otherPlate(w + shift, h) : PlateOf(sourceFamily, d, w + shift, h);
    const float gain = float(std::exp2(d.Between(-3.0, 3.0)));
    float tint[3] = {1.0f, 1.0f, 1.0f};
    const bool tinted = pairs && d.Chance(0.5);
    if (tinted)
      for (float& t : tint) t = float(std::exp2(d.Between(-0.5, 0.5)));
    TwoViews(c, scene, w, h, shift, gain, tint);
    if (tinted)
      c.reference.what +=
          " tinted (" + Short(tint[0]) + ", " + Short(tint[1]) + ", " + Short(tint[2]) + ")";
  } else {
    c.source = otherSource ? otherPlate(w, h) : PlateOf(sourceFamily, d, w, h);
    if (c.selfMatch) {
      c.reference = c.source;
    } else {
      const bool otherSize = c.effect != EffectKind::kStereo && d.Chance(0.3);
      // Drawn in the order the seeds' cases were first drawn: the height, the width, then the
      // plate.
      const int rh = !sized && otherSize ? 16 + d.Below(49) : h;
      const int rw = !sized && otherSize ? 24 + d.Below(57) : w;
      c.reference = otherReference ? otherPlate(rw, rh) : PlateOf(DrawFamily(d), d, rw, rh);
    }
  }
  if (d.Chance(0.2)) {
    GiveHoles(c.source, d);
    if (c.selfMatch) {
      c.reference = c.source;
    } else if (d.Chance(0.5)) {
      GiveHoles(c.reference, d);
    }
  }
  return c;
}

// A case of the first draw's roads on plates of colours whose channels lie apart
// (ChannelsApart): the seed's own road, size and holes, its plates drawn anew; Stereo's views are
// two views of one such scene where the draw gives them.
inline Case ChannelsApartCase(uint64_t seed) {
  Case c = DrawCase(seed);
  c.apart = true;
  Draw d(seed * 104729 + 7);
  const int w = c.source.width, h = c.source.height;
  const bool holes = c.source.alpha;
  if (c.selfMatch) {
    c.source = ChannelsApart(d, w, h);
    c.reference = c.source;
  } else if (c.effect == EffectKind::kStereo && d.Chance(0.6)) {
    const int shift = 1 + d.Below(6);
    const Plate scene = ChannelsApart(d, w + shift, h);
    const float gain = float(std::exp2(d.Between(-3.0, 3.0)));
    const float untinted[3] = {1.0f, 1.0f, 1.0f};
    TwoViews(c, scene, w, h, shift, gain, untinted);
  } else {
    c.source = ChannelsApart(d, w, h);
    c.reference = ChannelsApart(d, c.reference.width, c.reference.height);
  }
  if (holes && d.Chance(0.7)) {
    GiveHoles(c.source, d);
    if (c.selfMatch) c.reference = c.source;
  }
  return c;
}

// The size of a seed's frames in the draw of frames a few rows high: 32 to 40 pixels wide (no
// narrower, which every effect passes through) and 1 to 5 rows.
inline std::pair<int, int> ThinSize(uint64_t seed) {
  return {32 + int(seed % 9), 1 + int((seed / 9) % 5)};
}

// Draws case seed of the draw of frames a few rows high (the first draw's case at ThinSize).
inline Case DrawThinCase(uint64_t seed) {
  const auto [w, h] = ThinSize(seed);
  Case c = DrawCase(seed, false, w, h);
  c.thin = true;
  return c;
}

// A check that failed on a case.
struct Failure {
  std::string check; // refused, finite, rank, range, identity, filter, stored, local
  std::string road;  // the road that rendered it (with " stored" for the render from the analysis)
  std::string detail;
};

// What the sweep does not yet expect to hold: a failure whose check is `check`, whose road
// contains `road` and whose case line contains `where` (empty: any) is counted and listed, but
// does not fail the test while `holds` is false. Set `holds` (or remove the row) as a mend lands;
// VANTREL_SWEEP_STRICT=1 holds every row.
struct Expectation {
  const char* check;
  const char* road;
  const char* where;
  bool holds;
  const char* why;
};

} // namespace plate_sweep
