#include "HostInfo.h"

#include <cstring>

HostInfo gHostInfo;
const OfxMultiThreadSuiteV1* gHostMultiThreadSuite = nullptr;

bool HostIsNukeForThreads() {
  const char* id = gHostInfo.hostIdentifier;
  return id && std::strncmp(id, kNukeHostIdentifier, 20) == 0;
}
