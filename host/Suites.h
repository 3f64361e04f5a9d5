#pragma once
// The suite tables of the stand-in host that belong to no object of their own.
#include "platform/ofx/ofx.h"

namespace standin {

const OfxMemorySuiteV1* MemorySuite();
const OfxMultiThreadSuiteV1* MultiThreadSuite();
const OfxMessageSuiteV1* MessageSuiteV1();
const OfxMessageSuiteV2* MessageSuiteV2();
const OfxProgressSuiteV1* ProgressSuiteV1();
const OfxProgressSuiteV2* ProgressSuiteV2();
const OfxImageEffectOpenGLRenderSuiteV1* OpenGLRenderSuite();
const OfxInteractSuiteV1* InteractSuite();

} // namespace standin
