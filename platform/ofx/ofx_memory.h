/*
 * Passes memory through the host's allocator: a block from memoryAlloc goes back through
 * memoryFree, not free().
 */
#pragma once
// The OpenFX memory suite, version 1.
#include "ofx_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define kOfxMemorySuite "OfxMemorySuite"

typedef struct OfxMemorySuiteV1 {
  OfxStatus (*memoryAlloc)(void* handle, size_t nBytes, void** allocatedData);
  OfxStatus (*memoryFree)(void* allocatedData);
} OfxMemorySuiteV1;

#ifdef __cplusplus
}
#endif
