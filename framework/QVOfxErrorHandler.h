#pragma once
// Messages to the user through the host's message suite, in the form each host shows best.
//
// A message is the caller's function name, ": " and the formatted text, followed by the line
// breaks some hosts need; it is composed in bounded areas of kMessageAreaLength characters and
// reaches the host as the argument of a "%s" format, never as a format of its own. The handlers
// keep no state beyond the host context: any host thread may post, and posting never throws.
#include <cstdarg>

#include "HostContext.h"
#include "image/core/QVMem.h"
#include "platform/ofx/ofx.h"

namespace qvofx {

inline constexpr int kMessageAreaLength = 256;

#define QVOFX_PRINTF(formatIndex, firstArg) __attribute__((format(printf, formatIndex, firstArg)))

// The handler of three of the effects: posts through the message suite version 1.
class QVOfxErrorHandler : public QVMem {
public:
  explicit QVOfxErrorHandler(HostContext* context) : hostContext(context) {}

  // Status 1 (the caller has already reported) posts nothing and returns 0; status 8 posts
  // "Out of memory." instead of the caller's text. Otherwise the host's answer.
  OfxStatus postErrorMessage(OfxImageEffectHandle effect, OfxStatus status,
                             const char* functionName, const char* format, ...) const
      QVOFX_PRINTF(5, 6);
  // The status is not used.
  OfxStatus postInfoMessage(OfxImageEffectHandle effect, OfxStatus status, const char* functionName,
                            const char* format, ...) const QVOFX_PRINTF(5, 6);
  // A warning is shown to the user unless the host renders in the background; other messages go
  // where the host keeps notes. The status is not used.
  OfxStatus postUserMessage(OfxImageEffectHandle effect, OfxStatus status, bool warning,
                            const char* functionName, const char* format, ...) const
      QVOFX_PRINTF(6, 7);

  HostContext* hostContext = nullptr;
};

// The handler of the fourth effect: prefers the message suite version 2 and addresses user
// messages to the effect on more hosts.
class QVOfxErrorHandlerV2 : public QVMem {
public:
  explicit QVOfxErrorHandlerV2(HostContext* context) : hostContext(context) {}

  OfxStatus postErrorMessage(OfxImageEffectHandle effect, OfxStatus status,
                             const char* functionName, const char* format, ...) const
      QVOFX_PRINTF(5, 6);
  OfxStatus postInfoMessage(OfxImageEffectHandle effect, OfxStatus status, const char* functionName,
                            const char* format, ...) const QVOFX_PRINTF(5, 6);
  OfxStatus postUserMessage(OfxImageEffectHandle effect, OfxStatus status, bool warning,
                            const char* functionName, const char* format, ...) const
      QVOFX_PRINTF(6, 7);

  HostContext* hostContext = nullptr;
};

#undef QVOFX_PRINTF

// A desktop box without owner window, with the warning icon and one OK button; blocks until it
// is closed and returns its answer.
int ShowWarningBox(const char* text, const char* caption);

} // namespace qvofx
