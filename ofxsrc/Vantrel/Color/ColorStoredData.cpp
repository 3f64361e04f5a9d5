// The stored transfer text in its parameter: its definition, and the writes and reads that
// mirror an instance's record into it. The text itself is StoredTransferText.cpp.
#include "ColorParamNames.h"
#include "VantrelColorPlugin.h"
#include "framework/EffectParams.h"
#include "image/core/QVMem.h"

using namespace color;

OfxStatus VantrelColorPlugin::defineStoredTransferDataParam(OfxParamSetHandle paramSet) {
  OfxPropertySetHandle properties = nullptr;
  hostContext->parameterSuite->paramDefine(paramSet, kOfxParamTypeCustom, kStoredTransferData,
                                           &properties);
  if (!properties) return kOfxStatOK;
  const OfxPropertySuiteV1* props = propertySuite();
  props->propSetString(properties, kOfxParamPropScriptName, 0, kStoredTransferData);
  props->propSetString(properties, kOfxParamPropParent, 0, "");
  props->propSetInt(properties, kOfxParamPropAnimates, 0, 0);
  props->propSetString(properties, kOfxParamPropDefault, 0, "");
  props->propSetInt(properties, kOfxParamPropSecret, 0, 1);
  return kOfxStatOK;
}

OfxStatus VantrelColorPlugin::writeStoredTransferData(OfxImageEffectHandle effect,
                                                      VantrelColorData* data) {
  // The buffer is sized from the record, so a table of any bin count is written whole.
  QVMemBlock buffer;
  {
    const auto lock = data->storedLock();
    const uint64_t size = StoredTransferTextLength(data->transfer) + 1;
    buffer = QVMemBlock(size);
    formatStoredTransferData(data->transfer, buffer.as<char>(), size);
  }
  const qvofx::EffectParams params(hostContext, effect);
  return params.setText(kStoredTransferData, buffer.as<char>());
}

OfxStatus VantrelColorPlugin::readStoredTransferData(OfxImageEffectHandle effect) {
  VantrelColorData* data = instanceData(effect);
  if (!data) return kOfxStatFailed;
  const qvofx::EffectParams params(hostContext, effect);
  const char* text = params.textValue(kStoredTransferData);
  if (!text) return kOfxStatFailed;
  if (*text == '\0') return kOfxStatOK;
  bool dropped = false;
  {
    const auto lock = data->storedLock();
    parseStoredTransferData(data->transfer, text, &dropped);
  }
  if (dropped) {
    errorHandler->postUserMessage(effect, kOfxStatOK, true,
                                  "VantrelColorPlugin::readStoredTransferData()", "%s",
                                  "The stored analysis is damaged and was discarded. Store the "
                                  "analysis again.");
  }
  return kOfxStatOK;
}
