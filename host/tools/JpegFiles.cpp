// JPEG files, read only, through libjpeg: 8-bit grey or colour, sequential or progressive,
// Huffman-coded.

// libjpeg's header needs FILE and size_t declared first.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "ImageFileFormats.h"

namespace vantrel_render::files {

namespace {

// libjpeg reports errors through error_exit, which must not return: it jumps back to the reader,
// whose frame holds no object with a destructor between setjmp and the library calls, as for
// libpng. Pixels are read as stored: an EXIF orientation tag is not applied.

struct JpegState {
  jpeg_error_mgr manager; // first, so the library's pointer to it is a pointer to the state
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  unsigned scanned = 0;                   // bit c: component c was in a scan
  char message[2 * JMSG_LENGTH_MAX] = {}; // room for a damage warning with words around it
};

void JpegError(j_common_ptr info) {
  auto* state = reinterpret_cast<JpegState*>(info->err);
  (*info->err->format_message)(info, state->message);
  std::longjmp(state->jump, 1);
}

// Ends the read as an error would, with what the damage is and the library's warning after it.
[[noreturn]] void JpegDamage(j_common_ptr info, const char* damage) {
  auto* state = reinterpret_cast<JpegState*>(info->err);
  char warning[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, warning);
  std::snprintf(state->message, sizeof state->message, "%s (%s)", damage, warning);
  std::longjmp(state->jump, 1);
}

// Warnings are not printed. Where the data ends early (with or without an end marker), breaks
// off at a marker, or holds a code that does not decode, libjpeg fills in grey and only warns:
// such a file must not read as a picture with grey in it, and nothing after the damage is worth
// decoding, so the first of those warnings ends the read as an error would. So does a scan whose
// bits do not follow on from what the scans before it coded of its coefficients (a refinement of
// bits not yet coded, a first scan of coefficients coded already): a scan of the progression is
// missing or out of order, and the library decodes the bits as though it were not. Other
// warnings (stray bytes between markers, an odd colour transform code) leave every block the
// file holds.
void JpegWarning(j_common_ptr info, int level) {
  if (level >= 0) return;
  switch (info->err->msg_code) {
  case JWRN_JPEG_EOF:
  case JWRN_HIT_MARKER:
  case JWRN_MUST_RESYNC:
  case JWRN_HUFF_BAD_CODE: JpegDamage(info, "the file is truncated or damaged");
  case JWRN_BOGUS_PROGRESSION:
    JpegDamage(info, "the file is damaged: a scan of its progression is missing or out of order");
  default: break;
  }
}

// Called before each step of reading the input: notes the components of the scan being read.
void JpegProgress(j_common_ptr common) {
  auto* info = reinterpret_cast<j_decompress_ptr>(common);
  auto* state = reinterpret_cast<JpegState*>(common->err);
  for (int i = 0; i < info->comps_in_scan; ++i) {
    state->scanned |= 1u << info->cur_comp_info[i]->component_index;
  }
}

// An image being read, its dataBytes the entropy-coded bytes of the file's scans.
struct JpegTarget : ReadTarget {
  std::vector<unsigned char> row; // one decoded scan line, 1 or 3 samples a pixel
};

// The most 8x8 blocks that one byte of coded data can carry. Sequential Huffman coding spends at
// least two bits on every block of every component (a DC difference and an end of block, each a
// code of one bit or more); progressive Huffman coding at least one, the block's code in the DC
// scan of its component.
double JpegBlocksPerByte(bool progressive) { return progressive ? 8.0 : 4.0; }

// The 8x8 blocks of every component of a file whose header has been read.
double JpegBlocks(const jpeg_decompress_struct& info) {
  double blocks = 0.0;
  for (int c = 0; c < info.num_components; ++c) {
    blocks += double(info.comp_info[c].width_in_blocks) * info.comp_info[c].height_in_blocks;
  }
  return blocks;
}

// A file read in blocks, byte by byte or in runs.
class JpegBytes {
public:
  explicit JpegBytes(FILE* file) : file_(file) {}

  int next() {
    if (at_ == end_ && !fill()) return EOF;
    return buffer_[at_++];
  }

  void skip(int64_t bytes) {
    const int64_t buffered = std::min<int64_t>(bytes, int64_t(end_ - at_));
    at_ += size_t(buffered);
    if (bytes > buffered) fseeko(file_, bytes - buffered, SEEK_CUR);
  }

  // Passes over the bytes before the next 0xFF (or the end), which stays unread; their count.
  int64_t skipToFF() {
    int64_t bytes = 0;
    while (at_ < end_ || fill()) {
      const void* ff = std::memchr(buffer_.data() + at_, 0xFF, end_ - at_);
      const size_t stop =
          ff ? size_t(static_cast<const unsigned char*>(ff) - buffer_.data()) : end_;
      bytes += int64_t(stop - at_);
      at_ = stop;
      if (ff) break;
    }
    return bytes;
  }

private:
  bool fill() {
    at_ = 0;
    end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    return end_ > 0;
  }

  FILE* file_;
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(size_t{1} << 16);
  size_t at_ = 0, end_ = 0;
};

// The entropy-coded bytes of a JPEG file's scans up to its end-of-image marker, the only bytes
// that hold pixels: segments between scans (comments, tables, application data) and whatever
// follows the end marker do not count, nor do restart markers. -1 when the file's size is
// unknown. Leaves the file at its start.
int64_t JpegScanBytes(FILE* file) {
  if (FileBytes(file) < 0) return -1;
  JpegBytes in(file);
  int64_t coded = 0;
  bool inScan = false;
  in.skip(2); // start of image
  while (true) {
    // A scan's data runs to the next marker; outside a scan, bytes before a marker are strays.
    const int64_t run = in.skipToFF();
    if (inScan) coded += run;
    if (in.next() == EOF) break;
    int marker = in.next();
    while (marker == 0xFF) marker = in.next();  // fill bytes
    if (marker == EOF || marker == 0xD9) break; // end of image
    if (marker == 0x00) {                       // an 0xFF data byte
      if (inScan) ++coded;
      continue;
    }
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue; // restart, TEM
    const int high = in.next(), low = in.next();
    if (low == EOF || (high << 8 | low) < 2) break;
    in.skip((high << 8 | low) - 2);
    inScan = marker == 0xDA; // start of scan: its data follows its header
  }
  std::rewind(file);
  return coded;
}

// Kept out of line: its strings must live in a frame that has returned before libjpeg can
// jump. Decides from the header alone, before the library sets up its buffers, which for a
// progressive file hold every coefficient of the image.
// Arithmetic coding is refused: its encoder leaves out the zero bytes that end its data, and its
// decoder reads zeros past any marker, so data cut short decodes as a whole file of other
// pixels, with no warning; and a block of zeros costs it a small fraction of a bit, so that a few
// hundred bytes can hold a picture at the pixel budget, whose decoding takes a gigabyte and
// minutes. Nothing about its data tells a cut file from a whole one or bounds the image.
[[gnu::noinline]] bool JpegHeaderAllowed(JpegTarget* target, JDIMENSION width, JDIMENSION height,
                                         int components, bool arithmetic, double blocks,
                                         double blocksPerByte) {
  if (arithmetic) {
    target->error = target->path + ": arithmetic-coded JPEG is not supported";
    return false;
  }
  if (components != 1 && components != 3) {
    target->error = target->path + ": unsupported JPEG colour layout";
    return false;
  }
  if (!SizeAllowed(width, height)) {
    target->error = SizeError(target->path, width, height);
    return false;
  }
  if (!DataCanHold(target->dataBytes, blocks, blocksPerByte)) {
    target->error =
        DataError(target->path, width, height, target->dataBytes, "the file's image data");
    return false;
  }
  return true;
}

// Kept out of line for the same reason.
[[gnu::noinline]] bool MakeJpegImage(JpegTarget* target, JDIMENSION width, JDIMENSION height,
                                     int components) {
  target->image = MakeImage(static_cast<int>(width), static_cast<int>(height), kOfxBitDepthByte);
  if (!target->image) {
    target->error = target->path + ": cannot hold the image";
    return false;
  }
  target->row.resize(static_cast<size_t>(width) * static_cast<size_t>(components));
  return true;
}

// One decoded scan line into image row `row` (0 = top) as opaque RGBA; grey goes to R, G and B.
void StoreJpegRow(JpegTarget* target, JDIMENSION row, int components) {
  ImageBuffer& image = *target->image;
  uint8_t* out = image.pixel(0, image.height - 1 - static_cast<int>(row));
  const unsigned char* in = target->row.data();
  for (int x = 0; x < image.width; ++x, out += 4, in += components) {
    out[0] = in[0];
    out[1] = components == 3 ? in[1] : in[0];
    out[2] = components == 3 ? in[2] : in[0];
    out[3] = 255;
  }
}

// Once the library has read every scan of the file: 0 when each component was in a scan and, in
// a progressive file, had every coefficient coded to its last bit; else the first component
// (from 1) the scans leave unfinished. A file cut between two scans and closed with an end
// marker reads without a warning, its missing coefficients as zeros.
int JpegUnfinishedComponent(const jpeg_decompress_struct& info, unsigned scanned) {
  for (int c = 0; c < info.num_components; ++c) {
    if (!(scanned & (1u << c))) return c + 1;
    if (!info.progressive_mode) continue;
    for (int k = 0; k < DCTSIZE2; ++k) {
      if (info.coef_bits[c][k] != 0) return c + 1;
    }
  }
  return 0;
}

LibraryRead ReadJpeg(FILE* file, JpegState* state, JpegTarget* target) {
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&state->manager);
  state->manager.error_exit = JpegError;
  state->manager.emit_message = JpegWarning;
  if (setjmp(state->jump)) {
    jpeg_destroy_decompress(&info);
    return LibraryRead::kFailed;
  }
  jpeg_create_decompress(&info);
  state->progress.progress_monitor = JpegProgress;
  info.progress = &state->progress;
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  JpegProgress(reinterpret_cast<j_common_ptr>(&info)); // the first scan's components
  // CMYK and other spaces are converted where libjpeg can; what it cannot convert is refused.
  info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_calc_output_dimensions(&info);
  const JDIMENSION width = info.output_width, height = info.output_height;
  const int components = info.output_components;
  if (!JpegHeaderAllowed(target, width, height, components, info.arith_code, JpegBlocks(info),
                         JpegBlocksPerByte(info.progressive_mode))) {
    jpeg_destroy_decompress(&info);
    return LibraryRead::kRefused;
  }
  // A file of several scans (every progressive one) is read whole here, so that its scans are
  // all known below; a file of one scan named its components before its data.
  jpeg_start_decompress(&info);
  if (info.output_width != width || info.output_height != height ||
      info.output_components != components) {
    std::snprintf(state->message, sizeof state->message, "%s", "unexpected output layout");
    jpeg_destroy_decompress(&info);
    return LibraryRead::kFailed;
  }
  if (const int unfinished = JpegUnfinishedComponent(info, state->scanned)) {
    std::snprintf(state->message, sizeof state->message,
                  "the file is truncated: its scans end before component %d of %d is complete",
                  unfinished, info.num_components);
    jpeg_destroy_decompress(&info);
    return LibraryRead::kFailed;
  }
  if (!MakeJpegImage(target, width, height, components)) {
    jpeg_destroy_decompress(&info);
    return LibraryRead::kRefused;
  }
  while (info.output_scanline < info.output_height) {
    const JDIMENSION row = info.output_scanline;
    JSAMPROW line = target->row.data();
    if (jpeg_read_scanlines(&info, &line, 1) != 1) {
      // A line the library did not deliver is never passed off as the picture.
      std::snprintf(state->message, sizeof state->message, "%s", "the file ends early");
      jpeg_destroy_decompress(&info);
      return LibraryRead::kFailed;
    }
    StoreJpegRow(target, row, components);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return LibraryRead::kRead;
}

} // namespace

std::shared_ptr<ImageBuffer> ReadJpegFile(const std::string& path, std::string* error) {
  return ReadThroughLibrary(path, "\xFF\xD8\xFF", "JPEG", JpegScanBytes, ReadJpeg, error);
}

} // namespace vantrel_render::files
