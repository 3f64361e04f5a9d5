#pragma once
// Element-wise loops over float spans, four lanes at a time; each element sees the operations
// of the scalar form in the same order, so results do not depend on the span's alignment or
// length.
#include <cstdint>

namespace float_spans {

typedef float V4u __attribute__((vector_size(16), aligned(4)));

inline V4u Load(const float* p) { return *reinterpret_cast<const V4u*>(p); }
inline void Store(float* p, V4u v) { *reinterpret_cast<V4u*>(p) = v; }

// acc[i] = acc[i] + in[i] x w for i < n.
inline void MultiplyAdd(float* __restrict acc, const float* __restrict in, float w, int64_t n) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) Store(acc + i, Load(acc + i) + Load(in + i) * w);
  for (; i < n; ++i) acc[i] = acc[i] + in[i] * w;
}

// acc[i] = acc[i] + a[i] x b[i] for i < n.
inline void ProductAdd(float* __restrict acc, const float* a, const float* b, int64_t n) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) Store(acc + i, Load(acc + i) + Load(a + i) * Load(b + i));
  for (; i < n; ++i) acc[i] = acc[i] + a[i] * b[i];
}

// acc[i] = acc[i] + in[i] for i < n.
inline void Add(float* __restrict acc, const float* __restrict in, int64_t n) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) Store(acc + i, Load(acc + i) + Load(in + i));
  for (; i < n; ++i) acc[i] = acc[i] + in[i];
}

} // namespace float_spans
