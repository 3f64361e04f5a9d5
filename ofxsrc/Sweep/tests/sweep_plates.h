#pragma once
// The plates the sweep renders: float pictures as a compositor hands them over, drawn from a
// seed. Each family gives straight RGBA values (alpha 1 unless the plate is given holes) and a
// few words that name it in a failing case's line.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/photographs.h"

namespace plate_sweep {

// The case's generator: every draw of a case comes from its seed alone.
class Draw {
public:
  explicit Draw(uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e5f5ull) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Over [0, 1).
  double Unit() { return double(Next() >> 11) * 0x1.0p-53; }
  double Between(double lo, double hi) { return lo + (hi - lo) * Unit(); }
  // One of 0 .. n - 1.
  int Below(int n) { return int(Next() % uint64_t(n)); }
  bool Chance(double p) { return Unit() < p; }
  // A standard normal value.
  double Normal() {
    const double u = std::max(Unit(), 1e-300), v = Unit();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
  template <class T> const T& Pick(const std::vector<T>& items) {
    return items[size_t(Below(int(items.size())))];
  }

private:
  uint64_t state_;
};

// Straight RGBA floats, row 0 at the bottom as the host keeps it.
struct Plate {
  int width = 0, height = 0;
  std::vector<float> rgba;
  std::string what;
  bool alpha = false; // some pixels not opaque

  Plate() = default;
  Plate(int w, int h) : width(w), height(h), rgba(size_t(w) * size_t(h) * 4, 1.0f) {}
  float* at(int x, int y) { return &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
  const float* at(int x, int y) const { return &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
  size_t pixels() const { return size_t(width) * size_t(height); }
};

inline std::string Short(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

// The colour photographs of Debian's opencv-doc examples the linear plates are made of.
inline const std::vector<std::string>& PhotographNames() {
  static const std::vector<std::string> names = {
      "fruits.jpg",   "home.jpg",      "baboon.jpg",      "aloeL.jpg",  "starry_night.jpg",
      "orange.jpg",   "butterfly.jpg", "building.jpg",    "messi5.jpg", "apple.jpg",
      "smarties.png", "graf1.png",     "rubberwhale1.png"};
  return names;
}

// A photograph as scene-linear values (its 8-bit code values taken as a 2.2 power), exposed: a
// window of the photograph reduced to 128 pixels across, shifted by (dx, dy) and repeated where
// the plate is larger.
inline Plate LinearPhotograph(const std::string& name, int w, int h, float exposure, int dx,
                              int dy) {
  Plate p(w, h);
  const auto photo = vtest::Photograph(name, 128);
  if (!photo) return p;
  const vtest::PixelLayout layout(*photo);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int px = ((x + dx) % photo->width + photo->width) % photo->width;
      const int py = ((y + dy) % photo->height + photo->height) % photo->height;
      const uint8_t* q = layout.pixel(*photo, px, py);
      float* o = p.at(x, y);
      for (int c = 0; c < 3; ++c) o[c] = exposure * std::pow(layout.get(q, c), 2.2f);
    }
  p.what = "photo " + name + " x" + Short(exposure);
  return p;
}

enum class Family { kPhotograph, kFarOut, kSky, kPlateau, kDark, kMixture };
inline const char* FamilyName(Family f) {
  switch (f) {
  case Family::kPhotograph: return "photograph";
  case Family::kFarOut: return "far-out";
  case Family::kSky: return "sky";
  case Family::kPlateau: return "plateau";
  case Family::kDark: return "dark";
  case Family::kMixture: return "mixture";
  }
  return "?";
}

inline Plate Photographic(Draw& d, int w, int h, float exposure) {
  return LinearPhotograph(d.Pick(PhotographNames()), w, h, exposure, d.Below(128), d.Below(128));
}

// Exposed x1 to x1024, evenly in stops.
inline Plate ExposedPhotograph(Draw& d, int w, int h) {
  return Photographic(d, w, h, float(std::exp2(std::floor(d.Between(0.0, 11.0)))));
}

// A log-normal sky: a gradient in stops with grain, tinted, no value above 1e4.
inline Plate Sky(Draw& d, int w, int h) {
  Plate p(w, h);
  const double top = std::pow(10.0, d.Between(0.0, 4.0)), spread = d.Between(0.3, 2.5);
  const double tint[3] = {d.Between(0.4, 0.8), d.Between(0.6, 0.9), 1.0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double level =
          std::log(top) - 3.0 * (1.0 - double(y) / h) - spread + spread * d.Normal();
      const double v = std::min(1e4, std::exp(level));
      for (int c = 0; c < 3; ++c) p.at(x, y)[c] = float(std::min(1e4, v * tint[c]));
    }
  p.what = "sky up to " + Short(top) + " spread " + Short(spread);
  return p;
}

// A constant plate with a photograph in a block of a share of it.
inline Plate Plateau(Draw& d, int w, int h) {
  const double level = d.Chance(0.5) ? 1e4 : std::pow(10.0, d.Between(1.0, 4.0));
  const double share = d.Chance(0.5) ? 0.05 : d.Between(0.01, 0.2);
  Plate p = Photographic(d, w, h, 1.0f);
  const int bw = std::max(1, int(std::lround(std::sqrt(share * w * h * double(w) / h)))),
            bh = std::max(1, int(std::lround(share * w * h / bw)));
  const int x0 = d.Below(std::max(1, w - bw + 1)), y0 = d.Below(std::max(1, h - bh + 1));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (!(x >= x0 && x < x0 + bw && y >= y0 && y < y0 + bh))
        for (int c = 0; c < 3; ++c) p.at(x, y)[c] = float(level);
  p.what = "plateau " + Short(level) + " with " + Short(100.0 * share) + " % " + p.what;
  return p;
}

// A dark plate with negatives: a photograph exposed down, an offset under black and grain.
inline Plate Dark(Draw& d, int w, int h) {
  const float exposure = float(d.Between(0.02, 0.3)), offset = float(d.Between(0.0, 0.05)),
              grain = float(d.Between(0.0, 0.02));
  Plate p = Photographic(d, w, h, exposure);
  for (size_t i = 0; i < p.pixels(); ++i)
    for (int c = 0; c < 3; ++c) p.rgba[i * 4 + size_t(c)] += float(grain * d.Normal()) - offset;
  p.what = "dark " + p.what + " -" + Short(offset) + " grain " + Short(grain);
  return p;
}

inline Plate PlateOf(Family family, Draw& d, int w, int h);

// Far-out values over another plate: a share from one pixel to 99 %, above, below or both,
// scattered or in one cluster, at 10 to 1e17.
inline Plate FarOut(Draw& d, int w, int h) {
  const Family base = d.Chance(0.6)   ? Family::kPhotograph
                      : d.Chance(0.5) ? Family::kSky
                                      : Family::kDark;
  Plate p = PlateOf(base, d, w, h);
  const size_t n = p.pixels();
  const double share = d.Chance(0.15) ? 0.0 : std::exp(d.Between(std::log(1e-3), std::log(0.99)));
  const size_t count = std::clamp<size_t>(size_t(std::ceil(share * double(n))), 1, n);
  const int side = d.Below(3); // 0 above, 1 below, 2 both
  const bool clustered = d.Chance(0.4);
  const double value = std::pow(10.0, d.Between(1.0, 17.0));
  const bool tinted = d.Chance(0.5);
  const double tint[3] = {1.0, tinted ? d.Between(0.3, 1.0) : 0.9,
                          tinted ? d.Between(0.3, 1.0) : 0.8};
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
  if (clustered) {
    // The pixels nearest a point: one round cluster.
    const double cx = d.Between(0, w), cy = d.Between(0, h);
    std::vector<std::pair<double, uint32_t>> byDistance(n);
    for (size_t i = 0; i < n; ++i) {
      const double x = double(i % size_t(w)) - cx, y = double(i / size_t(w)) - cy;
      byDistance[i] = {x * x + y * y, uint32_t(i)};
    }
    std::partial_sort(byDistance.begin(), byDistance.begin() + ptrdiff_t(count), byDistance.end());
    for (size_t i = 0; i < count; ++i) order[i] = byDistance[i].second;
  } else {
    for (size_t i = 0; i < count; ++i) std::swap(order[i], order[i + size_t(d.Below(int(n - i)))]);
  }
  for (size_t i = 0; i < count; ++i) {
    const double sign = side == 0 ? 1.0 : side == 1 ? -1.0 : (d.Chance(0.5) ? 1.0 : -1.0);
    for (int c = 0; c < 3; ++c)
      p.rgba[size_t(order[i]) * 4 + size_t(c)] = float(sign * value * tint[c]);
  }
  p.what = p.what + " + " +
           (count == 1 ? std::string("1 pixel") : Short(100.0 * double(count) / double(n)) + " %") +
           (clustered ? " clustered" : " scattered") + " at " +
           (side == 0   ? "+"
            : side == 1 ? "-"
                        : "+-") +
           Short(value);
  return p;
}

// Two plates side by side, split at a column, or in blocks.
inline Plate Mixture(Draw& d, int w, int h) {
  const Family kinds[] = {Family::kPhotograph, Family::kFarOut, Family::kSky, Family::kPlateau,
                          Family::kDark};
  const Plate a = PlateOf(kinds[d.Below(5)], d, w, h), b = PlateOf(kinds[d.Below(5)], d, w, h);
  Plate p(w, h);
  const bool blocks = d.Chance(0.5);
  const int split = d.Below(w + 1), block = 4 + d.Below(12);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool first = blocks ? ((x / block) * 7 + (y / block) * 3) % 5 < 2 : x < split;
      std::copy_n((first ? a : b).at(x, y), 4, p.at(x, y));
    }
  p.what =
      "mixture (" + a.what + ") | (" + b.what + ")" +
      (blocks ? " in blocks of " + std::to_string(block) : " split at " + std::to_string(split));
  return p;
}

inline Plate PlateOf(Family family, Draw& d, int w, int h) {
  switch (family) {
  case Family::kPhotograph: return ExposedPhotograph(d, w, h);
  case Family::kFarOut: return FarOut(d, w, h);
  case Family::kSky: return Sky(d, w, h);
  case Family::kPlateau: return Plateau(d, w, h);
  case Family::kDark: return Dark(d, w, h);
  case Family::kMixture: return Mixture(d, w, h);
  }
  return Plate(w, h);
}

// ---- the fourth draw's families: pictures of other kinds than a compositor's plates ----------

// Each colour value of a plate through f.
template <class F> void MapColours(Plate& p, F f) {
  for (size_t i = 0; i < p.pixels(); ++i)
    for (int c = 0; c < 3; ++c) {
      float& v = p.rgba[i * 4 + size_t(c)];
      v = f(v);
    }
}

// Channel ramps over the frame: every value its own, spread evenly between two ends (below 0
// and far above 1 too).
inline Plate Ramp(Draw& d, int w, int h) {
  Plate p(w, h);
  double lo[3], hi[3], across[3];
  const double base = d.Chance(0.3) ? d.Between(-0.4, 0.0) : 0.0;
  const double top = d.Chance(0.3) ? std::pow(10.0, d.Between(0.0, 3.0)) : d.Between(0.05, 1.0);
  for (int c = 0; c < 3; ++c) {
    lo[c] = base + d.Between(0.0, 0.2) * top;
    hi[c] = lo[c] + d.Between(0.01, 1.0) * top;
    across[c] = d.Unit();
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const double t = across[c] * (w > 1 ? double(x) / (w - 1) : 0.5) +
                         (1 - across[c]) * (h > 1 ? double(y) / (h - 1) : 0.5);
        p.at(x, y)[c] = float(lo[c] + (hi[c] - lo[c]) * t);
      }
  p.what = "ramp " + Short(lo[0]) + ".." + Short(hi[0]);
  return p;
}

// A photograph posterised to 2 to 11 levels a channel (flat graphics), the levels drawn.
inline Plate Posterised(Draw& d, int w, int h) {
  Plate p = Photographic(d, w, h, 1.0f);
  const int levels = 2 + d.Below(10);
  const double scale = d.Chance(0.3) ? std::pow(10.0, d.Between(0.0, 3.0)) : 1.0;
  std::vector<double> level(static_cast<size_t>(levels), 0.0);
  for (double& v : level) v = scale * d.Between(d.Chance(0.2) ? -0.3 : 0.0, 1.0);
  std::sort(level.begin(), level.end());
  MapColours(p, [&](float v) {
    const float code = std::clamp(std::pow(v, 1.0f / 2.2f), 0.0f, 1.0f);
    return float(level[std::min(size_t(levels - 1), size_t(code * float(levels)))]);
  });
  p.what = "posterised " + std::to_string(levels) + " levels to " + Short(scale) + " " + p.what;
  return p;
}

// Noise in each pixel and channel of its own: uniform, normal or log-normal.
inline Plate Noise(Draw& d, int w, int h) {
  Plate p(w, h);
  const int kind = d.Below(3);
  const double m = d.Between(0.0, 1.0), s = d.Between(0.001, 0.5);
  for (size_t i = 0; i < p.pixels(); ++i)
    for (int c = 0; c < 3; ++c)
      p.rgba[i * 4 + size_t(c)] =
          float(kind == 0   ? m + s * (d.Unit() - 0.5)
                : kind == 1 ? m + s * d.Normal()
                            : std::exp(std::log(m + 1e-3) + 3 * s * d.Normal()));
  p.what = std::string(kind == 0   ? "uniform"
                       : kind == 1 ? "normal"
                                   : "log-normal") +
           " noise " + Short(m) + " " + Short(s);
  return p;
}

// A photograph squeezed into a span of 1e-6 to 0.1 about a level.
inline Plate Narrow(Draw& d, int w, int h) {
  const double level = d.Between(-0.2, 1.2), span = std::pow(10.0, -d.Between(1.0, 6.0));
  Plate p = Photographic(d, w, h, 1.0f);
  MapColours(p, [&](float v) { return float(level + span * v); });
  p.what = "narrow " + Short(span) + " at " + Short(level) + " " + p.what;
  return p;
}

// A photograph exposed far down, to values near the least floats (denormals too).
inline Plate Tiny(Draw& d, int w, int h) {
  const double e = std::pow(10.0, -d.Between(5.0, 40.0));
  Plate p = Photographic(d, w, h, 1.0f);
  MapColours(p, [&](float v) { return float(double(v) * e); });
  p.what = "tiny x" + Short(e) + " " + p.what;
  return p;
}

// A photograph wholly below 0.
inline Plate Negative(Draw& d, int w, int h) {
  const double g = std::pow(10.0, d.Between(-1.0, 2.0)), o = d.Between(0.0, 0.5);
  Plate p = Photographic(d, w, h, 1.0f);
  MapColours(p, [&](float v) { return float(-o - g * v); });
  p.what = "negative -" + Short(o) + " -x" + Short(g) + " " + p.what;
  return p;
}

// An exposed photograph with its green flat, its red and blue flat, or grey.
inline Plate FlatChannels(Draw& d, int w, int h) {
  Plate p = ExposedPhotograph(d, w, h);
  const int mode = d.Below(3);
  const double level = d.Between(0.0, 1.0);
  for (size_t i = 0; i < p.pixels(); ++i) {
    float* v = &p.rgba[i * 4];
    if (mode == 0) {
      v[1] = float(level);
    } else if (mode == 1) {
      v[0] = float(level);
      v[2] = float(level * 0.5);
    } else {
      v[0] = v[1] = v[2] = 0.3f * v[0] + 0.6f * v[1] + 0.1f * v[2];
    }
  }
  p.what = std::string(mode == 0   ? "green flat "
                       : mode == 1 ? "red and blue flat "
                                   : "grey ") +
           p.what;
  return p;
}

// A photograph or a sky rounded as a half-float file holds it (11 bits, 65504 at most, nothing
// below 6e-5 but 0).
inline Plate HalfRounded(Draw& d, int w, int h) {
  Plate p = PlateOf(d.Chance(0.5) ? Family::kPhotograph : Family::kSky, d, w, h);
  MapColours(p, [](float v) {
    if (v == 0.0f || !std::isfinite(v)) return v;
    int e = 0;
    std::frexp(v, &e);
    const float q = std::ldexp(1.0f, e - 11);
    return std::abs(v) < 6e-5f ? 0.0f : std::clamp(std::round(v / q) * q, -65504.0f, 65504.0f);
  });
  p.what = "half " + p.what;
  return p;
}

// A plate of the fourth draw's families.
inline Plate OtherPlate(Draw& d, int w, int h) {
  switch (d.Below(8)) {
  case 0: return Ramp(d, w, h);
  case 1: return Posterised(d, w, h);
  case 2: return Noise(d, w, h);
  case 3: return Narrow(d, w, h);
  case 4: return Tiny(d, w, h);
  case 5: return Negative(d, w, h);
  case 6: return FlatChannels(d, w, h);
  default: return HalfRounded(d, w, h);
  }
}

// ---- the fifth draw's families: lit scenes that cross the bounds --------------------------

// A wide-gamut photograph in a smaller gamut: each colour pushed away from its luminance, so
// that saturated colours carry a channel below 0 beside others above 1, exposed x1 to x16.
inline Plate WideGamut(Draw& d, int w, int h) {
  const double k = d.Between(1.5, 4.0);
  Plate p = Photographic(d, w, h, float(std::exp2(std::floor(d.Between(0.0, 5.0)))));
  for (size_t i = 0; i < p.pixels(); ++i) {
    float* v = &p.rgba[i * 4];
    const double l = 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
    for (int c = 0; c < 3; ++c) v[c] = float(l + k * (double(v[c]) - l));
  }
  p.what = "wide gamut x" + Short(k) + " " + p.what;
  return p;
}

// A sun: a disc of 1e2 to 1e5 a few pixels across over a sky or a photograph, with a glow that
// falls off over the frame through every value down to the plate's own.
inline Plate Sun(Draw& d, int w, int h) {
  Plate p = d.Chance(0.5) ? Sky(d, w, h) : ExposedPhotograph(d, w, h);
  const double peak = std::pow(10.0, d.Between(2.0, 5.0)), radius = d.Between(0.5, 4.0);
  const double cx = d.Between(0.0, double(w)), cy = d.Between(0.0, double(h));
  const double fall = d.Between(1.0, 3.0);
  const double tint[3] = {1.0, d.Between(0.7, 1.0), d.Between(0.4, 1.0)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double r = std::hypot(double(x) - cx, double(y) - cy) / radius;
      const double glow = r <= 1.0 ? peak : peak / std::pow(r, 2.0 * fall);
      for (int c = 0; c < 3; ++c) p.at(x, y)[c] += float(glow * tint[c]);
    }
  p.what = "sun " + Short(peak) + " r " + Short(radius) + " fall " + Short(fall) + " on " + p.what;
  return p;
}

// Lights: bars of saturated colours (primaries and secondaries, the other channels 0) at 0.1 to
// 100 over a dim ground, their edges soft over a few pixels.
inline Plate Lights(Draw& d, int w, int h) {
  Plate p(w, h);
  const int bars = 2 + d.Below(7);
  const double ground = d.Between(0.0, 0.05), soft = d.Between(0.0, 3.0);
  std::vector<std::array<double, 3>> colour(static_cast<size_t>(bars));
  for (auto& c : colour) {
    const int mask = 1 + d.Below(6);
    const double intensity = std::pow(10.0, d.Between(-1.0, 2.0));
    for (int k = 0; k < 3; ++k) c[size_t(k)] = (mask >> k) & 1 ? intensity : 0.0;
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double at = (double(x) + 0.5) * bars / w;
      const int bar = std::min(bars - 1, int(at));
      // Within `soft` pixels of a bar's edge the two bars blend.
      const double edge = (at - std::round(at)) * w / bars;
      const int other = std::clamp(edge < 0 ? bar - 1 : bar + 1, 0, bars - 1);
      const double t =
          soft > 0 && std::fabs(edge) < soft ? 0.5 - 0.5 * std::fabs(edge) / soft : 0.0;
      for (int k = 0; k < 3; ++k)
        p.at(x, y)[k] = float(ground + (1 - t) * colour[size_t(bar)][size_t(k)] +
                              t * colour[size_t(other)][size_t(k)]);
    }
  p.what = "lights " + std::to_string(bars) + " bars soft " + Short(soft);
  return p;
}

// A photograph about a bound: squeezed to a span of 0.01 to 1 about 1.5 or -0.5, so that its
// values lie densely on both sides of it.
inline Plate AtTheBound(Draw& d, int w, int h) {
  const double bound = d.Chance(0.7) ? 1.5 : -0.5, span = std::pow(10.0, -d.Between(0.0, 2.0));
  Plate p = Photographic(d, w, h, 1.0f);
  MapColours(p, [&](float v) { return float(bound + span * (double(v) - 0.25)); });
  p.what = "about " + Short(bound) + " span " + Short(span) + " " + p.what;
  return p;
}

// An exposed photograph clipped at a level from 0.5 to 20, as a camera clips its highlights.
inline Plate Clipped(Draw& d, int w, int h) {
  const double clip = std::pow(10.0, d.Between(std::log10(0.5), std::log10(20.0)));
  Plate p = ExposedPhotograph(d, w, h);
  MapColours(p, [&](float v) { return std::min(v, float(clip)); });
  p.what = "clipped at " + Short(clip) + " " + p.what;
  return p;
}

// A plate of the fifth draw's families.
inline Plate LitPlate(Draw& d, int w, int h) {
  switch (d.Below(5)) {
  case 0: return WideGamut(d, w, h);
  case 1: return Sun(d, w, h);
  case 2: return Lights(d, w, h);
  case 3: return AtTheBound(d, w, h);
  default: return Clipped(d, w, h);
  }
}

inline Family DrawFamily(Draw& d) {
  // Far-out values and mixtures are where the roads part from the rank match: they come most.
  const double u = d.Unit();
  return u < 0.35   ? Family::kFarOut
         : u < 0.5  ? Family::kPhotograph
         : u < 0.62 ? Family::kSky
         : u < 0.74 ? Family::kPlateau
         : u < 0.86 ? Family::kDark
                    : Family::kMixture;
}

// Colours whose channels lie orders of magnitude apart and of either sign, so that their
// luminance and their a* nearly cancel: each channel its own distribution (a log-uniform span
// from 1e-30 up to 1e17, a narrow cluster far from 0, a few levels of skewed weights, a uniform
// span, or a scaled copy of an earlier channel), pixel by pixel or in blocks.
inline Plate ChannelsApart(Draw& d, int w, int h) {
  Plate p(w, h);
  const int block = d.Chance(0.5) ? 1 : 2 + d.Below(12);
  std::string kinds;
  for (int c = 0; c < 3; ++c) {
    const int kind = c > 0 && d.Chance(0.25) ? 4 : d.Below(4);
    kinds += char('0' + kind);
    const double a = d.Between(-30.0, 5.0), b = std::min(17.0, a + d.Between(0.0, 20.0));
    const int sign = d.Below(3);
    const double mean = (d.Chance(0.5) ? 1 : -1) * std::pow(10.0, d.Between(-3.0, 6.0));
    const double sd = std::fabs(mean) * std::pow(10.0, d.Between(-7.0, 0.0));
    const int levels = 1 + d.Below(6);
    double level[6], weight[6], total = 0.0;
    for (int k = 0; k < 6; ++k) {
      level[k] = (d.Chance(0.5) ? 1 : -1) * std::pow(10.0, d.Between(-4.0, 8.0));
      weight[k] = std::pow(10.0, d.Between(-3.0, 0.0));
      total += k < levels ? weight[k] : 0.0;
    }
    const double low = d.Between(-1e4, 1e4) * std::pow(10.0, d.Between(-4.0, 0.0));
    const double high = low + std::pow(10.0, d.Between(-6.0, 4.0));
    const int from = d.Below(c > 0 ? c : 1);
    const double scale = std::pow(10.0, d.Between(-6.0, 6.0)) * (d.Chance(0.8) ? 1 : -1);
    Draw px(d.Next());
    for (int by = 0; by < h; by += block)
      for (int bx = 0; bx < w; bx += block) {
        double v = 0.0;
        switch (kind) {
        case 0: {
          const double m = std::pow(10.0, px.Between(a, b));
          v = sign == 0 ? m : sign == 1 ? -m : px.Chance(0.5) ? m : -m;
          break;
        }
        case 1: v = mean + sd * px.Normal(); break;
        case 2: {
          double r = px.Unit() * total;
          int k = 0;
          while (k < levels - 1 && r > weight[k]) r -= weight[k++];
          v = level[k];
          break;
        }
        case 3: v = px.Between(low, high); break;
        default: break;
        }
        for (int y = by; y < std::min(h, by + block); ++y)
          for (int x = bx; x < std::min(w, bx + block); ++x)
            p.at(x, y)[c] = kind == 4 ? float(scale * p.at(x, y)[from]) : float(v);
      }
  }
  p.what = "channels apart " + kinds + " in blocks of " + std::to_string(block);
  return p;
}

// Colours beyond the magnitude the statistics measure over a plate: one pixel or a share of 0.1 %
// to a third, at 1e18 up to the largest float, on one channel or all, of one sign or either.
inline void BeyondMeasured(Plate& p, Draw& d) {
  const double share = d.Chance(0.4) ? 0.0 : std::pow(10.0, d.Between(-3.0, -0.5));
  const int n = std::max(1, int(share * double(p.pixels())));
  const double magnitude = std::min(3.4e38, std::pow(10.0, d.Between(18.0, 38.6)));
  const int sign = d.Below(3);
  const bool all = d.Chance(0.5);
  for (int i = 0; i < n; ++i) {
    float* v = p.at(d.Below(p.width), d.Below(p.height));
    for (int ch = 0; ch < 3; ++ch)
      if (all || ch == d.Below(3))
        v[ch] = float((sign == 0 ? 1 : sign == 1 ? -1 : d.Chance(0.5) ? 1 : -1) * magnitude);
  }
  p.what += " + " + std::to_string(n) + " beyond measured at " + Short(magnitude);
}

// Transparent squares and bands of partial alpha over a plate.
inline void GiveHoles(Plate& p, Draw& d) {
  const int size = 3 + d.Below(10);
  const float partial = float(d.Between(0.2, 0.9));
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      p.at(x, y)[3] = (x / size + y / size) % 5 == 0 ? 0.0f : y % 7 < 2 ? partial : 1.0f;
  p.alpha = true;
  p.what += " with holes";
}

// The plate as a host image of a depth, premultiplied; integer depths clamp to [0, 1].
inline std::shared_ptr<standin::ImageBuffer> HostImage(const Plate& p, const std::string& depth) {
  auto image = standin::ImageBuffer::Create(p.width, p.height, depth, kOfxImageComponentRGBA);
  const vtest::PixelLayout layout(*image);
  const bool integer = depth != kOfxBitDepthFloat;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const float* v = p.at(x, y);
      vtest::Pixel q{v[0] * v[3], v[1] * v[3], v[2] * v[3], v[3]};
      if (integer)
        for (float& f : q) f = std::clamp(f, 0.0f, 1.0f);
      layout.set(layout.pixel(*image, x, y), q);
    }
  return image;
}

} // namespace plate_sweep
