#pragma once
// Facts about the host the plug-in runs in, recorded by the framework while the plug-in loads.
// Outside a host (tests, tools) every field is null.
struct OfxMultiThreadSuiteV1;

struct HostInfo {
  // The host's "OfxPropName" string; the host owns it, the record only points at it.
  const char* hostIdentifier = nullptr;
};

extern HostInfo gHostInfo;
// The host's multi-thread suite (version 1), or null.
extern const OfxMultiThreadSuiteV1* gHostMultiThreadSuite;

// The Nuke host's identifier; the parallel-for compares its first 20 characters.
inline constexpr const char* kNukeHostIdentifier = "uk.co.thefoundry.nuke";
bool HostIsNukeForThreads();
