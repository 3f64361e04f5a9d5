#pragma once
// The stored transfer text in its parameter: the hidden custom parameter "storedTransferData"
// that keeps an instance's analysis in the host's project, and the instance record it mirrors.
// The text itself is StoredTransferText.h.
//
// Renders, parameter changes and the private-data sync come on different host threads: the
// record's fields are read and written only under its lock.
#include <mutex>

#include "StoredTransferText.h"
#include "framework/HostContext.h"
#include "framework/QVOfxPlugin.h"
#include "platform/ofx/ofx.h"

namespace vantrel {

inline constexpr const char* kStoredTransferDataParam = "storedTransferData";

// The per-instance record of an effect that keeps a stored transfer.
class StoredTransferInstance : public qvofx::QVOfxInstanceData {
public:
  std::unique_lock<std::mutex> storedLock() const { return std::unique_lock<std::mutex>(mutex_); }

  StoredTransfer transfer; // under storedLock

private:
  mutable std::mutex mutex_;
};

// Defines the parameter: custom, empty by default, not animating, hidden on every host.
// Always 0.
OfxStatus DefineStoredTransferDataParam(const HostContext& host, OfxParamSetHandle paramSet);

// Writes the record's text into the parameter (a value without a time): the host's status of
// the write. The text is sized from the record, so a table of any bin count is written whole.
OfxStatus WriteStoredTransferData(const HostContext& host, OfxImageEffectHandle effect,
                                  StoredTransferInstance& data, StoredTextForm form);

// The private-data sync: the record's text written into the parameter. 1 without a record, a
// failed write's library code as its status, else 0 (the host's own answer to the write is not
// one the sync can act on).
OfxStatus SyncStoredTransferData(const HostContext& host, const qvofx::QVOfxHelper& helper,
                                 OfxImageEffectHandle effect, StoredTransferInstance* data,
                                 StoredTextForm form);

// Reads the parameter's text into the record: 1 without a record or without a text (null); 0
// otherwise, an empty text leaving the record as it is. *dropped tells that the text held an
// analysis the reader could not take soundly (the record then has none).
OfxStatus ReadStoredTransferData(const HostContext& host, OfxImageEffectHandle effect,
                                 StoredTransferInstance* data, StoredTextForm form, bool* dropped);

// ReadStoredTransferData, telling the user under functionName when an analysis was dropped.
template <class ErrorHandler>
OfxStatus ReadStoredTransferDataAndTell(const HostContext& host, const ErrorHandler& errors,
                                        OfxImageEffectHandle effect, StoredTransferInstance* data,
                                        StoredTextForm form, const char* functionName) {
  bool dropped = false;
  const OfxStatus status = ReadStoredTransferData(host, effect, data, form, &dropped);
  if (dropped) {
    errors.postUserMessage(effect, kOfxStatOK, true, functionName, "%s",
                           "The stored analysis is damaged and was discarded. Store the "
                           "analysis again.");
  }
  return status;
}

} // namespace vantrel
