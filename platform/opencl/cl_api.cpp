/*
 * Holds the OpenCL table pointer; its release store and acquire load make an installed table's
 * entries visible to readers.
 */
#include "cl_api.h"

#include <atomic>

namespace {
const OpenCLFunctions kEmpty{};
std::atomic<const OpenCLFunctions*> gTable{&kEmpty};
} // namespace

const OpenCLFunctions& OpenCL() { return *gTable.load(std::memory_order_acquire); }

void SetOpenCLFunctions(const OpenCLFunctions* table) {
  gTable.store(table ? table : &kEmpty, std::memory_order_release);
}
