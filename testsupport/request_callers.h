#pragma once
// The functions on the stack of a memory request the stand-in host noted with its callers
// (Host::noteMemoryRequests), named by the sanitizers' symbolizer from the binaries' symbols and
// line tables, inlined functions among them: how a test tells which of a plug-in's requests it
// refused. Only where the program runs under AddressSanitizer (the test preset); elsewhere no
// name is known. The symbolizer reads a library from the file it was loaded from: that file must
// stay while the process runs.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/StandInHost.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace vtest {

inline constexpr bool kCallerNamesKnown =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

struct KnownFunctions {
  std::mutex mutex;
  std::map<void*, std::vector<std::string>> at;
};
inline KnownFunctions& Known() {
  static KnownFunctions known;
  return known;
}

// Forgets the names found so far: a library loaded since may lie where another lay.
inline void ForgetFunctionNames() {
  KnownFunctions& known = Known();
  const std::lock_guard<std::mutex> lock(known.mutex);
  known.at.clear();
}

// The names of the functions a return address lies in, the innermost inlined one first.
inline const std::vector<std::string>& FunctionsAt(void* address) {
  KnownFunctions& known = Known();
  const std::lock_guard<std::mutex> lock(known.mutex);
  auto [at, added] = known.at.try_emplace(address);
  if (!added) return at->second;
#if defined(__SANITIZE_ADDRESS__)
  // The call's own address, one byte before the return.
  char text[4096] = {};
  __sanitizer_symbolize_pc(static_cast<char*>(address) - 1, "%f", text, sizeof text);
  // One name a frame, each ended by a zero; two zeros end the list.
  for (size_t i = 0; i < sizeof text && text[i];) {
    const std::string name(text + i);
    at->second.push_back(name);
    i += name.size() + 1;
  }
#endif
  return at->second;
}

// Every function on the request's stack, innermost first.
inline std::vector<std::string> CallerNames(const standin::MemoryRequest& request) {
  std::vector<std::string> names;
  for (void* address : request.callers)
    for (const std::string& name : FunctionsAt(address)) names.push_back(name);
  return names;
}

// Whether a function whose name holds part is on the request's stack.
inline bool MadeWithin(const standin::MemoryRequest& request, const std::string& part) {
  for (void* address : request.callers)
    for (const std::string& name : FunctionsAt(address))
      if (name.find(part) != std::string::npos) return true;
  return false;
}

} // namespace vtest
