// Reading the image files of vantrel-render at 8K (7680x4320): the time of a read beside
// OpenCV's imread of the same file, and the peak memory a read adds to the process as a ratio
// to the decoded image ("peak_ratio", 1.25 at most: the image is the only full-size buffer).
//
// The peak is the kernel's high-water mark of resident memory, reset before the read
// (/proc/self/clear_refs), less the resident memory before it; where the reset is refused the
// counter is absent.
//
// And vantrel-render's whole road on a large stereo plate (5128x4440): VantrelStereo rendering
// in float from a pair of 8-bit PNG or float OpenEXR files and writing OpenEXR, run as a user
// runs it; "peak_MB" is the render process's maximum resident memory, as the kernel counts it.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "host/tools/ImageFiles.h"

#ifdef VANTREL_HAVE_OPENCV_IMGCODECS
#include <opencv2/imgcodecs.hpp>
#endif

namespace {

using standin::ImageBuffer;

constexpr int kWidth = 7680;
constexpr int kHeight = 4320;

// A status line of /proc/self/status in bytes ("VmRSS", "VmHWM"); -1 when absent.
int64_t StatusBytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::atoll(line.c_str() + prefix.size()) * 1024;
    }
  }
  return -1;
}

bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

// A textured picture in the depth the format holds, written once per program run.
std::string File(const char* extension, const char* depth, int bits) {
  const std::string path = "/tmp/vantrel_bench_8k_" + std::to_string(getpid()) + "." + extension;
  std::ifstream exists(path);
  if (exists) return path;
  auto image = ImageBuffer::Create(kWidth, kHeight, depth, kOfxImageComponentRGBA);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double v[4] = {0.5 + 0.4 * std::sin(x * 0.013 + y * 0.002),
                           0.5 + 0.4 * std::cos(y * 0.011 - x * 0.003), (x ^ y) % 97 / 97.0, 1.0};
      for (int c = 0; c < 4; ++c) {
        if (std::strcmp(depth, kOfxBitDepthByte) == 0) {
          *image->at<uint8_t>(x, y, c) = static_cast<uint8_t>(v[c] * 255 + 0.5);
        } else if (std::strcmp(depth, kOfxBitDepthShort) == 0) {
          *image->at<uint16_t>(x, y, c) = static_cast<uint16_t>(v[c] * 65535 + 0.5);
        } else {
          *image->at<float>(x, y, c) = static_cast<float>(v[c]);
        }
      }
    }
  }
  std::string error;
  if (!vantrel_render::WriteImageFile(path, *image, bits, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  std::atexit([] {
    for (const char* e : {"png", "png16.png", "exr"}) {
      std::remove(("/tmp/vantrel_bench_8k_" + std::to_string(getpid()) + "." + e).c_str());
    }
  });
  return path;
}

void ReadFile(benchmark::State& state, const char* extension, const char* depth, int bits) {
  const std::string path = File(extension, depth, bits);
  const double decoded = double(kWidth) * kHeight * 4 * standin::BytesPerChannel(depth);
  // The peak of one read, measured before the timing.
  const int64_t before = StatusBytes("VmRSS");
  if (ResetPeak() && before > 0) {
    std::string error;
    auto image = vantrel_render::ReadImageFile(path, &error);
    if (!image) {
      state.SkipWithError(error.c_str());
      return;
    }
    const int64_t peak = StatusBytes("VmHWM");
    state.counters["peak_MB"] = double(peak - before) / (1 << 20);
    state.counters["decoded_MB"] = decoded / (1 << 20);
    state.counters["peak_ratio"] = double(peak - before) / decoded;
  }
  auto ours = [&] {
    std::string error;
    auto image = vantrel_render::ReadImageFile(path, &error);
    benchmark::DoNotOptimize(image.get());
  };
#ifdef VANTREL_HAVE_OPENCV_IMGCODECS
  cv::Mat probe = cv::imread(path, cv::IMREAD_UNCHANGED);
  if (!probe.empty()) {
    auto other = [&] {
      cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
      benchmark::DoNotOptimize(image.data);
    };
    benchutil::NoteSummary(std::string("ReadImageFile/") + extension,
                           "OpenCV keeps the file's rows and channel order; ours flips to "
                           "RGBA bottom-up");
    benchutil::CompareInTurn(state, std::string("ReadImageFile/") + extension, ours, other);
    return;
  }
#endif
  benchutil::TimeOurs(state, ours);
}

// ---- vantrel-render on a stereo plate --------------------------------------------------------

constexpr int kPlateWidth = 5128;
constexpr int kPlateHeight = 4440;

std::string PlatePath(const char* view, const char* extension) {
  return "/tmp/vantrel_bench_plate_" + std::to_string(getpid()) + "_" + view + "." + extension;
}

// A textured left view, and a right view of the same texture 24 pixels to the side and 10 %
// darker, in 8-bit PNG and float OpenEXR; written once per program run.
void WritePlates() {
  static bool written = false;
  if (written) return;
  written = true;
  for (int view = 0; view < 2; ++view) {
    auto image =
        ImageBuffer::Create(kPlateWidth, kPlateHeight, kOfxBitDepthByte, kOfxImageComponentRGBA);
    image->premultiplication = kOfxImageUnPreMultiplied;
    const double gain = view == 0 ? 1.0 : 0.9;
    for (int y = 0; y < kPlateHeight; ++y) {
      for (int x = 0; x < kPlateWidth; ++x) {
        const int u = x + (view == 0 ? 0 : 24);
        const double v[3] = {0.5 + 0.3 * std::sin(u * 0.031 + y * 0.007) +
                                 0.1 * std::sin(u * 0.23) * std::cos(y * 0.19),
                             0.5 + 0.3 * std::cos(y * 0.027 - u * 0.011),
                             0.2 + 0.6 * ((u / 37 + y / 29) % 5) / 5.0};
        uint8_t* p = image->at<uint8_t>(x, y);
        for (int c = 0; c < 3; ++c) {
          p[c] = static_cast<uint8_t>(std::clamp(v[c] * gain, 0.0, 1.0) * 255 + 0.5);
        }
        p[3] = 255;
      }
    }
    const char* name = view == 0 ? "left" : "right";
    std::string error;
    const auto floats = vantrel_render::ConvertDepth(*image, kOfxBitDepthFloat);
    if (!vantrel_render::WriteImageFile(PlatePath(name, "png"), *image, 8, &error) ||
        !vantrel_render::WriteImageFileAsStored(PlatePath(name, "exr"), *floats, 0, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
  }
  std::atexit([] {
    for (const char* view : {"left", "right", "out"}) {
      for (const char* e : {"png", "exr"}) std::remove(PlatePath(view, e).c_str());
    }
  });
}

void RenderPlates(benchmark::State& state, const char* extension) {
  WritePlates();
  const std::string target = "Target=" + PlatePath("left", extension);
  const std::string matchTo = "MatchTo=" + PlatePath("right", extension);
  const std::string output = PlatePath("out", "exr");
  std::vector<std::string> args = {VANTREL_RENDER_TOOL,
                                   VANTREL_STEREO_BUNDLE,
                                   "--context",
                                   "General",
                                   "--clip",
                                   target,
                                   "--clip",
                                   matchTo,
                                   "--depth",
                                   "float",
                                   "-o",
                                   output};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  double peakMB = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    pid_t child = 0;
    int status = 0;
    rusage usage{};
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
        wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("vantrel-render failed");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    peakMB = std::max(peakMB, double(usage.ru_maxrss) / 1024.0); // kilobytes on Linux
  }
  state.counters["peak_MB"] = peakMB;
  char note[64];
  std::snprintf(note, sizeof note, "peak %.0f MB", peakMB);
  benchutil::NoteSummary(std::string("RenderTool/VantrelStereo/") + extension, note);
}

void Register() {
  for (const char* extension : {"png", "exr"}) {
    benchmark::RegisterBenchmark(
        (std::string("RenderTool/VantrelStereo/f32/") + extension + "/5128x4440").c_str(),
        [extension](benchmark::State& state) { RenderPlates(state, extension); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
  }
#ifdef VANTREL_HAVE_OPENCV_IMGCODECS
  // OpenCV reads OpenEXR only when asked to.
  setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 0);
#endif
  struct Case {
    const char* name;
    const char* extension;
    const char* depth;
    int bits;
  };
  static const Case cases[] = {{"ReadImageFile/png8/8K", "png", kOfxBitDepthByte, 8},
                               {"ReadImageFile/png16/8K", "png16.png", kOfxBitDepthShort, 16},
                               {"ReadImageFile/exr/8K", "exr", kOfxBitDepthFloat, 0}};
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(
        c.name, [&c](benchmark::State& state) { ReadFile(state, c.extension, c.depth, c.bits); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
}

const int kRegistered = (Register(), 0);

} // namespace
