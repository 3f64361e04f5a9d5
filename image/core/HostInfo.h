#pragma once
// Facts about the host the plug-in runs in, recorded by the framework while the plug-in loads,
// for code that has no host context at hand. Outside a host (tests, tools) every field is empty
// or zero.
#include <cstdint>

struct OfxMultiThreadSuiteV1;

inline constexpr int kHostInfoTextLength = 256;

struct HostInfo {
  // Copies of the host's "OfxPropLabel" and "OfxPropName" strings ("" outside a host), cut to
  // the buffer. The record outlives the host object it was read from, so it keeps no pointer
  // into the host.
  char hostLabel[kHostInfoTextLength] = {};
  char hostIdentifier[kHostInfoTextLength] = {};
  // The host's version as a dotted string ("1" when the host gives none).
  char hostVersion[64] = {};
  uint8_t supportsOverlays = 0;
  int32_t maxPages = 0;
  int32_t pageRows = 0;
  int32_t pageColumns = 0;
};

extern HostInfo gHostInfo;
// The host's multi-thread suite (version 1), or null.
extern const OfxMultiThreadSuiteV1* gHostMultiThreadSuite;

// The Nuke host's identifier (HostContext::isNuke), and its first 20 characters, which name Nuke
// where the start of a host's identifier is compared with them: the parallel-for's test, and
// HostContext::isNukeByPrefix, the colour effects' for a host that hands premultiplied images
// whatever they are marked.
inline constexpr const char* kNukeHostIdentifier = "uk.co.thefoundry.nuke";
inline constexpr const char* kNukePrefix = "uk.co.thefoundry.nuk";
bool HostIsNukeForThreads();
// Copies text ("" for null) into one of the record's text fields, cut to the buffer.
void SetHostInfoText(char (&field)[kHostInfoTextLength], const char* text);
