#pragma once
// The two functions an OpenFX host looks for, and the factory of the library's effect, written
// by one macro in one source file of each effect library:
//
//   QVOFX_EFFECT_ENTRY_POINTS(VantrelStereoPlugin, qvofx::QVOfxErrorHandler,
//                             "org.vantrel.VantrelStereo")
//
// The effect class takes (HostContext*, QVOfxHelper*, ErrorHandler*) in its constructor and
// derives from qvofx::QVOfxPlugin<ErrorHandler>. Only OfxGetNumberOfPlugins and OfxGetPlugin
// leave the library (the bundle's link keeps every other symbol local).
#include "QVOfxPluginManager.h"

#define QVOFX_EFFECT_ENTRY_POINTS(EffectClass, ErrorHandlerClass, identifier)                      \
  qvofx::QVOfxPlugin<ErrorHandlerClass>* qvofx::CreateEffectPlugin(                                \
      HostContext* context, qvofx::QVOfxHelper* helper, ErrorHandlerClass* errorHandler) {         \
    return new EffectClass(context, helper, errorHandler);                                         \
  }                                                                                                \
  extern "C" {                                                                                     \
  OfxExport int OfxGetNumberOfPlugins(void) { return 1; }                                          \
  OfxExport OfxPlugin* OfxGetPlugin(int nth) {                                                     \
    return qvofx::QVOfxEntry<ErrorHandlerClass>::plugin(nth, identifier);                          \
  }                                                                                                \
  }                                                                                                \
  static_assert(true, "")
