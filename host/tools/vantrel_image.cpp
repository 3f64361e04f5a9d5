// vantrel-image: the small image chores around a render, for the demo and for users trying the
// effects on their own pictures.
//
//   grade   gives an image a known colour difference (per-channel gain, offset and gamma), so that
//           a match has something to correct;
//   compare prints how far an image's colours are from another's: the mean CIE76 colour
//           difference over the pixels both share (optionally leaving out a border), or, for
//           two pictures that do not line up, the difference of their mean colours;
//   side    puts images side by side, scaled to one height, into one PNG a person can open.
//
// Files are read and written as vantrel-render does (PNG, OpenEXR, JPEG read only). Colour
// differences read 8-bit and 16-bit values as sRGB-encoded and float values as already encoded
// the same way, with the D65 white.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ImageFiles.h"

namespace {

using standin::ImageBuffer;

// Status of a command that was well formed but could not be carried out, such as an unreadable
// file or images of different sizes; Fail returns it.
constexpr int kExitFailure = 1;
// Status of a wrong command line, which UsageError returns along with the usage text, so a script
// can tell it from a failed run.
constexpr int kExitUsage = 2;

void Usage(FILE* out) {
  std::fprintf(out,
               "usage:\n"
               "  vantrel-image grade IN OUT [--gain R,G,B] [--offset R,G,B] [--gamma R,G,B]\n"
               "      out = clamp(in * gain + offset) ^ (1 / gamma) per channel, in 0..1;\n"
               "      alpha is kept; OUT has the depth of IN (JPEG input gives an 8-bit PNG)\n"
               "  vantrel-image compare IMAGE REFERENCE [--margin PIXELS] [--means]\n"
               "      prints the mean CIE76 colour difference of IMAGE from REFERENCE over\n"
               "      the pixels both hold, leaving out a border of PIXELS (default 0) and\n"
               "      pixels whose alpha is 0 in either image; with --means, the CIE76\n"
               "      difference of the two images' mean L*a*b* colours (sizes may differ)\n"
               "  vantrel-image side OUT IN [IN...] [--height PIXELS]\n"
               "      puts the inputs side by side at one height (default: the first input's,\n"
               "      never enlarged) into the 8-bit PNG OUT\n"
               "  vantrel-image size IMAGE\n"
               "      prints the image's WIDTHxHEIGHT\n");
}

// Returns the exit status as well as printing, so that a command can end with "return Fail(...)"
// and main passes the status on.
int Fail(const std::string& why) {
  std::fprintf(stderr, "vantrel-image: %s\n", why.c_str());
  return kExitFailure;
}

int UsageError(const std::string& why) {
  std::fprintf(stderr, "vantrel-image: %s\n", why.c_str());
  Usage(stderr);
  return kExitUsage;
}

// Three comma-separated numbers, or one number for all three channels.
bool ParseTriple(const std::string& text, double out[3]) {
  // Values gather here first, so out keeps its old numbers when the text is refused: "2" gives
  // 2,2,2, while "1,2" and "1,2," both fail.
  std::vector<double> values;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // Without a further comma the count is npos, which makes substr take the rest of the text.
    const std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    char* end = nullptr;
    const double v = std::strtod(item.c_str(), &end);
    // The empty test is needed because strtod stops at once on an empty string with *end already
    // '\0', as if it had read a number. The isfinite test refuses "inf" and "nan", which strtod
    // accepts, and numbers too large for a double.
    if (item.empty() || *end != '\0' || !std::isfinite(v)) return false;
    values.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (values.size() == 1) values.resize(3, values[0]);
  if (values.size() != 3) return false;
  std::copy(values.begin(), values.end(), out);
  return true;
}

// Accepts a whole number from low to 1000000 and leaves *out alone otherwise. Text beyond the
// range of long needs no errno check: strtol then returns the nearest limit of long, which the
// bounds refuse.
bool ParseInt(const std::string& text, int low, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < low || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

std::shared_ptr<ImageBuffer> Read(const std::string& path, std::string* error) {
  return vantrel_render::ReadImageFile(path, error);
}

// The image as float RGBA; every file the tools read is RGBA already.
std::shared_ptr<ImageBuffer> AsFloat(const ImageBuffer& image) {
  return vantrel_render::ConvertDepth(image, kOfxBitDepthFloat);
}

// Row y counted from the top.
const float* TopRow(const ImageBuffer& image, int y) {
  // Rows are held bottom-up, so the top row has the highest y: with y1 = 0 and height 4, y = 0
  // reads row 3 and y = 3 reads row 0. The image must already be float, since at<float> is used
  // whatever its depth.
  return image.at<float>(image.x1, image.y1 + image.height - 1 - y);
}
float* TopRowMutable(ImageBuffer& image, int y) {
  return image.at<float>(image.x1, image.y1 + image.height - 1 - y);
}

// ---- grade ---------------------------------------------------------------------------------

int Grade(const std::vector<std::string>& args) {
  if (args.size() < 2) return UsageError("grade needs IN and OUT");
  double gain[3] = {1, 1, 1}, offset[3] = {0, 0, 0}, gamma[3] = {1, 1, 1};
  // Options come as name and value pairs, hence the step of 2. A repeated option overwrites the
  // earlier one.
  for (size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return UsageError(args[i] + " needs a value");
    double* target = args[i] == "--gain"     ? gain
                     : args[i] == "--offset" ? offset
                     : args[i] == "--gamma"  ? gamma
                                             : nullptr;
    if (!target) return UsageError("unexpected argument '" + args[i] + "'");
    if (!ParseTriple(args[i + 1], target)) {
      return UsageError(args[i] + " needs one number or three separated by commas");
    }
  }
  for (double g : gamma) {
    // The exponent is 1 / gamma, so 0 would divide by zero and a negative value would turn the
    // curve over.
    if (!(g > 0.0)) return UsageError("--gamma needs values above 0");
  }
  std::string error;
  const auto input = Read(args[0], &error);
  if (!input) return Fail(error);
  const auto image = AsFloat(*input);
  if (!image) return Fail(args[0] + ": cannot convert the image");
  for (int y = 0; y < image->height; ++y) {
    float* p = TopRowMutable(*image, y);
    for (int x = 0; x < image->width; ++x, p += 4) {
      // Only the three colour channels are visited, which is what keeps alpha as it was.
      for (int c = 0; c < 3; ++c) {
        // The clamp comes before the power because pow of a negative base with a fractional
        // exponent is NaN. With gain 1.2, offset 0.1 and gamma 2, an input of 0.5 becomes 0.7 and
        // then about 0.837.
        double v = std::clamp(double(p[c]) * gain[c] + offset[c], 0.0, 1.0);
        p[c] = static_cast<float>(std::pow(v, 1.0 / gamma[c]));
      }
    }
  }
  // Written as the output's format stores colour: straight in PNG, premultiplied in OpenEXR.
  const vantrel_render::FileFormat format = vantrel_render::FormatOfPath(args[1]);
  // A null result is not treated as a failure: the graded image is then written as it is.
  auto stored = vantrel_render::ColourAsStoredIn(*image, format);
  if (!stored) stored = image;
  const bool isPng = format == vantrel_render::FileFormat::kPng;
  // A PNG goes back to the input's depth, while other formats are handed the float image. The bits
  // below are 16 for 16-bit input alone, so float input gives 8.
  const auto output = isPng ? vantrel_render::ConvertDepth(*stored, input->depth) : stored;
  const int bits = input->depth == kOfxBitDepthShort ? 16 : 8;
  if (!output || !vantrel_render::WriteImageFile(args[1], *output, bits, &error)) {
    // The error text is still empty when it was ConvertDepth that gave null, since that call is
    // not handed the string.
    return Fail(error.empty() ? args[1] + ": cannot write the image" : error);
  }
  return 0;
}

// ---- compare -------------------------------------------------------------------------------

double SrgbToLinear(double v) {
  // Undoes the sRGB curve, which is a straight line near black and a power above it: 0.5 becomes
  // about 0.214.
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double LabF(double t) {
  // The two branches meet at kEpsilon: the cube root gives 6/29 there, and the line gives (8 + 16)
  // / 116, the same value.
  constexpr double kEpsilon = 216.0 / 24389.0, kKappa = 24389.0 / 27.0;
  return t > kEpsilon ? std::cbrt(t) : (kKappa * t + 16.0) / 116.0;
}

// sRGB (D65) to CIE L*a*b*.
void ToLab(const float* rgb, double lab[3]) {
  // Float images can hold values outside 0..1, which are cut to the range before the curve is
  // applied.
  const double r = SrgbToLinear(std::clamp(double(rgb[0]), 0.0, 1.0));
  const double g = SrgbToLinear(std::clamp(double(rgb[1]), 0.0, 1.0));
  const double b = SrgbToLinear(std::clamp(double(rgb[2]), 0.0, 1.0));
  // Each sum is divided by the white point's X, Y or Z (Y is 1), so white gives x = y = z = 1 and
  // hence L* 100 with a* and b* at 0.
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
  const double fx = LabF(x), fy = LabF(y), fz = LabF(z);
  lab[0] = 116.0 * fy - 16.0;
  lab[1] = 500.0 * (fx - fy);
  lab[2] = 200.0 * (fy - fz);
}

// Sum of the L*a*b* colours of an image's pixels inside the margin with alpha above 0; with
// `other`, the sum of their CIE76 differences from the same pixels of other instead.
struct LabSums {
  // Filled whether or not a second image is given; Compare reads it for --means.
  double lab[3] = {0, 0, 0};
  // Stays 0 when SumLab is given no second image.
  double difference = 0.0;
  // Pixels counted into the sums, and so the divisor for their means; 0 when the margin or the
  // alpha test leaves none.
  int64_t count = 0;
};

// Both images must be float, and other must be at least as large as image, because its pixels are
// found by image's coordinates. A margin of half a side or more leaves nothing to visit: 50 on a
// height of 100 gives an empty loop and a count of 0.
LabSums SumLab(const ImageBuffer& image, const ImageBuffer* other, int margin) {
  LabSums sums;
  for (int y = margin; y < image.height - margin; ++y) {
    const float* p = TopRow(image, y) + 4 * margin;
    const float* q = other ? TopRow(*other, y) + 4 * margin : nullptr;
    for (int x = margin; x < image.width - margin; ++x, p += 4) {
      // q already starts at the margin, so the offset counts from there and not from the row's
      // start.
      const float* qq = q ? q + 4 * (x - margin) : nullptr;
      // A pixel transparent in either image is left out of both, which keeps the pairs matched.
      // Written as a negated test, it also skips an alpha that is NaN.
      if (!(p[3] > 0.0f) || (qq && !(qq[3] > 0.0f))) continue;
      double la[3];
      ToLab(p, la);
      if (qq) {
        double lb[3];
        ToLab(qq, lb);
        // CIE76 is the straight-line distance in L*a*b*: (50, 10, 0) and (50, 13, 4) are 5 apart.
        sums.difference +=
            std::sqrt((la[0] - lb[0]) * (la[0] - lb[0]) + (la[1] - lb[1]) * (la[1] - lb[1]) +
                      (la[2] - lb[2]) * (la[2] - lb[2]));
      }
      for (int c = 0; c < 3; ++c) sums.lab[c] += la[c];
      ++sums.count;
    }
  }
  return sums;
}

int Compare(const std::vector<std::string>& args) {
  if (args.size() < 2) return UsageError("compare needs IMAGE and REFERENCE");
  int margin = 0;
  bool means = false;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--means") {
      means = true;
    } else if (args[i] == "--margin") {
      if (i + 1 >= args.size() || !ParseInt(args[i + 1], 0, &margin)) {
        return UsageError("--margin needs a whole number >= 0");
      }
      ++i;
    } else {
      return UsageError("unexpected argument '" + args[i] + "'");
    }
  }
  std::string error;
  const auto a = Read(args[0], &error);
  if (!a) return Fail(error);
  const auto b = Read(args[1], &error);
  if (!b) return Fail(error);
  // SumLab walks both images with one set of coordinates when it compares pixel by pixel, so the
  // sizes must match. With --means each image is summed alone.
  if (!means && (a->width != b->width || a->height != b->height)) {
    return Fail(args[0] + " is " + std::to_string(a->width) + "x" + std::to_string(a->height) +
                ", " + args[1] + " " + std::to_string(b->width) + "x" + std::to_string(b->height) +
                " (--means compares images of different sizes)");
  }
  const auto fa = AsFloat(*a), fb = AsFloat(*b);
  if (!fa || !fb) return Fail("cannot convert the images");
  const LabSums sa = SumLab(*fa, means ? nullptr : fb.get(), margin);
  // Without --means the reference has no sums of its own, and the copy lets the check for empty
  // sums below serve both modes.
  const LabSums sb = means ? SumLab(*fb, nullptr, margin) : sa;
  if (sa.count == 0 || sb.count == 0) {
    return Fail("no pixel to compare inside the margin with alpha above 0");
  }
  double result = sa.difference / double(sa.count);
  if (means) {
    double squares = 0.0;
    // This is the distance between the mean colours, not the mean of the distances, so opposite
    // differences cancel: pixels of L* 40 and 60 against 60 and 40 give 0 here but 20 when
    // compared pair by pair.
    for (int c = 0; c < 3; ++c) {
      const double d = sa.lab[c] / double(sa.count) - sb.lab[c] / double(sb.count);
      squares += d * d;
    }
    result = std::sqrt(squares);
  }
  std::printf("%.2f\n", result);
  return 0;
}

// ---- side ----------------------------------------------------------------------------------

// Box-filtered scale of a float RGBA image to the given size (only ever reduces).
std::shared_ptr<ImageBuffer> Shrink(const ImageBuffer& image, int width, int height) {
  auto out = ImageBuffer::Create(width, height, kOfxBitDepthFloat, kOfxImageComponentRGBA);
  if (!out) return nullptr;
  for (int y = 0; y < height; ++y) {
    // Source rows y0 up to but not including y1 feed output row y, and neighbouring spans meet
    // without gap or overlap: 5 rows into 2 gives 0..2 and 2..5. The product is taken in 64 bits
    // because it can pass the range of int.
    const int y0 = int(int64_t{y} * image.height / height);
    // At least one source row is kept, so the divisor n below cannot be 0.
    const int y1 = std::max(y0 + 1, int(int64_t{y + 1} * image.height / height));
    float* o = TopRowMutable(*out, y);
    for (int x = 0; x < width; ++x, o += 4) {
      const int x0 = int(int64_t{x} * image.width / width);
      const int x1 = std::max(x0 + 1, int(int64_t{x + 1} * image.width / width));
      double acc[4] = {0, 0, 0, 0};
      for (int yy = y0; yy < y1; ++yy) {
        const float* p = TopRow(image, yy) + 4 * x0;
        for (int xx = x0; xx < x1; ++xx, p += 4) {
          for (int c = 0; c < 4; ++c) acc[c] += p[c];
        }
      }
      const double n = double(y1 - y0) * double(x1 - x0);
      for (int c = 0; c < 4; ++c) o[c] = static_cast<float>(acc[c] / n);
    }
  }
  return out;
}

int Side(const std::vector<std::string>& args) {
  std::vector<std::string> inputs;
  // 0 stands for no --height given; ParseInt is called with a lower limit of 1, so a user cannot
  // enter it.
  int height = 0;
  // args[0] is OUT, so the scan starts after it; --height may stand anywhere among the inputs.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--height") {
      if (i + 1 >= args.size() || !ParseInt(args[i + 1], 1, &height)) {
        return UsageError("--height needs a whole number >= 1");
      }
      ++i;
    } else {
      inputs.push_back(args[i]);
    }
  }
  if (args.empty() || inputs.empty()) return UsageError("side needs OUT and at least one IN");
  const std::string& outPath = args[0];
  if (vantrel_render::FormatOfPath(outPath) != vantrel_render::FileFormat::kPng) {
    return Fail(outPath + ": side writes a .png file");
  }
  std::vector<std::shared_ptr<ImageBuffer>> panels;
  for (const std::string& path : inputs) {
    std::string error;
    const auto image = Read(path, &error);
    if (!image) return Fail(error);
    const auto f = AsFloat(*image);
    if (!f) return Fail(path + ": cannot convert the image");
    panels.push_back(f);
  }
  if (height == 0) height = panels[0]->height;
  constexpr int kGap = 8;
  int width = 0;
  for (auto& panel : panels) {
    // A panel is reduced to the common height but never enlarged: at height 1080, 3840x2160
    // becomes 1920x1080 and 640x480 stays as it is. The minimum of 1 keeps a very narrow picture
    // from rounding to no width.
    const int h = std::min(height, panel->height);
    const int w = std::max(1, int(std::lround(double(panel->width) * h / panel->height)));
    if (h != panel->height || w != panel->width) panel = Shrink(*panel, w, h);
    // The panels were checked when they were read, so a null one here comes from Shrink.
    if (!panel) return Fail("cannot hold the scaled images");
    // The gap goes before each panel except the first, for which width is still 0: panels of 100
    // and 50 make 158.
    width += panel->width + (width ? kGap : 0);
  }
  auto sheet = ImageBuffer::Create(width, height, kOfxBitDepthFloat, kOfxImageComponentRGBA);
  if (!sheet) return Fail("cannot hold the side-by-side image");
  // A white page; every panel is shown opaque, top-aligned.
  for (int y = 0; y < height; ++y) {
    float* o = TopRowMutable(*sheet, y);
    // Fills alpha too, so the gaps and the space below shorter panels are opaque white.
    std::fill(o, o + 4 * width, 1.0f);
  }
  int left = 0;
  for (const auto& panel : panels) {
    for (int y = 0; y < panel->height; ++y) {
      const float* p = TopRow(*panel, y);
      float* o = TopRowMutable(*sheet, y) + 4 * left;
      for (int x = 0; x < panel->width; ++x, p += 4, o += 4) {
        std::copy(p, p + 3, o);
        o[3] = 1.0f;
      }
    }
    // Must advance by the same gap as the width sum above, or the last panel would not end at the
    // sheet's right edge.
    left += panel->width + kGap;
  }
  std::string error;
  if (!vantrel_render::WriteImageFile(outPath, *sheet, 8, &error)) return Fail(error);
  return 0;
}

int Size(const std::vector<std::string>& args) {
  if (args.size() != 1) return UsageError("size needs one IMAGE");
  std::string error;
  const auto image = Read(args[0], &error);
  if (!image) return Fail(error);
  std::printf("%dx%d\n", image->width, image->height);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) return UsageError("no command given");
  const std::string command = argv[1];
  // The command name is left out, so args[0] is the command's own first argument. The argc check
  // above keeps argv + 2 from passing the end of the range.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "grade") return Grade(args);
  if (command == "compare") return Compare(args);
  if (command == "side") return Side(args);
  if (command == "size") return Size(args);
  // Help that was asked for goes to standard output with status 0, unlike the usage text of an
  // error.
  if (command == "--help" || command == "-h") {
    Usage(stdout);
    return 0;
  }
  return UsageError("unknown command '" + command + "'");
}
