/*
 * Carries the stored transfer text between an instance's record and the host's parameter. Writing
 * formats the text under storedLock and calls the host after releasing it; reading fetches the
 * text first and locks only for the parse. The mutex is not recursive, so a caller must not
 * already hold the lock.
 */
#include "StoredTransferParam.h"

#include "framework/EffectParams.h"
#include "image/core/PLErr.h"
#include "image/core/QVMem.h"

namespace vantrel {

OfxStatus DefineStoredTransferDataParam(const HostContext& host, OfxParamSetHandle paramSet) {
  OfxPropertySetHandle properties = nullptr;
  host.parameterSuite->paramDefine(paramSet, kOfxParamTypeCustom, kStoredTransferDataParam,
                                   &properties);
  // Without a property set there is nothing to fill in, and the definition still answers OK.
  if (!properties) return kOfxStatOK;
  const OfxPropertySuiteV1* props = host.propertySuite;
  props->propSetString(properties, kOfxParamPropScriptName, 0, kStoredTransferDataParam);
  props->propSetString(properties, kOfxParamPropParent, 0, "");
  props->propSetInt(properties, kOfxParamPropAnimates, 0, 0);
  props->propSetString(properties, kOfxParamPropDefault, 0, "");
  props->propSetInt(properties, kOfxParamPropSecret, 0, 1);
  return kOfxStatOK;
}

OfxStatus WriteStoredTransferData(const HostContext& host, OfxImageEffectHandle effect,
                                  StoredTransferInstance& data, StoredTextForm form) {
  // Declared outside the locked scope so the text outlives the lock and can be handed to the host
  // without it.
  QVMemBlock buffer;
  {
    const auto lock = data.storedLock();
    // Measured under the same lock as the formatting, since a table replaced in between could make
    // the text outgrow the buffer. The 1 is for the terminator.
    const uint64_t size = StoredTransferTextLength(data.transfer, form) + 1;
    buffer = QVMemBlock(size);
    formatStoredTransferData(data.transfer, buffer.as<char>(), size, form);
  }
  const qvofx::EffectParams params(&host, effect);
  return params.setText(kStoredTransferDataParam, buffer.as<char>());
}

OfxStatus SyncStoredTransferData(const HostContext& host, const qvofx::QVOfxHelper& helper,
                                 OfxImageEffectHandle effect, StoredTransferInstance* data,
                                 StoredTextForm form) {
  if (!data) return kOfxStatFailed;
  try {
    WriteStoredTransferData(host, effect, *data, form);
  } catch (PLErr code) {
    return helper.plErrToOfxStatus(code);
  }
  return kOfxStatOK;
}

OfxStatus ReadStoredTransferData(const HostContext& host, OfxImageEffectHandle effect,
                                 StoredTransferInstance* data, StoredTextForm form, bool* dropped) {
  *dropped = false;
  if (!data) return kOfxStatFailed;
  const qvofx::EffectParams params(&host, effect);
  const char* text = params.textValue(kStoredTransferDataParam);
  if (!text) return kOfxStatFailed;
  // Empty is the parameter's default, so an instance that never stored an analysis ends here
  // without a parse.
  if (*text == '\0') return kOfxStatOK;
  const auto lock = data->storedLock();
  // A PLErr raised by the parse passes on to the caller; unlike the sync above, nothing here turns
  // it into a status.
  parseStoredTransferData(data->transfer, text, dropped, form);
  return kOfxStatOK;
}

} // namespace vantrel
