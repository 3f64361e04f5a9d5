/*
 * Passes progress up the parent chain; an abort met there comes back as an exception.
 */
#include "Progress.h"

void QVIdleAndProgressClass::SetProgress(float p) {
  progress = p;
  if (aborted) PLThrow(kPLErrAborted);
  // A parent range of 0.5 to 0.9 turns p = 0.5 into 0.7.
  if (parent) parent->SetProgress(parent->rangeStart + (parent->rangeEnd - parent->rangeStart) * p);
}

void QVIldeAndProgressMPInterruptible::SetProgress(float p) {
  if (isMain) {
    if (sharedAbort->load(std::memory_order_acquire) != 0) return;
    try {
      QVIdleAndProgressClass::SetProgress(p);
    } catch (PLErr) {
      // Makes the other chunks throw at their next report.
      sharedAbort->store(1, std::memory_order_release);
      throw;
    }
  } else if (sharedAbort->load(std::memory_order_acquire) != 0) {
    PLThrow(kPLErrAborted);
  }
}
