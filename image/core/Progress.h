#pragma once
// Progress and abort objects, chained from caller to callee.
//
// Each long operation makes its own object with its caller's object as parent and reports
// fractions 0..1 of its own work; the parent maps them into the sub-range it set aside
// (SetProgressRange). A report is also the abort point: it raises PLErr 6 once the abort flag is
// set. Inside a parallel-for only the chunk on the calling thread reports upward; the others
// learn of an abort through a shared cell.
#include <atomic>
#include <cstdint>

#include "PLErr.h"
#include "QVMem.h"

class QVIdleAndProgressClass : public QVMem {
public:
  explicit QVIdleAndProgressClass(QVIdleAndProgressClass* parent = nullptr) : parent(parent) {}

  virtual void SetProgress(float p);
  void SetProgressRange(float start, float end) {
    rangeStart = start;
    rangeEnd = end;
  }
  void Idle() { SetProgress(progress); }
  void SetAbort(bool flag) { aborted = flag ? 1 : 0; }

  uint8_t aborted = 0;
  float progress = 0.0f;
  float rangeStart = 0.0f;
  float rangeEnd = 1.0f;
  QVIdleAndProgressClass* parent = nullptr;
};

// The worker-thread variant, one per chunk of a parallel operation.
class QVIldeAndProgressMPInterruptible : public QVIdleAndProgressClass {
public:
  QVIldeAndProgressMPInterruptible(QVIdleAndProgressClass* parent, bool isMain,
                                   std::atomic<int32_t>* sharedAbort)
      : QVIdleAndProgressClass(parent), isMain(isMain ? 1 : 0), sharedAbort(sharedAbort) {}

  void SetProgress(float p) override;

  uint8_t isMain = 0;
  std::atomic<int32_t>* sharedAbort = nullptr;
};
