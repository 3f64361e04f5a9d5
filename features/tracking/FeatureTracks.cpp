/*
 * Allocates and frees the zeroed storage behind feature lists, feature tables and pointer grids. A
 * list is a single block, while a table is three: its header, a pointer grid and the records the
 * grid points into. Creation reports bad sizes and failed allocations by returning null, and each
 * release function undoes its own create function.
 */
#include "features/tracking/FeatureTracks.h"

#include <cstring>
#include <new>

#include "image/core/QVMem.h"

namespace {

// At least one byte, so that an empty table or list still gets a block to free.
void* TryZeroed(uint64_t bytes) {
  void* p = QVMemTryAlloc(bytes ? bytes : 1);
  if (p) std::memset(p, 0, static_cast<size_t>(bytes));
  return p;
}

} // namespace

QV_FeatureList* createFeatureList(int32_t count) {
  if (count < 0) return nullptr;
  const uint64_t n = static_cast<uint64_t>(count);
  const uint64_t header = sizeof(QV_FeatureList);
  const uint64_t pointers = n * sizeof(QV_TrackedFeature*);
  // With 8-byte pointers a count of 3 takes 16 + 24 + 48 = 88 bytes, the records starting at byte
  // 40. Freeing the list pointer therefore frees everything.
  auto* block = static_cast<uint8_t*>(TryZeroed(header + pointers + n * sizeof(QV_TrackedFeature)));
  if (!block) return nullptr;
  auto* list = new (block) QV_FeatureList;
  list->count = count;
  list->features = reinterpret_cast<QV_TrackedFeature**>(block + header);
  auto* records = reinterpret_cast<QV_TrackedFeature*>(block + header + pointers);
  for (int32_t i = 0; i < count; ++i) list->features[i] = new (records + i) QV_TrackedFeature;
  return list;
}

void releaseFeatureList(QV_FeatureList* list) { QVMemFree(list); }

void** createPointerGrid(int32_t rows, int32_t cols, uint64_t elementSize) {
  if (rows < 0 || cols < 0) return nullptr;
  const uint64_t pointers = static_cast<uint64_t>(rows) * sizeof(void*);
  const uint64_t rowBytes = static_cast<uint64_t>(cols) * elementSize;
  auto* block = static_cast<uint8_t*>(TryZeroed(pointers + static_cast<uint64_t>(rows) * rowBytes));
  if (!block) return nullptr;
  auto** grid = reinterpret_cast<void**>(block);
  // For 3 rows of two 8-byte elements the rows start at bytes 24, 40 and 56.
  for (int32_t r = 0; r < rows; ++r) grid[r] = block + pointers + r * rowBytes;
  return grid;
}

QV_FeatureTable* createFeatureTable(int32_t frames, int32_t features) {
  if (frames < 0 || features < 0) return nullptr;
  auto* table = static_cast<QV_FeatureTable*>(TryZeroed(sizeof(QV_FeatureTable)));
  if (!table) return nullptr;
  new (table) QV_FeatureTable;
  const uint64_t cells = static_cast<uint64_t>(frames) * static_cast<uint64_t>(features);
  table->grid = reinterpret_cast<QV_TrackedFeature***>(
      createPointerGrid(features, frames, sizeof(QV_TrackedFeature*)));
  table->records = static_cast<QV_TrackedFeature*>(TryZeroed(cells * sizeof(QV_TrackedFeature)));
  // Either block may have failed, so the release function frees whichever one exists along with
  // the header.
  if (!table->grid || !table->records) {
    releaseFeatureTable(table);
    return nullptr;
  }
  table->frameCount = frames;
  table->featureCount = features;
  // Records run feature by feature: with 5 frames, feature 2 at frame 1 is record 11. The 64-bit
  // product keeps large tables from overflowing the index.
  for (int32_t f = 0; f < features; ++f)
    for (int32_t t = 0; t < frames; ++t)
      table->grid[f][t] =
          new (table->records + static_cast<int64_t>(f) * frames + t) QV_TrackedFeature;
  return table;
}

void releaseFeatureTable(QV_FeatureTable* table) {
  if (!table) return;
  // The header goes last because the other two pointers are read from it.
  QVMemFree(table->records);
  QVMemFree(table->grid);
  QVMemFree(table);
}
