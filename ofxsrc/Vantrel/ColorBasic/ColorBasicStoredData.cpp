// The stored transfer text of VantrelColorBasic, the form without still times of the colour
// effects' text (Common/StoredTransferText.h), moved between the instance's record and its
// parameter (Common/StoredTransferParam.h).
#include "VantrelColorBasicPlugin.h"

namespace {

constexpr StoredTextForm kForm = StoredTextForm::kWithoutStillTimes;

} // namespace

OfxStatus VantrelColorBasicPlugin::writeStoredTransferData(OfxImageEffectHandle effect,
                                                           VantrelColorBasicInstanceData* data) {
  if (!data) return kOfxStatFailed;
  return vantrel::WriteStoredTransferData(*hostContext, effect, *data, kForm);
}

OfxStatus VantrelColorBasicPlugin::readStoredTransferData(OfxImageEffectHandle effect) {
  return vantrel::ReadStoredTransferDataAndTell(
      *hostContext, *errorHandler, effect, instanceData(effect), kForm,
      "VantrelColorBasicPlugin::readStoredTransferData()");
}
