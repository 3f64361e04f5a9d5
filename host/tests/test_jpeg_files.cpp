// JPEG reading for vantrel-render: files written here with libjpeg come back as the pixels that
// went in (within the codec's rounding), grey as R = G = B, an EXIF orientation left as stored,
// and truncated or foreign files are refused with a message that says why.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/tools/ImageFiles.h"

namespace jpeg_files_tests {

namespace fs = std::filesystem;
using standin::ImageBuffer;

struct TempFile {
  explicit TempFile(const std::string& name)
      : path((fs::temp_directory_path() /
              ("vantrel-jpeg-" + std::to_string(::getpid()) + "-" + name))
                 .string()) {}
  ~TempFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
  std::string path;
};

// A pattern whose every pixel differs from its neighbours, smooth enough for the codec.
uint8_t Sample(int x, int y, int c) { return static_cast<uint8_t>((x * 7 + y * 5 + c * 60) & 255); }

// The APP1 payload of an EXIF block holding one tag: orientation 6 (rotate 90 when shown).
std::vector<JOCTET> ExifOrientation6() {
  return {'E',  'x',  'i', 'f', 0, 0,                   // EXIF header
          'M',  'M',  0,   42,  0, 0, 0, 8,             // big-endian TIFF header, first IFD at 8
          0,    1,                                      // one entry
          0x01, 0x12, 0,   3,   0, 0, 0, 1, 0, 6, 0, 0, // orientation, SHORT, count 1, value 6
          0,    0,    0,   0};                          // no next IFD
}

// How the scans of a file are laid out: one scan holding every component; a progressive file in
// libjpeg's usual ten scans (six for grey); or one sequential scan for each component.
enum class Scans { kOne, kProgressive, kComponentByComponent };

// Writes width x height pixels of 1 (grey) or 3 components, top row first, at quality 100 with
// full-resolution chroma; Huffman-coded unless arithmetic.
void WriteJpeg(const std::string& path, int width, int height, int components, bool exif,
               Scans scans = Scans::kOne, bool arithmetic = false) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  for (int c = 0; c < info.num_components; ++c) {
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  const jpeg_scan_info byComponent[3] = {
      {1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
  if (scans == Scans::kProgressive) jpeg_simple_progression(&info);
  if (scans == Scans::kComponentByComponent) {
    info.scan_info = byComponent;
    info.num_scans = components;
  }
  info.arith_code = arithmetic;
  jpeg_start_compress(&info, TRUE);
  if (exif) {
    const std::vector<JOCTET> payload = ExifOrientation6();
    jpeg_write_marker(&info, JPEG_APP0 + 1, payload.data(), static_cast<unsigned>(payload.size()));
  }
  std::vector<JSAMPLE> row(static_cast<size_t>(width * components));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < components; ++c)
        row[static_cast<size_t>(x * components + c)] = Sample(x, y, c);
    }
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
}

std::vector<char> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(JpegFiles, RoundTripsGreyAndColourWithOrWithoutOrientation) {
  struct Case {
    int components;
    bool exif;
    Scans scans;
  };
  for (const Case& c :
       {Case{3, false, Scans::kOne}, Case{3, true, Scans::kOne}, Case{1, false, Scans::kOne},
        Case{1, true, Scans::kOne}, Case{3, false, Scans::kProgressive},
        Case{1, false, Scans::kProgressive}, Case{3, false, Scans::kComponentByComponent}}) {
    SCOPED_TRACE(testing::Message()
                 << c.components << " components, exif " << c.exif << ", scans " << int(c.scans));
    const int width = 37, height = 23; // odd sizes: partial blocks on both edges
    TempFile file(std::to_string(c.components) + (c.exif ? "-exif" : "") + "-scans" +
                  std::to_string(int(c.scans)) + ".jpg");
    WriteJpeg(file.path, width, height, c.components, c.exif, c.scans);
    std::string error;
    auto image = vantrel_render::ReadImageFile(file.path, &error);
    ASSERT_TRUE(image) << error;
    // Left as stored: an orientation tag does not swap the sides.
    EXPECT_EQ(image->width, width);
    EXPECT_EQ(image->height, height);
    EXPECT_EQ(image->depth, kOfxBitDepthByte);
    EXPECT_EQ(image->channels(), 4);
    int worst = 0;
    for (int y = 0; y < height; ++y) {
      // The file's top row is the image's top row (row y1 is the bottom).
      const uint8_t* p = image->at<uint8_t>(image->x1, image->y1 + height - 1 - y);
      for (int x = 0; x < width; ++x, p += 4) {
        for (int ch = 0; ch < 3; ++ch) {
          const int expected = Sample(x, y, c.components == 1 ? 0 : ch);
          worst = std::max(worst, std::abs(int(p[ch]) - expected));
        }
        EXPECT_EQ(p[3], 255);
        if (c.components == 1) {
          EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]);
        }
      }
    }
    EXPECT_LE(worst, 3); // quality 100, no chroma subsampling
  }
}

TEST(JpegFiles, OrientationTagChangesNoPixel) {
  TempFile plain("plain.jpg"), tagged("tagged.jpg");
  WriteJpeg(plain.path, 16, 9, 3, false);
  WriteJpeg(tagged.path, 16, 9, 3, true);
  std::string error;
  auto a = vantrel_render::ReadImageFile(plain.path, &error);
  auto b = vantrel_render::ReadImageFile(tagged.path, &error);
  ASSERT_TRUE(a && b) << error;
  for (int y = 0; y < 9; ++y) {
    EXPECT_EQ(
        0, std::memcmp(a->at<uint8_t>(a->x1, a->y1 + y), b->at<uint8_t>(b->x1, b->y1 + y), 16 * 4));
  }
}

// The end of the segment whose marker lies at `at`, passed by its length.
size_t SegmentEnd(const std::vector<char>& file, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(file.data());
  return at + 2 + (size_t{b[at + 2]} << 8 | b[at + 3]);
}

// Where the coded data of the scan whose start-of-scan marker lies at `at` ends: at the first
// marker after its header that is neither a stuffed byte nor a restart.
size_t ScanDataEnd(const std::vector<char>& file, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(file.data());
  at = SegmentEnd(file, at);
  while (at + 1 < file.size() &&
         !(b[at] == 0xFF && b[at + 1] != 0x00 && (b[at + 1] & 0xF8) != 0xD0)) {
    ++at;
  }
  return at;
}

// Where each start-of-scan marker of a file lies.
std::vector<size_t> ScanStarts(const std::vector<char>& file) {
  const auto* b = reinterpret_cast<const unsigned char*>(file.data());
  std::vector<size_t> starts;
  size_t at = 2; // after the start of image
  while (at + 4 <= file.size() && b[at] == 0xFF && b[at + 1] != 0xD9) {
    if (b[at + 1] == 0xDA) starts.push_back(at);
    at = b[at + 1] == 0xDA ? ScanDataEnd(file, at) : SegmentEnd(file, at);
  }
  return starts;
}

// The file's first `bytes` bytes, closed with an end-of-image marker.
std::vector<char> Closed(const std::vector<char>& file, size_t bytes) {
  std::vector<char> cut(file.begin(), file.begin() + std::ptrdiff_t(bytes));
  cut.push_back('\xFF');
  cut.push_back('\xD9');
  return cut;
}

// The file up to its scan `kept` (its first `kept` scans), closed with an end-of-image marker: a
// file cut between two scans reads in libjpeg without a warning.
std::vector<char> FirstScans(const std::vector<char>& bytes, size_t kept) {
  const std::vector<size_t> starts = ScanStarts(bytes);
  EXPECT_LT(kept, starts.size());
  return Closed(bytes, starts.at(kept));
}

// The first `percent` % of a file, closed with an end-of-image marker as if it were whole.
std::vector<char> CutAndClosed(const std::vector<char>& bytes, size_t percent = 40) {
  return Closed(bytes, bytes.size() * percent / 100);
}

// The file cut halfway through its last scan's coded data and closed.
std::vector<char> CutInLastScan(const std::vector<char>& bytes) {
  const size_t last = ScanStarts(bytes).back();
  return Closed(bytes, (SegmentEnd(bytes, last) + ScanDataEnd(bytes, last)) / 2);
}

// The file without its scan `removed` (from 0): the scan's header and coded data go, the tables
// and other segments around it stay.
std::vector<char> WithoutScan(const std::vector<char>& bytes, size_t removed) {
  const std::vector<size_t> starts = ScanStarts(bytes);
  EXPECT_LT(removed, starts.size());
  std::vector<char> kept(bytes.begin(), bytes.begin() + std::ptrdiff_t(starts.at(removed)));
  kept.insert(kept.end(), bytes.begin() + std::ptrdiff_t(ScanDataEnd(bytes, starts.at(removed))),
              bytes.end());
  return kept;
}

TEST(JpegFiles, RefusalsSayWhy) {
  TempFile good("good.jpg"), progressive("progressive.jpg"), greyProgressive("grey-prog.jpg"),
      byComponent("by-component.jpg");
  WriteJpeg(good.path, 64, 64, 3, false);
  WriteJpeg(progressive.path, 64, 64, 3, false, Scans::kProgressive);
  WriteJpeg(greyProgressive.path, 64, 64, 1, false, Scans::kProgressive);
  WriteJpeg(byComponent.path, 64, 64, 3, false, Scans::kComponentByComponent);
  const std::vector<char> bytes = Bytes(good.path);
  ASSERT_GT(bytes.size(), 400u);
  std::deque<TempFile> files;
  struct Case {
    std::string path;
    std::string says;
  };
  std::vector<Case> cases;
  auto add = [&](const std::string& name, const std::vector<char>& content, std::string says) {
    files.emplace_back(name);
    WriteBytes(files.back().path, content);
    cases.push_back({files.back().path, std::move(says)});
  };
  add("cut.jpeg", std::vector<char>(bytes.begin(), bytes.begin() + bytes.size() / 2), "truncated");
  // libjpeg fills what a scan lacks with grey and only warns, with or without a closing marker.
  add("closed.jpg", CutAndClosed(bytes), "truncated");
  add("closed-progressive.jpg", CutAndClosed(Bytes(progressive.path)), "truncated");
  // Cut between two scans, a file reads without a warning, its coefficients not yet coded, or
  // not to their last bit, as zeros: the DC scan alone; the luma's first AC band; five of ten
  // scans, every coefficient coded but none refined; the grey file short of its last
  // refinement; a file of one scan a component without its chroma.
  const std::string unfinished = "truncated: its scans end before component ";
  add("dc-only.jpg", FirstScans(Bytes(progressive.path), 1), unfinished + "1 of 3 is complete");
  add("two-scans.jpg", FirstScans(Bytes(progressive.path), 2), unfinished + "1 of 3 is complete");
  add("five-scans.jpg", FirstScans(Bytes(progressive.path), 5), unfinished + "1 of 3 is complete");
  add("grey-five-scans.jpg", FirstScans(Bytes(greyProgressive.path), 5),
      unfinished + "1 of 1 is complete");
  add("luma-only.jpg", FirstScans(Bytes(byComponent.path), 1), unfinished + "2 of 3 is complete");
  add("no-red-chroma.jpg", FirstScans(Bytes(byComponent.path), 2),
      unfinished + "3 of 3 is complete");
  add("cut-in-last-scan.jpg", CutInLastScan(Bytes(progressive.path)), "truncated or damaged");
  // A scan taken out of the progression: libjpeg only warns where a later scan refines bits that
  // scan would have coded (or the DC scan is missing before the AC scans), and decodes on; where
  // no later scan builds on it, its coefficients are left short of their last bit. libjpeg's
  // progression of ten scans: DC (all components, to bit 1), luma AC 1-5, Cr AC, Cb AC, luma AC
  // 6-63, luma AC refined to bit 1, then the last bit of DC, Cr, Cb and luma. In grey: DC, AC
  // 1-5, AC 6-63, AC refined to bit 1, the last bit of DC and AC.
  const std::string missing = "damaged: a scan of its progression is missing or out of order";
  const std::string removedFromColour[] = {missing,
                                           missing,
                                           missing,
                                           missing,
                                           missing,
                                           missing,
                                           unfinished + "1 of 3",
                                           unfinished + "3 of 3",
                                           unfinished + "2 of 3"};
  for (size_t scan = 0; scan < std::size(removedFromColour); ++scan) {
    add("without-scan-" + std::to_string(scan) + ".jpg", WithoutScan(Bytes(progressive.path), scan),
        removedFromColour[scan]);
  }
  const std::string removedFromGrey[] = {missing, missing, missing, missing, unfinished + "1 of 1"};
  for (size_t scan = 0; scan < std::size(removedFromGrey); ++scan) {
    add("grey-without-scan-" + std::to_string(scan) + ".jpg",
        WithoutScan(Bytes(greyProgressive.path), scan), removedFromGrey[scan]);
  }
  // Arithmetic-coded data cut short reads on as zeros without a warning, so no arithmetic-coded
  // file is read, whole or not.
  TempFile arithmetic("arithmetic.jpg"), arithmeticProgressive("arithmetic-progressive.jpg");
  WriteJpeg(arithmetic.path, 64, 64, 3, false, Scans::kOne, true);
  WriteJpeg(arithmeticProgressive.path, 64, 64, 3, false, Scans::kProgressive, true);
  const std::string arithmeticCoded = "arithmetic-coded JPEG is not supported";
  cases.push_back({arithmetic.path, arithmeticCoded});
  cases.push_back({arithmeticProgressive.path, arithmeticCoded});
  for (size_t percent : {10, 40, 90}) {
    add("arithmetic-cut-" + std::to_string(percent) + ".jpg",
        CutAndClosed(Bytes(arithmetic.path), percent), arithmeticCoded);
  }
  add("arithmetic-cut-in-last-scan.jpg", CutInLastScan(Bytes(arithmeticProgressive.path)),
      arithmeticCoded);
  add("arithmetic-without-scan-2.jpg", WithoutScan(Bytes(arithmeticProgressive.path), 2),
      arithmeticCoded);
  add("foreign.jpg", {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n', 0, 0}, "not a JPEG file");
  add("empty.jpg", {}, "not a JPEG file");
  cases.push_back({good.path + ".missing.jpg", "No such file"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(vantrel_render::ReadImageFile(c.path, &error));
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // The whole files read.
  for (const TempFile* whole : {&good, &progressive, &greyProgressive, &byComponent}) {
    std::string error;
    EXPECT_TRUE(vantrel_render::ReadImageFile(whole->path, &error)) << error;
  }
  // JPEG is an input format only.
  std::string error;
  auto image = vantrel_render::ReadImageFile(good.path, &error);
  ASSERT_TRUE(image) << error;
  EXPECT_FALSE(vantrel_render::WriteImageFile(good.path + ".out.jpg", *image, 8, &error));
  EXPECT_NE(error.find("read only"), std::string::npos) << error;
}

} // namespace jpeg_files_tests
