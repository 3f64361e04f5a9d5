/*
 * Lets a plug-in run a function on the host's threads and guard shared data with host mutexes,
 * each going from create through lock and unlock to destroy.
 */
#pragma once
// The OpenFX multi-thread suite, version 1.
#include "ofx_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OfxMutex* OfxMutexHandle;
typedef void(OfxThreadFunctionV1)(unsigned int threadIndex, unsigned int threadMax,
                                  void* customArg);

#define kOfxMultiThreadSuite "OfxMultiThreadSuite"

typedef struct OfxMultiThreadSuiteV1 {
  // The function sees threadIndex from 0 to threadMax - 1, so each call can take its own slice of
  // work.
  OfxStatus (*multiThread)(OfxThreadFunctionV1 func, unsigned int nThreads, void* customArg);
  OfxStatus (*multiThreadNumCPUs)(unsigned int* nCPUs);
  OfxStatus (*multiThreadIndex)(unsigned int* threadIndex);
  int (*multiThreadIsSpawnedThread)(void);
  OfxStatus (*mutexCreate)(OfxMutexHandle* mutex, int lockCount);
  OfxStatus (*mutexDestroy)(const OfxMutexHandle mutex);
  OfxStatus (*mutexLock)(const OfxMutexHandle mutex);
  OfxStatus (*mutexUnLock)(const OfxMutexHandle mutex);
  OfxStatus (*mutexTryLock)(const OfxMutexHandle mutex);
} OfxMultiThreadSuiteV1;

#ifdef __cplusplus
}
#endif
