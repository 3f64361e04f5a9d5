#pragma once
// The frames of the render benchmarks: photographs from Debian's opencv-doc examples (which
// scripts/bench.sh installs), cropped to the frame's shape, resized to the frame size and graded,
// so that the methods whose cost depends on the picture (histograms, flow, hole filling) see what
// they see on real footage, and so that no two frames of a sequence are the same picture.
//
// A sequence moves through its photographs frame by frame, as a cut through several shots would;
// every frame also pans its window a little and drifts in exposure and white balance, as frames
// of one shot do. The colour effects match shots of one scene taken in different light (the
// demo's pairs); the stereo match takes the two views of a real stereo pair, one of them graded
// as the demo grades it, both through the same window so that they stay a pair.
//
// A frame is made from the 8-bit photograph by grading its 256 levels per channel and then
// sampling the graded levels bilinearly at the frame's pixel centres, so 16-bit and float frames
// hold the in-between values a resize gives them. Alpha is full: premultiplied and straight
// frames are the same.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "bench_util.h"
#include "host/StandInHost.h"
#include "host/tools/ImageFiles.h"

namespace benchutil {

// Where the photographs are (the opencv-doc package's examples).
inline const char* PhotoDirectory() { return VANTREL_PHOTO_DIR; }

// out = clamp(in * gain + offset, 0, 1) ^ (1 / gamma) per colour channel, as vantrel-image's
// grade gives it.
struct Grade {
  double gain[3] = {1.0, 1.0, 1.0};
  double offset[3] = {0.0, 0.0, 0.0};
  double gamma[3] = {1.0, 1.0, 1.0};
};

// The part of a photograph a frame shows, in the photograph's pixels.
struct Window {
  double x, y, width, height;
};

// A photograph read once per process (by its name without extension, .jpg or .png), null when it
// is missing. Photographs are kept for the whole run: a large block freed before a render would
// change where the C library finds the render's memory.
inline std::shared_ptr<const standin::ImageBuffer> Photo(const std::string& name) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<const standin::ImageBuffer>> photos;
  std::lock_guard<std::mutex> hold(lock);
  auto& photo = photos[name];
  for (const char* extension : {".jpg", ".png"}) {
    if (photo) break;
    std::string error;
    photo = vantrel_render::ReadImageFile(std::string(PhotoDirectory()) + "/" + name + extension,
                                          &error);
  }
  if (photo && (photo->depth != kOfxBitDepthByte || photo->channels() != 4)) photo = nullptr;
  return photo;
}

// The largest window of the frame's shape inside the photograph, scaled by zoom (at most 1) about
// the point (cx, cy) given as fractions of the room left around it (0.5: centred).
inline Window FrameWindow(const standin::ImageBuffer& photo, const Frame& size, double zoom,
                          double cx, double cy) {
  const double aspect = static_cast<double>(size.width) / static_cast<double>(size.height);
  double w = photo.width, h = w / aspect;
  if (h > photo.height) {
    h = photo.height;
    w = h * aspect;
  }
  w *= zoom;
  h *= zoom;
  return {(photo.width - w) * std::clamp(cx, 0.0, 1.0),
          (photo.height - h) * std::clamp(cy, 0.0, 1.0), w, h};
}

// Runs body(firstRow, endRow) over the rows in bands on every processor, or on the calling thread
// alone where one thread is asked for.
template <class Body> void ForRowBands(int rows, bool oneThread, Body body) {
  const int threads =
      oneThread ? 1 : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (threads <= 1 || rows < 64) {
    body(0, rows);
    return;
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back(body, static_cast<int>(static_cast<int64_t>(rows) * i / threads),
                         static_cast<int>(static_cast<int64_t>(rows) * (i + 1) / threads));
  for (std::thread& worker : workers) worker.join();
}

// The window of the photograph at the frame's size and depth ("OfxBitDepthByte", "...Short" or
// "...Float"), graded; opaque RGBA. oneThread makes it on the calling thread only.
inline std::shared_ptr<standin::ImageBuffer> PhotoFrame(const standin::ImageBuffer& photo,
                                                        const Window& window, const Grade& grade,
                                                        const Frame& size, const char* depth,
                                                        bool oneThread = false) {
  const int width = static_cast<int>(size.width), height = static_cast<int>(size.height);
  auto frame = standin::ImageBuffer::Create(width, height, depth, kOfxImageComponentRGBA);
  if (!frame || width <= 0 || height <= 0) return frame;
  float levels[3][256];
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) {
      const double x = std::clamp(v / 255.0 * grade.gain[c] + grade.offset[c], 0.0, 1.0);
      levels[c][v] = static_cast<float>(std::pow(x, 1.0 / grade.gamma[c]));
    }
  // Bilinear taps at the frame's pixel centres, clamped at the photograph's edges.
  struct Tap {
    int i0, i1;
    float f;
  };
  auto taps = [](int n, double start, double extent, int limit) {
    std::vector<Tap> t(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const double s = std::clamp(start + (i + 0.5) * extent / n - 0.5, 0.0, limit - 1.0);
      const int i0 = static_cast<int>(s);
      t[static_cast<size_t>(i)] = {i0, std::min(i0 + 1, limit - 1), static_cast<float>(s - i0)};
    }
    return t;
  };
  const std::vector<Tap> xs = taps(width, window.x, window.width, photo.width);
  const std::vector<Tap> ys = taps(height, window.y, window.height, photo.height);
  const bool bytes = frame->depth == kOfxBitDepthByte, shorts = frame->depth == kOfxBitDepthShort;
  ForRowBands(height, oneThread, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      const Tap ty = ys[static_cast<size_t>(y)];
      const uint8_t* r0 = photo.data + static_cast<int64_t>(photo.rowBytes) * ty.i0;
      const uint8_t* r1 = photo.data + static_cast<int64_t>(photo.rowBytes) * ty.i1;
      uint8_t* out = frame->data + static_cast<int64_t>(frame->rowBytes) * y;
      for (int x = 0; x < width; ++x) {
        const Tap tx = xs[static_cast<size_t>(x)];
        for (int c = 0; c < 4; ++c) {
          float v = 1.0f;
          if (c < 3) {
            const float* l = levels[c];
            const float a = l[r0[4 * tx.i0 + c]], b = l[r0[4 * tx.i1 + c]];
            const float d = l[r1[4 * tx.i0 + c]], e = l[r1[4 * tx.i1 + c]];
            const float top = a + (b - a) * tx.f, bottom = d + (e - d) * tx.f;
            v = top + (bottom - top) * ty.f;
          }
          if (bytes)
            out[4 * x + c] = static_cast<uint8_t>(v * 255.0f + 0.5f);
          else if (shorts)
            reinterpret_cast<uint16_t*>(out)[4 * x + c] =
                static_cast<uint16_t>(v * 65535.0f + 0.5f);
          else
            reinterpret_cast<float*>(out)[4 * x + c] = v;
        }
      }
    }
  });
  return frame;
}

// Flushes an image out of every level of the caches, as a frame read long before its render is
// (what the cycled frames of a case are when their turn comes).
inline void EvictFromCaches(const standin::ImageBuffer& image) {
#if defined(__x86_64__)
  const int64_t bytes = static_cast<int64_t>(image.rowBytes) * image.height;
  for (int64_t i = 0; i < bytes; i += 64) _mm_clflush(image.data + i);
  _mm_mfence();
#else
  (void)image;
#endif
}

// Frame k's drift: a slow pan of a window a little smaller than the photograph's largest, and a
// few percent of exposure and white balance; seed sets the phase, so that two clips drift apart.
inline Window DriftWindow(const standin::ImageBuffer& photo, const Frame& size, int k, int seed) {
  return FrameWindow(photo, size, 0.9, 0.5 + 0.45 * std::sin(0.7 * k + seed),
                     0.5 + 0.45 * std::cos(0.5 * k + 2.0 * seed));
}
inline Grade Drift(Grade grade, int k, int seed) {
  for (int c = 0; c < 3; ++c) grade.gain[c] *= 1.0 + 0.04 * std::sin(0.9 * k + 1.7 * c + seed);
  return grade;
}

// A sequence of frames for two clips: the clip that is matched and the clip it is matched to.
struct FramePairs {
  std::vector<std::shared_ptr<standin::ImageBuffer>> first, second;
  std::string missing; // the photographs that could not be read, when any
};

// The photographs of the colour effects' sequences: each pair is one scene shot in different
// light, the source first; the one pair shot in the same light has its source graded cooler and
// brighter.
struct ShotPair {
  const char* source;
  const char* reference;
  Grade sourceGrade;
};
inline const std::vector<ShotPair>& ColourShots() {
  static const std::vector<ShotPair> shots = {
      {"aero3", "aero1", {}},
      {"leuvenB", "leuvenA", {}},
      {"graf3", "graf1", Grade{{0.85, 1.0, 1.15}, {0.0, 0.02, 0.03}, {1.1, 1.0, 1.0}}},
  };
  return shots;
}

// The text of the photographs not found, for a case's skip message; empty when all were.
inline std::string MissingPhotos(const std::vector<std::string>& names) {
  std::string missing;
  for (const std::string& name : names)
    if (!Photo(name)) missing += (missing.empty() ? "" : ", ") + name;
  if (!missing.empty())
    missing = "photographs missing from " + std::string(PhotoDirectory()) + " (" + missing +
              "): bash scripts/setup.sh opencv-doc";
  return missing;
}

// Frames for a process that times a first render alone: made on the calling thread (no thread
// of the C library's has run when the render starts its pool) and then flushed out of the caches.
inline void ReadyForFirstRender(const FramePairs& frames) {
  for (const auto* clip : {&frames.first, &frames.second})
    for (const auto& frame : *clip) EvictFromCaches(*frame);
}

// Frame k of the colour sequence: the source of the k-th shot pair in turn and, where
// withReference, its reference (null otherwise); the photographs must have been found
// (MissingPhotos). oneThread makes them on the calling thread only.
inline std::pair<std::shared_ptr<standin::ImageBuffer>, std::shared_ptr<standin::ImageBuffer>>
ColourFrame(const Frame& size, const char* depth, int k, bool withReference, bool oneThread) {
  const std::vector<ShotPair>& shots = ColourShots();
  const ShotPair& shot = shots[static_cast<size_t>(k) % shots.size()];
  const auto source = Photo(shot.source);
  auto first = PhotoFrame(*source, DriftWindow(*source, size, k, 0), Drift(shot.sourceGrade, k, 0),
                          size, depth, oneThread);
  if (!withReference) return {std::move(first), nullptr};
  const auto reference = Photo(shot.reference);
  return {std::move(first), PhotoFrame(*reference, DriftWindow(*reference, size, k, 1),
                                       Drift(Grade{}, k, 1), size, depth, oneThread)};
}

// The names of the colour sequence's photographs.
inline std::vector<std::string> ColourPhotoNames() {
  std::vector<std::string> names;
  for (const ShotPair& shot : ColourShots())
    names.insert(names.end(), {shot.source, shot.reference});
  return names;
}

// count frames of a source clip and of a reference clip; a reference of one frame where
// references is 1 (a still). firstRenderOnly: frames for a process that times a first render.
inline FramePairs ColourSequence(const Frame& size, const char* depth, int count, int references,
                                 bool firstRenderOnly = false) {
  FramePairs frames;
  frames.missing = MissingPhotos(ColourPhotoNames());
  if (!frames.missing.empty()) return frames;
  for (int k = 0; k < count; ++k) {
    auto [source, reference] = ColourFrame(size, depth, k, k < references, firstRenderOnly);
    frames.first.push_back(std::move(source));
    if (reference) frames.second.push_back(std::move(reference));
  }
  if (firstRenderOnly) ReadyForFirstRender(frames);
  return frames;
}

// The photographs of the stereo sequence: its two views.
inline std::vector<std::string> StereoPhotoNames() { return {"aloeL", "aloeR"}; }

// Pair k of the stereo sequence: the Target, the right view graded warmer and darker as the demo
// grades it, and the MatchTo, the left view, both through one window; the photographs must have
// been found (MissingPhotos). oneThread makes them on the calling thread only.
inline std::pair<std::shared_ptr<standin::ImageBuffer>, std::shared_ptr<standin::ImageBuffer>>
StereoFrame(const Frame& size, const char* depth, int k, bool oneThread) {
  const auto left = Photo("aloeL"), right = Photo("aloeR");
  const Grade graded{{1.15, 0.95, 0.8}, {0.02, 0.0, 0.0}, {0.9, 1.0, 1.05}};
  const Window window = DriftWindow(*right, size, k, 0);
  return {PhotoFrame(*right, window, Drift(graded, k, 0), size, depth, oneThread),
          PhotoFrame(*left, window, Drift(Grade{}, k, 0), size, depth, oneThread)};
}

// count pairs of stereo views (StereoFrame). firstRenderOnly: frames for a process that times a
// first render.
inline FramePairs StereoSequence(const Frame& size, const char* depth, int count,
                                 bool firstRenderOnly = false) {
  FramePairs frames;
  frames.missing = MissingPhotos(StereoPhotoNames());
  if (!frames.missing.empty()) return frames;
  for (int k = 0; k < count; ++k) {
    auto [target, matchTo] = StereoFrame(size, depth, k, firstRenderOnly);
    frames.first.push_back(std::move(target));
    frames.second.push_back(std::move(matchTo));
  }
  if (firstRenderOnly) ReadyForFirstRender(frames);
  return frames;
}

} // namespace benchutil
