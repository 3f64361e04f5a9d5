// The memory handler of the plug-in manager (QVOfxPluginManager.h): the host's memory suite
// installed as the image library's allocator.

#include "QVOfxPluginManager.h"

namespace qvofx {

QVOfxMemorySuite& QVOfxMemorySuite::getInstance() {
  static QVOfxMemorySuite holder;
  return holder;
}

void* MemoryAllocHook(void*, uint32_t size) {
  const OfxMemorySuiteV1* suite = QVOfxMemorySuite::getInstance().suite;
  if (!suite || !suite->memoryAlloc) return nullptr;
  void* data = nullptr;
  if (suite->memoryAlloc(nullptr, size, &data) != kOfxStatOK) return nullptr;
  return data;
}

void MemoryFreeHook(void*, void* pointer) {
  if (!pointer) return;
  const OfxMemorySuiteV1* suite = QVOfxMemorySuite::getInstance().suite;
  if (suite && suite->memoryFree) suite->memoryFree(pointer);
}

QVOfxMemoryHandler::~QVOfxMemoryHandler() { restoreDefaultAllocator(); }

void QVOfxMemoryHandler::restoreDefaultAllocator() {
  if (users >= 1 && hooked) QVMemInstallHooks(nullptr, nullptr, nullptr);
}

OfxStatus QVOfxMemoryHandler::acquire(OfxHost* host) {
  if (++users > 1) return kOfxStatOK;
  QVOfxMemorySuite& holder = QVOfxMemorySuite::getInstance();
  auto fetch = [host](const char* name) -> const void* {
    return host && host->fetchSuite ? host->fetchSuite(host->host, name, 1) : nullptr;
  };
  holder.suite = static_cast<const OfxMemorySuiteV1*>(fetch(kOfxMemorySuite));
  if (!holder.suite) return kOfxStatErrMissingHostFeature;
  const auto* properties = static_cast<const OfxPropertySuiteV1*>(fetch(kOfxPropertySuite));
  char* name = nullptr;
  if (!properties || properties->propGetString(host->host, kOfxPropName, 0, &name) != kOfxStatOK) {
    name = nullptr;
  }
  hooked = 0;
  // DaVinciResolve hands out memory the library must not keep images in: it stays on the heap.
  if (!NamesResolve(name)) {
    QVMemInstallHooks(nullptr, MemoryAllocHook, MemoryFreeHook);
    hooked = 1;
  }
  return kOfxStatOK;
}

} // namespace qvofx
