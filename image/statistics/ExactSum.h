#pragma once
// Exactly rounded sums of doubles: the real sum of the terms, rounded once to the nearest double
// (ties to even). The accumulators add integers only, so a sum never depends on the order of its
// terms or on how workers split them: per-worker accumulators merge exactly.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace plstats {

// A fixed-point number wide enough for every finite double and 2^31 more additions, as signed
// 32-bit windows in int64 chunks: chunk i weighs 2^(32 i - 1074). Every addition adds less
// than 2^32 in magnitude to a chunk, so carries can wait for 2^31 of them.
class ExactSum {
public:
  static constexpr int kChunks = 70;

  // Adds magnitude x 2^(position - 1074), negated when negative; position >= 0.
  void AddBits(uint64_t magnitude, bool negative, int32_t position) {
    const int32_t i = position >> 5;
    const unsigned __int128 v = static_cast<unsigned __int128>(magnitude) << (position & 31);
    const int64_t sign = -static_cast<int64_t>(negative);
    const int64_t c0 = static_cast<int64_t>(static_cast<uint64_t>(v) & 0xffffffffu);
    const int64_t c1 = static_cast<int64_t>(static_cast<uint64_t>(v >> 32) & 0xffffffffu);
    const int64_t c2 = static_cast<int64_t>(static_cast<uint64_t>(v >> 64));
    chunk_[i] += (c0 ^ sign) - sign;
    chunk_[i + 1] += (c1 ^ sign) - sign;
    chunk_[i + 2] += (c2 ^ sign) - sign;
    Count(1);
  }

  // A signed integer times 2^exponent (exponent >= -1074).
  void AddScaled(int64_t value, int32_t exponent) {
    if (value == 0) return;
    const bool negative = value < 0;
    const uint64_t magnitude =
        negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    AddBits(magnitude, negative, exponent + 1074);
  }

  void Add(double t) {
    const uint64_t bits = std::bit_cast<uint64_t>(t);
    const int32_t e = static_cast<int32_t>((bits >> 52) & 0x7ff);
    if (e == 0x7ff) {
      special_ += t;
      return;
    }
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    const uint64_t m = e ? fraction | (uint64_t{1} << 52) : fraction;
    AddBits(m, (bits >> 63) != 0, e ? e - 1 : 0);
  }

  // a x b exactly (both finite and their product within range): the rounded product and its
  // error, each a double.
  void AddProduct(double a, double b) {
    const double p = a * b;
    if (!std::isfinite(p)) {
      special_ += p;
      return;
    }
    Add(p);
    Add(std::fma(a, b, -p));
  }

  void Merge(const ExactSum& other) {
    Normalize();
    ExactSum o = other;
    o.Normalize();
    for (int i = 0; i < kChunks; ++i) chunk_[i] += o.chunk_[i];
    special_ += o.special_;
    pending_ = 2;
    Normalize();
  }

  // The exact sum rounded to the nearest double; a non-finite term (or an overflowing sum)
  // gives what IEEE addition gives.
  double Round() const {
    if (special_ != 0.0 || std::isnan(special_)) return special_;
    ExactSum n = *this;
    n.Normalize();
    bool negative = n.chunk_[kChunks - 1] < 0;
    if (negative) {
      for (int i = 0; i < kChunks; ++i) n.chunk_[i] = -n.chunk_[i];
      n.pending_ = 1;
      n.Normalize();
    }
    // Every chunk now lies in [0, 2^32).
    int32_t h = kChunks - 1;
    while (h >= 0 && n.chunk_[h] == 0) --h;
    if (h < 0) return 0.0;
    auto at = [&](int32_t i) { return i >= 0 ? static_cast<uint64_t>(n.chunk_[i]) : uint64_t{0}; };
    // The top 65 to 96 bits, their lowest bit at chunk h - 2.
    const unsigned __int128 w = (static_cast<unsigned __int128>(at(h)) << 64) |
                                (static_cast<unsigned __int128>(at(h - 1)) << 32) | at(h - 2);
    bool sticky = false;
    for (int32_t i = h - 3; i >= 0 && !sticky; --i) sticky = n.chunk_[i] != 0;
    const int32_t length = 128 - std::countl_zero(static_cast<uint64_t>(w >> 64)); // bits of w
    const int32_t low = 32 * (h - 2) - 1074; // weight of w's lowest bit
    int32_t drop = length - 53;
    int32_t exponent = low + drop;
    // Below 2^-1022 the last place stays 2^-1074: fewer bits are kept. That happens only when
    // the value sits in the lowest two chunks, so w then holds all of it.
    if (exponent < -1074) {
      drop += -1074 - exponent;
      exponent = -1074;
    }
    uint64_t m = static_cast<uint64_t>(w >> drop);
    const unsigned __int128 rest = w & ((static_cast<unsigned __int128>(1) << drop) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (drop - 1);
    if (rest > half || (rest == half && (sticky || (m & 1)))) ++m;
    const double r = std::ldexp(static_cast<double>(m), exponent);
    return negative ? -r : r;
  }

private:
  void Count(int64_t n) {
    pending_ += n;
    if (pending_ >= (int64_t{1} << 30)) Normalize();
  }
  // Carries moved up: every chunk but the top in [0, 2^32).
  void Normalize() {
    if (pending_ == 0) return;
    for (int i = 0; i + 1 < kChunks; ++i) {
      const int64_t carry = chunk_[i] >> 32;
      chunk_[i] -= carry * (int64_t{1} << 32);
      chunk_[i + 1] += carry;
    }
    pending_ = 0;
  }

  int64_t chunk_[kChunks] = {};
  double special_ = 0.0;
  int64_t pending_ = 0;
};

} // namespace plstats
