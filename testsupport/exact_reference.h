#pragma once
// A deliberately plain exact sum of doubles for tests: one signed counter per bit position, every
// mantissa bit of every term added on its own, then carried in base 2 and rounded once to the
// nearest double (ties to even). Slow and obvious, so that it shares nothing with the library's
// accumulators.
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vtest {

class BitSum {
public:
  BitSum() : bits_(2200, 0) {}

  void Add(double t) {
    if (!std::isfinite(t)) {
      special_ += t;
      return;
    }
    const uint64_t b = std::bit_cast<uint64_t>(t);
    const int e = static_cast<int>((b >> 52) & 0x7ff);
    const uint64_t m = (b & ((uint64_t{1} << 52) - 1)) | (e ? uint64_t{1} << 52 : 0);
    const int low = e ? e - 1 : 0; // bit position of the mantissa's last bit, from 2^-1074
    const int64_t sign = (b >> 63) ? -1 : 1;
    for (int i = 0; i < 53; ++i)
      if ((m >> i) & 1) bits_[static_cast<size_t>(low + i)] += sign;
  }

  double Rounded() const {
    if (special_ != 0.0 || std::isnan(special_)) return special_;
    std::vector<int64_t> d = bits_;
    Carry(d);
    const bool negative = d.back() < 0;
    if (negative) {
      for (int64_t& v : d) v = -v;
      Carry(d);
    }
    int top = static_cast<int>(d.size()) - 1;
    while (top >= 0 && d[static_cast<size_t>(top)] == 0) --top;
    if (top < 0) return 0.0;
    // Keep bits top .. top - 52, but never below position 0 (2^-1074).
    const int last = top - 52 > 0 ? top - 52 : 0;
    uint64_t m = 0;
    for (int i = top; i >= last; --i)
      m = (m << 1) | static_cast<uint64_t>(d[static_cast<size_t>(i)]);
    bool round = false, sticky = false;
    if (last > 0) {
      round = d[static_cast<size_t>(last - 1)] != 0;
      for (int i = last - 2; i >= 0; --i) sticky = sticky || d[static_cast<size_t>(i)] != 0;
    }
    if (round && (sticky || (m & 1))) ++m;
    const double r = std::ldexp(static_cast<double>(m), last - 1074);
    return negative ? -r : r;
  }

private:
  // Every position but the last to 0 or 1, the last keeping the sign.
  static void Carry(std::vector<int64_t>& d) {
    for (size_t i = 0; i + 1 < d.size(); ++i) {
      const int64_t v = d[i];
      const int64_t carry = (v - (v & 1)) / 2; // floor(v / 2)
      d[i] = v & 1;
      d[i + 1] += carry;
    }
  }

  std::vector<int64_t> bits_;
  double special_ = 0.0;
};

} // namespace vtest
