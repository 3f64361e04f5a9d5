/*
 * Keeps one process-wide host record, filled through a bounded text copy and queried by a prefix
 * match on its identifier.
 */
#include "HostInfo.h"

#include <cstdio>
#include <cstring>

HostInfo gHostInfo;
const OfxMultiThreadSuiteV1* gHostMultiThreadSuite = nullptr;

bool HostIsNukeForThreads() {
  return std::strncmp(gHostInfo.hostIdentifier, kNukePrefix, std::strlen(kNukePrefix)) == 0;
}

void SetHostInfoText(char (&field)[kHostInfoTextLength], const char* text) {
  std::snprintf(field, sizeof field, "%s", text ? text : "");
}
