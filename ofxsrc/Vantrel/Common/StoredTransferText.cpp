#include "StoredTransferText.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

#include "image/core/QVMem.h"

StoredTransfer& StoredTransfer::operator=(StoredTransfer&& other) noexcept {
  if (this == &other) return *this;
  freeTable();
  formatVersion = other.formatVersion;
  analysisStored = other.analysisStored;
  analysisMethod = other.analysisMethod;
  std::memcpy(stats, other.stats, sizeof stats);
  lutLow = other.lutLow;
  lutHigh = other.lutHigh;
  analysisColorMode = other.analysisColorMode;
  lutLastIndex = other.lutLastIndex;
  lutBytes = other.lutBytes;
  lut = other.lut;
  rankMatched = other.rankMatched;
  rankMap = std::move(other.rankMap);
  std::memcpy(stillTime, other.stillTime, sizeof stillTime);
  projectWidth = other.projectWidth;
  projectHeight = other.projectHeight;
  bitDepth = other.bitDepth;
  other.lut = nullptr;
  other.lutLastIndex = 0;
  other.lutBytes = 0;
  return *this;
}

void StoredTransfer::freeTable() {
  QVMemFree(lut);
  lut = nullptr;
  lutLastIndex = 0;
  lutBytes = 0;
  rankMatched = false;
  rankMap = PLRankMap();
}

void StoredTransfer::clearAnalysis() {
  freeTable();
  analysisStored = 0;
  analysisMethod = 0;
  for (float& s : stats) s = 0.0f;
  lutLow = 0.0f;
  lutHigh = 1.0f;
  analysisColorMode = 0;
}

namespace {

// ---- Writing ------------------------------------------------------------------------------------

// Appends text to a buffer, or only counts it when there is no buffer.
class TextOut {
public:
  TextOut(char* buffer, uint64_t capacity) : buffer_(buffer), capacity_(capacity) {}

  void integer(int v) {
    char text[16];
    put(text, std::to_chars(text, text + sizeof text, v).ptr);
  }
  // The shortest decimal that reads back as the same float.
  void exact(float v) {
    char text[32];
    put(text, std::to_chars(text, text + sizeof text, v).ptr);
  }
  // "%.6f" as the C locale writes it.
  void real(double v) {
    // The largest double has 309 digits before the point.
    char text[400];
    put(text, std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 6).ptr);
  }
  void blank() { put(" ", nullptr); }
  uint64_t length() const { return length_; }

private:
  void put(const char* text, const char* end) {
    const size_t n = end ? static_cast<size_t>(end - text) : std::strlen(text);
    if (buffer_ && length_ + n < capacity_) std::memcpy(buffer_ + length_, text, n);
    length_ += n;
  }

  char* buffer_;
  uint64_t capacity_;
  uint64_t length_ = 0;
};

// The bit count written for a pixel type code.
int BitsOfDepth(int depth) {
  switch (depth) {
  case 0: return 8;
  case 1: return 16;
  case 2:
  case 3: return 32;
  default: return 0;
  }
}

void Emit(const StoredTransfer& r, StoredTextForm form, TextOut& out) {
  // A map is told by its version and its lutBytes; a text without one never starts with that
  // version.
  const bool map = r.analysisStored == 1 && r.rankMatched;
  out.integer(map                                           ? kStoredRankFormatVersion
              : r.formatVersion == kStoredRankFormatVersion ? kStoredFormatVersion
                                                            : r.formatVersion);
  out.blank();
  out.integer(r.analysisStored);
  out.blank();
  if (r.analysisStored == 1) {
    out.integer(r.analysisMethod);
    out.blank();
    for (float s : r.stats) {
      out.real(s);
      out.blank();
    }
    out.real(r.lutLow);
    out.blank();
    out.real(r.lutHigh);
    out.blank();
    out.integer(r.analysisColorMode);
    out.blank();
    out.integer(r.lutLastIndex);
    out.blank();
  }
  if (form == StoredTextForm::kWithStillTimes) {
    for (double t : r.stillTime) {
      out.real(t);
      out.blank();
    }
  }
  out.integer(map ? kRankMapLutBytes : r.lutBytes);
  out.blank();
  if (map) {
    for (const std::vector<float>& x : r.rankMap.x) {
      out.integer(static_cast<int>(x.size()));
      out.blank();
    }
    for (int k = 0; k < 3; ++k)
      for (size_t i = 0; i < r.rankMap.x[k].size(); ++i) {
        out.exact(r.rankMap.x[k][i]);
        out.blank();
        out.exact(r.rankMap.y[k][i]);
        out.blank();
      }
  } else if (r.lutBytes != 0 && r.lut) {
    const uint32_t count = static_cast<uint32_t>(r.lutBytes) / 4;
    for (uint32_t i = 0; i < count; ++i) {
      out.real(r.lut[i]);
      out.blank();
    }
  }
  out.integer(r.projectWidth);
  out.blank();
  out.integer(r.projectHeight);
  out.blank();
  out.integer(BitsOfDepth(r.bitDepth));
}

// ---- Reading ------------------------------------------------------------------------------------

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads blank-separated fields from a text of known length. Each read starts at the next
// non-blank character and leaves the position at the blank after the field, whatever follows
// the number in it; at the end of the text a field is missing.
class FieldReader {
public:
  FieldReader(const char* text, size_t length) : p_(text), end_(text + length) {}

  // An integer, read as the C library's strtoul reads it ("-5" reads back as -5, larger values
  // wrap to 32 bits). False, with 0, when the field is missing or holds no number in range.
  bool integer(int* value) {
    *value = 0;
    if (!startField()) return false;
    const char* p = p_;
    bool negative = false;
    if (p < end_ && (*p == '+' || *p == '-')) negative = *p++ == '-';
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(p, end_, magnitude);
    const bool ok = error == std::errc() && end != p;
    endField();
    if (!ok) return false;
    const uint64_t bits = negative ? 0 - magnitude : magnitude;
    *value = static_cast<int32_t>(static_cast<uint32_t>(bits));
    return true;
  }

  // A floating value. False, with 0, when the field is missing or starts with no number; a
  // number out of the range of double reads as NaN.
  bool real(double* value) {
    *value = 0.0;
    if (!startField()) return false;
    const char* p = p_;
    if (p < end_ && *p == '+') ++p;
    double v = 0.0;
    const auto [end, error] = std::from_chars(p, end_, v, std::chars_format::general);
    const bool ok = end != p && (error == std::errc() || error == std::errc::result_out_of_range);
    endField();
    if (!ok) return false;
    *value = error == std::errc() ? v : std::nan("");
    return true;
  }

  // A floating value that must fit a float: false (with 0) when it is missing, not a number,
  // or not finite as a float.
  bool finiteFloat(float* value) {
    double v = 0.0;
    *value = 0.0f;
    if (!real(&v) || !(std::fabs(v) <= FLT_MAX)) return false;
    *value = static_cast<float>(v);
    return true;
  }

  // A float read as the nearest float to its decimal (not through a double): false, with 0,
  // when it is missing, not a number or not finite.
  bool exactFloat(float* value) {
    *value = 0.0f;
    if (!startField()) return false;
    const char* p = p_;
    if (p < end_ && *p == '+') ++p;
    float v = 0.0f;
    const auto [end, error] = std::from_chars(p, end_, v, std::chars_format::general);
    const bool ok = end != p && error == std::errc() && std::isfinite(v);
    endField();
    if (!ok) return false;
    *value = v;
    return true;
  }

  // Characters left in the text.
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  // Passes over count fields; false when the text ends first.
  bool skip(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!startField()) return false;
      endField();
    }
    return true;
  }

  // Leaves every further field missing.
  void stop() { p_ = end_; }

private:
  bool startField() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
    return p_ < end_;
  }
  void endField() {
    while (p_ < end_ && !IsSpace(*p_)) ++p_;
  }

  const char* p_;
  const char* end_;
};

// A size field: the number truncated to int, 0 when it is missing or does not fit.
int SizeField(FieldReader& in) {
  double v = 0.0;
  if (!in.real(&v) || !(v > -2147483648.0 && v < 2147483648.0)) return 0;
  return static_cast<int>(v);
}

// The pixel type code for a bit count; other counts leave the code as it was.
int DepthOfBits(double bits, int current) {
  if (bits == 8.0) return 0;
  if (bits == 16.0) return 1;
  if (bits == 32.0) return 2;
  return current;
}

} // namespace

uint64_t StoredTransferTextLength(const StoredTransfer& record, StoredTextForm form) {
  TextOut counter(nullptr, 0);
  Emit(record, form, counter);
  return counter.length();
}

int formatStoredTransferData(const StoredTransfer& record, char* buffer, uint64_t capacity,
                             StoredTextForm form) {
  if (!buffer) return 1;
  const uint64_t length = StoredTransferTextLength(record, form);
  if (capacity < length + 1) return 1;
  TextOut out(buffer, capacity);
  Emit(record, form, out);
  buffer[length] = '\0';
  return 0;
}

int parseStoredTransferText(StoredTransfer& record, const char* text, size_t length,
                            bool* analysisDropped, StoredTextForm form) {
  if (analysisDropped) *analysisDropped = false;
  if (!text) return 1;
  // Read into a record of its own: the caller's changes only once the text is read whole.
  StoredTransfer next;
  next.formatVersion = record.formatVersion;
  next.analysisStored = record.analysisStored;
  next.analysisMethod = record.analysisMethod;
  std::memcpy(next.stats, record.stats, sizeof next.stats);
  next.lutLow = record.lutLow;
  next.lutHigh = record.lutHigh;
  next.analysisColorMode = record.analysisColorMode;
  next.bitDepth = record.bitDepth;

  FieldReader in(text, length);
  in.integer(&next.formatVersion);
  const bool storedRead = in.integer(&next.analysisStored);
  bool sound =
      storedRead ? next.analysisStored == 0 || next.analysisStored == 1 : next.analysisStored == 0;
  const bool withAnalysis = next.analysisStored == 1;
  if (withAnalysis) {
    sound = in.integer(&next.analysisMethod) && KnownAnalysisMethod(next.analysisMethod) && sound;
    for (float& s : next.stats) sound = in.finiteFloat(&s) && sound;
    sound = in.finiteFloat(&next.lutLow) && sound;
    sound = in.finiteFloat(&next.lutHigh) && sound;
    sound = in.integer(&next.analysisColorMode) && sound;
    sound = in.integer(&next.lutLastIndex) && sound;
  }
  if (form == StoredTextForm::kWithStillTimes) {
    for (double& t : next.stillTime) {
      const bool read = in.real(&t);
      if (read && !std::isfinite(t)) t = kStillTimeUnset;
      // A time the still-time controls cannot hold is a damaged text, not a time to fetch.
      if (read && t != kStillTimeUnset && (t < kStillTimeMin || t > kStillTimeMax)) {
        t = kStillTimeUnset;
        sound = false;
      }
    }
  } else {
    std::memcpy(next.stillTime, record.stillTime, sizeof next.stillTime);
  }
  int lutBytes = 0;
  const bool lutBytesRead = in.integer(&lutBytes);
  if (withAnalysis && !lutBytesRead) sound = false;
  if (lutBytes == kRankMapLutBytes && next.formatVersion == kStoredRankFormatVersion) {
    // A rank match's map: three counts, then the knots of each channel.
    sound =
        withAnalysis && AnalysisNeedsTable(next.analysisMethod) && next.lutLastIndex == 0 && sound;
    int counts[3] = {0, 0, 0};
    for (int& n : counts) sound = in.integer(&n) && n >= 0 && n <= kMaxRankKnots && sound;
    // Each knot takes at least four characters: the text must hold them before they are made.
    uint64_t knots = 0;
    for (const int n : counts) knots += sound ? static_cast<uint64_t>(n) : 0;
    if (sound && knots * 4 > in.left()) sound = false;
    if (sound) {
      PLRankMap map;
      for (int k = 0; k < 3 && sound; ++k) {
        map.x[k].resize(static_cast<size_t>(counts[k]));
        map.y[k].resize(static_cast<size_t>(counts[k]));
        for (int i = 0; i < counts[k] && sound; ++i)
          sound = in.exactFloat(&map.x[k][static_cast<size_t>(i)]) &&
                  in.exactFloat(&map.y[k][static_cast<size_t>(i)]);
      }
      if (sound && map.Sound()) {
        next.rankMatched = true;
        next.rankMap = std::move(map);
      } else {
        sound = false;
      }
    }
    // Nothing after a map that cannot be read can be found.
    if (!sound) in.stop();
  } else if (lutBytes != 0) {
    const bool tableFits = next.lutLastIndex >= kMinLutLastIndex &&
                           next.lutLastIndex <= kMaxLutLastIndex &&
                           lutBytes == LutBytesFor(next.lutLastIndex) && next.lutHigh > next.lutLow;
    const bool bounded = lutBytes > 0 && lutBytes <= LutBytesFor(kMaxLutLastIndex);
    const uint32_t count = static_cast<uint32_t>(lutBytes) / 4;
    if (sound && tableFits) {
      QVMemBlock table(static_cast<uint64_t>(lutBytes));
      float* values = table.as<float>();
      for (uint32_t i = 0; i < count; ++i) sound = in.finiteFloat(&values[i]) && sound;
      if (sound) {
        next.lut = static_cast<float*>(table.release());
        next.lutBytes = lutBytes;
      }
    } else {
      sound = false;
      // A table of a size that can be one is passed over to reach the fields after it; past
      // that, nothing after it can be found.
      if (!bounded || !in.skip(count)) in.stop();
    }
  }
  if (withAnalysis && AnalysisNeedsTable(next.analysisMethod) && next.lutBytes == 0 &&
      !next.rankMatched) {
    sound = false;
  }
  if (!sound) {
    next.clearAnalysis();
    if (analysisDropped) *analysisDropped = true;
  }
  next.projectWidth = SizeField(in);
  next.projectHeight = SizeField(in);
  double bits = 0.0;
  if (in.real(&bits)) next.bitDepth = DepthOfBits(bits, next.bitDepth);
  record = static_cast<StoredTransfer&&>(next);
  return 0;
}

int parseStoredTransferData(StoredTransfer& record, const char* text, bool* analysisDropped,
                            StoredTextForm form) {
  if (!text) {
    if (analysisDropped) *analysisDropped = false;
    return 1;
  }
  return parseStoredTransferText(record, text, std::strlen(text), analysisDropped, form);
}
