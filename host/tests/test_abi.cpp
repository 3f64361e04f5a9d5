// The binary interface that real hosts and plug-ins share with our declarations: the position of
// every suite function and record field. A host compiled against the standard's own headers
// calls these slots by position, so a reordering here would break every real host while our own
// host, built from the same declarations, kept working.
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/ofx/ofx.h"

namespace {

// Compares the compiled layout and constants of the OpenFX declarations with numbers written out
// by hand. Record fields are checked by byte offset, suite functions by slot, which is the byte
// offset divided by the pointer size held here, and property names and status codes by value. The
// tests share no state and call no suite function, so they need no host and can run in any order.
// The expected numbers are the contract: when one fails, it is the declaration that has moved.
constexpr size_t kSlot = sizeof(void*);

// Turns a member's byte offset into its position in a table of pointers: with 8-byte pointers,
// propGetPointer at byte 64 is slot 8. The division drops a remainder, so it suits only tables
// made up of pointers throughout.
#define SLOT(type, member) (offsetof(type, member) / kSlot)

// The offsets are plain byte counts for 8-byte pointers and would not hold on a 32-bit build,
// unlike the slots of the next test, which scale with the pointer size.
TEST(OfxBinaryInterface, RecordLayouts) {
  EXPECT_EQ(offsetof(OfxHost, host), 0u);
  EXPECT_EQ(offsetof(OfxHost, fetchSuite), 8u);
  // The size is checked as well as the offsets, since a field added at the end would move none of
  // the others.
  EXPECT_EQ(sizeof(OfxHost), 16u);
  EXPECT_EQ(offsetof(OfxPlugin, pluginApi), 0u);
  EXPECT_EQ(offsetof(OfxPlugin, apiVersion), 8u);
  // The version before it is a 4-byte integer at 8, and 4 bytes of padding follow so that this
  // pointer starts at a multiple of 8.
  EXPECT_EQ(offsetof(OfxPlugin, pluginIdentifier), 16u);
  EXPECT_EQ(offsetof(OfxPlugin, pluginVersionMajor), 24u);
  // The two version numbers share one 8-byte unit, at 24 and 28, so setHost follows at 32 with no
  // padding.
  EXPECT_EQ(offsetof(OfxPlugin, pluginVersionMinor), 28u);
  EXPECT_EQ(offsetof(OfxPlugin, setHost), 32u);
  EXPECT_EQ(offsetof(OfxPlugin, mainEntry), 40u);
  EXPECT_EQ(sizeof(OfxPlugin), 48u);
  EXPECT_EQ(sizeof(OfxRectI), 16u);
  EXPECT_EQ(sizeof(OfxRectD), 32u);
  // The last of four doubles, so 3 * 8 = 24. Together with the size of 32 this shows that nothing
  // stands between or after them.
  EXPECT_EQ(offsetof(OfxRectD, y2), 24u);
  EXPECT_EQ(sizeof(OfxRGBAColourF), 16u);
}

// Checks positions and then table sizes. The positions catch functions that were swapped, inserted
// or removed; the sizes catch one appended after the last.
TEST(OfxBinaryInterface, SuiteFunctionOrder) {
  struct Case {
    const char* what;
    size_t slot;
    size_t expected;
  };
  // The numbering starts again at 0 with each suite. A function added to a declaration needs a row
  // here with its position, and its suite's size below, where one is checked, must grow with it.
  const Case cases[] = {
      {"propSetPointer", SLOT(OfxPropertySuiteV1, propSetPointer), 0},
      {"propSetString", SLOT(OfxPropertySuiteV1, propSetString), 1},
      {"propSetDouble", SLOT(OfxPropertySuiteV1, propSetDouble), 2},
      {"propSetInt", SLOT(OfxPropertySuiteV1, propSetInt), 3},
      {"propSetPointerN", SLOT(OfxPropertySuiteV1, propSetPointerN), 4},
      {"propSetStringN", SLOT(OfxPropertySuiteV1, propSetStringN), 5},
      {"propSetDoubleN", SLOT(OfxPropertySuiteV1, propSetDoubleN), 6},
      {"propSetIntN", SLOT(OfxPropertySuiteV1, propSetIntN), 7},
      {"propGetPointer", SLOT(OfxPropertySuiteV1, propGetPointer), 8},
      {"propGetString", SLOT(OfxPropertySuiteV1, propGetString), 9},
      {"propGetDouble", SLOT(OfxPropertySuiteV1, propGetDouble), 10},
      {"propGetInt", SLOT(OfxPropertySuiteV1, propGetInt), 11},
      {"propGetPointerN", SLOT(OfxPropertySuiteV1, propGetPointerN), 12},
      {"propGetStringN", SLOT(OfxPropertySuiteV1, propGetStringN), 13},
      {"propGetDoubleN", SLOT(OfxPropertySuiteV1, propGetDoubleN), 14},
      {"propGetIntN", SLOT(OfxPropertySuiteV1, propGetIntN), 15},
      {"propReset", SLOT(OfxPropertySuiteV1, propReset), 16},
      {"propGetDimension", SLOT(OfxPropertySuiteV1, propGetDimension), 17},
      {"getPropertySet", SLOT(OfxImageEffectSuiteV1, getPropertySet), 0},
      {"getParamSet", SLOT(OfxImageEffectSuiteV1, getParamSet), 1},
      {"clipDefine", SLOT(OfxImageEffectSuiteV1, clipDefine), 2},
      {"clipGetHandle", SLOT(OfxImageEffectSuiteV1, clipGetHandle), 3},
      {"clipGetPropertySet", SLOT(OfxImageEffectSuiteV1, clipGetPropertySet), 4},
      {"clipGetImage", SLOT(OfxImageEffectSuiteV1, clipGetImage), 5},
      {"clipReleaseImage", SLOT(OfxImageEffectSuiteV1, clipReleaseImage), 6},
      {"clipGetRegionOfDefinition", SLOT(OfxImageEffectSuiteV1, clipGetRegionOfDefinition), 7},
      {"abort", SLOT(OfxImageEffectSuiteV1, abort), 8},
      {"imageMemoryAlloc", SLOT(OfxImageEffectSuiteV1, imageMemoryAlloc), 9},
      {"imageMemoryFree", SLOT(OfxImageEffectSuiteV1, imageMemoryFree), 10},
      {"imageMemoryLock", SLOT(OfxImageEffectSuiteV1, imageMemoryLock), 11},
      {"imageMemoryUnlock", SLOT(OfxImageEffectSuiteV1, imageMemoryUnlock), 12},
      {"paramDefine", SLOT(OfxParameterSuiteV1, paramDefine), 0},
      {"paramGetHandle", SLOT(OfxParameterSuiteV1, paramGetHandle), 1},
      {"paramSetGetPropertySet", SLOT(OfxParameterSuiteV1, paramSetGetPropertySet), 2},
      {"paramGetPropertySet", SLOT(OfxParameterSuiteV1, paramGetPropertySet), 3},
      {"paramGetValue", SLOT(OfxParameterSuiteV1, paramGetValue), 4},
      {"paramGetValueAtTime", SLOT(OfxParameterSuiteV1, paramGetValueAtTime), 5},
      {"paramGetDerivative", SLOT(OfxParameterSuiteV1, paramGetDerivative), 6},
      {"paramGetIntegral", SLOT(OfxParameterSuiteV1, paramGetIntegral), 7},
      {"paramSetValue", SLOT(OfxParameterSuiteV1, paramSetValue), 8},
      {"paramSetValueAtTime", SLOT(OfxParameterSuiteV1, paramSetValueAtTime), 9},
      {"paramGetNumKeys", SLOT(OfxParameterSuiteV1, paramGetNumKeys), 10},
      {"paramGetKeyTime", SLOT(OfxParameterSuiteV1, paramGetKeyTime), 11},
      {"paramGetKeyIndex", SLOT(OfxParameterSuiteV1, paramGetKeyIndex), 12},
      {"paramDeleteKey", SLOT(OfxParameterSuiteV1, paramDeleteKey), 13},
      {"paramDeleteAllKeys", SLOT(OfxParameterSuiteV1, paramDeleteAllKeys), 14},
      {"paramCopy", SLOT(OfxParameterSuiteV1, paramCopy), 15},
      {"paramEditBegin", SLOT(OfxParameterSuiteV1, paramEditBegin), 16},
      {"paramEditEnd", SLOT(OfxParameterSuiteV1, paramEditEnd), 17},
      {"memoryAlloc", SLOT(OfxMemorySuiteV1, memoryAlloc), 0},
      {"memoryFree", SLOT(OfxMemorySuiteV1, memoryFree), 1},
      {"multiThread", SLOT(OfxMultiThreadSuiteV1, multiThread), 0},
      {"multiThreadNumCPUs", SLOT(OfxMultiThreadSuiteV1, multiThreadNumCPUs), 1},
      {"multiThreadIndex", SLOT(OfxMultiThreadSuiteV1, multiThreadIndex), 2},
      {"multiThreadIsSpawnedThread", SLOT(OfxMultiThreadSuiteV1, multiThreadIsSpawnedThread), 3},
      {"mutexCreate", SLOT(OfxMultiThreadSuiteV1, mutexCreate), 4},
      {"mutexDestroy", SLOT(OfxMultiThreadSuiteV1, mutexDestroy), 5},
      {"mutexLock", SLOT(OfxMultiThreadSuiteV1, mutexLock), 6},
      {"mutexUnLock", SLOT(OfxMultiThreadSuiteV1, mutexUnLock), 7},
      {"mutexTryLock", SLOT(OfxMultiThreadSuiteV1, mutexTryLock), 8},
      {"message v1", SLOT(OfxMessageSuiteV1, message), 0},
      {"message v2", SLOT(OfxMessageSuiteV2, message), 0},
      {"setPersistentMessage", SLOT(OfxMessageSuiteV2, setPersistentMessage), 1},
      {"clearPersistentMessage", SLOT(OfxMessageSuiteV2, clearPersistentMessage), 2},
      {"interactSwapBuffers", SLOT(OfxInteractSuiteV1, interactSwapBuffers), 0},
      {"interactRedraw", SLOT(OfxInteractSuiteV1, interactRedraw), 1},
      {"interactGetPropertySet", SLOT(OfxInteractSuiteV1, interactGetPropertySet), 2},
      {"progressStart v1", SLOT(OfxProgressSuiteV1, progressStart), 0},
      {"progressUpdate v1", SLOT(OfxProgressSuiteV1, progressUpdate), 1},
      {"progressEnd v1", SLOT(OfxProgressSuiteV1, progressEnd), 2},
      {"progressStart v2", SLOT(OfxProgressSuiteV2, progressStart), 0},
      {"progressEnd v2", SLOT(OfxProgressSuiteV2, progressEnd), 2},
      {"clipLoadTexture", SLOT(OfxImageEffectOpenGLRenderSuiteV1, clipLoadTexture), 0},
      {"clipFreeTexture", SLOT(OfxImageEffectOpenGLRenderSuiteV1, clipFreeTexture), 1},
      {"flushResources", SLOT(OfxImageEffectOpenGLRenderSuiteV1, flushResources), 2},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch. One inserted function shifts
  // all that follow it, and the names printed then show where the shift begins.
  for (const Case& c : cases) EXPECT_EQ(c.slot, c.expected) << c.what;
  // The size is one more than the last slot: propGetDimension is slot 17, so the table has 18
  // entries, or 144 bytes with 8-byte pointers.
  EXPECT_EQ(sizeof(OfxPropertySuiteV1), 18 * kSlot);
  EXPECT_EQ(sizeof(OfxImageEffectSuiteV1), 13 * kSlot);
  EXPECT_EQ(sizeof(OfxParameterSuiteV1), 18 * kSlot);
  EXPECT_EQ(sizeof(OfxMultiThreadSuiteV1), 9 * kSlot);
  EXPECT_EQ(sizeof(OfxMessageSuiteV2), 3 * kSlot);
}

// Most property names are their symbol without the leading "k"; these few keep it in the
// standard, and a host ignores a property it does not know, so only a test shows a slip.
TEST(OfxBinaryInterface, PropertyNamesThatKeepTheirLeadingK) {
  // EXPECT_STREQ compares the characters; comparing the two pointers would say nothing about the
  // text.
  EXPECT_STREQ(kOfxPropKeySym, "kOfxPropKeySym");
  EXPECT_STREQ(kOfxPropKeyString, "kOfxPropKeyString");
  EXPECT_STREQ(kOfxParamPropUseHostOverlayHandle, "kOfxParamPropUseHostOverlayHandle");
  // The counterpart of the name above follows the usual rule and has no leading "k". It is checked
  // here because the two are easily made alike by mistake.
  EXPECT_STREQ(kOfxParamPropHasHostOverlayHandle, "OfxParamPropHasHostOverlayHandle");
}

// Status codes cross the interface as plain integers, so a plug-in and a host built apart agree
// only if each name has the same number on both sides.
TEST(OfxBinaryInterface, StatusNumbers) {
  const int statuses[] = {kOfxStatOK,
                          kOfxStatFailed,
                          kOfxStatErrFatal,
                          kOfxStatErrUnknown,
                          kOfxStatErrMissingHostFeature,
                          kOfxStatErrUnsupported,
                          kOfxStatErrExists,
                          kOfxStatErrFormat,
                          kOfxStatErrMemory,
                          kOfxStatErrBadHandle,
                          kOfxStatErrBadIndex,
                          kOfxStatErrValue,
                          kOfxStatReplyYes,
                          kOfxStatReplyNo,
                          kOfxStatReplyDefault};
  // The list is in numeric order, so the index is the expected value: kOfxStatErrBadHandle is 9
  // and kOfxStatReplyYes is 12. The bound of 15 is the length of the list and must change with it.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(statuses[i], i);
  // Stands apart from the consecutive codes 0 to 14, so the loop cannot cover it.
  EXPECT_EQ(kOfxStatErrImageFormat, 1000);
}

} // namespace
