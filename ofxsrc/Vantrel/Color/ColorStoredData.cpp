// The stored transfer text in its parameter, in the form with still times: its definition, and
// the writes and reads that mirror an instance's record into it (Common/StoredTransferParam.h).
#include "VantrelColorPlugin.h"

OfxStatus VantrelColorPlugin::defineStoredTransferDataParam(OfxParamSetHandle paramSet) {
  return vantrel::DefineStoredTransferDataParam(*hostContext, paramSet);
}

OfxStatus VantrelColorPlugin::writeStoredTransferData(OfxImageEffectHandle effect,
                                                      VantrelColorData* data) {
  return vantrel::WriteStoredTransferData(*hostContext, effect, *data,
                                          StoredTextForm::kWithStillTimes);
}

OfxStatus VantrelColorPlugin::readStoredTransferData(OfxImageEffectHandle effect) {
  return vantrel::ReadStoredTransferDataAndTell(
      *hostContext, *errorHandler, effect, instanceData(effect), StoredTextForm::kWithStillTimes,
      "VantrelColorPlugin::readStoredTransferData()");
}
