// The framework's message posting (QVOfxErrorHandler.h): the suite version, message type and
// handle each host takes, and the desktop warning box.
#include <cstdio>

#include "QVOfxErrorHandler.h"
#include "platform/winsys/winsys.h"

namespace qvofx {

namespace {

// The kind picks the branch in RouteFor; in Post only kError lets the status suppress the message
// or replace its text.
enum class MessageKind { kError, kInfo, kUser };

// Where and how one message is posted.
struct Route {
  const char* type;
  const char* newlines;
  bool toEffect; // the effect handle, else null
};

// A null context answers false to every host question, so a message without one takes the routes
// of the hosts not named here.
bool Is(const HostContext* c, bool (HostContext::*test)() const) { return c && (c->*test)(); }

// Errors and infos route the same for both handler versions; secondVersion changes the routes of
// user messages only.
Route RouteFor(const HostContext* c, MessageKind kind, bool warning, bool secondVersion) {
  const bool nuke = Is(c, &HostContext::isNuke);
  const bool toxik = Is(c, &HostContext::isToxik);
  const bool fusion = Is(c, &HostContext::isFusion);
  const bool hitFilm = Is(c, &HostContext::isHitFilm);
  switch (kind) {
  case MessageKind::kError:
    if (nuke) return {kOfxMessageLog, "\n", false};
    if (toxik) return {kOfxMessageMessage, "", true};
    return {kOfxMessageError, "", fusion || hitFilm};
  case MessageKind::kInfo:
    if (nuke) return {kOfxMessageLog, "\n", false};
    return {kOfxMessageMessage, "", fusion || hitFilm};
  case MessageKind::kUser: break;
  }
  // Without a context a warning counts as shown, as nothing says the host runs in the background.
  // A background warning falls through to the same routes as a plain note.
  const bool shown = warning && !(c && c->isBackground);
  if (shown) {
    if (toxik) return {kOfxMessageError, "\n", false};
    // Toxik is handled before this line, so it keeps the error type under both versions. Of the
    // rest, Fusion alone gets no effect handle here, though its notes below do get one.
    if (secondVersion) return {kOfxMessageMessage, nuke ? "\n" : "", !fusion};
    if (nuke) return {kOfxMessageMessage, "\n", false};
    return {kOfxMessageMessage, "", hitFilm};
  }
  // Nuke comes ahead of the version test so that its notes reach the log under either handler.
  if (nuke) return {kOfxMessageLog, "\n\n", false};
  if (secondVersion) return {kOfxMessageMessage, toxik ? "\n" : "", true};
  if (toxik) return {kOfxMessageMessage, "\n", false};
  return {kOfxMessageMessage, "", fusion || hitFilm};
}

// Appends text to the message area; what does not fit is cut off.
void Append(char (&area)[kMessageAreaLength], size_t* used, const char* text) {
  while (*text && *used + 1 < sizeof area) area[(*used)++] = *text++;
  // The loop stops with used at 255 at most, so the terminator has a place and the area is a valid
  // string after every call.
  area[*used] = 0;
}

OfxStatus Post(const HostContext* c, bool secondVersion, MessageKind kind, bool warning,
               OfxImageEffectHandle effect, OfxStatus status, const char* functionName,
               const char* format, va_list args) {
  if (kind == MessageKind::kError && status == kOfxStatFailed) return kOfxStatOK;

  char text[kMessageAreaLength];
  if (kind == MessageKind::kError && status == kOfxStatErrMemory) {
    std::snprintf(text, sizeof text, "%s", "Out of memory.");
  } else {
    std::vsnprintf(text, sizeof text, format ? format : "", args);
  }
  const Route route = RouteFor(c, kind, warning, secondVersion);
  // Name, separator, text and line breaks share 255 characters. A 20-character name leaves 233 for
  // the rest, so a long text loses its end and also the line breaks, which go in last.
  char message[kMessageAreaLength];
  size_t used = 0;
  message[0] = 0;
  Append(message, &used, functionName ? functionName : "");
  Append(message, &used, ": ");
  Append(message, &used, text);
  Append(message, &used, route.newlines);

  OfxStatus (*post)(void*, const char*, const char*, const char*, ...) = nullptr;
  // Falls back to version 1 when the host lacks the version 2 suite. The route was already chosen
  // by secondVersion and stays as it is, even when the older suite posts.
  if (c && secondVersion && c->messageSuiteV2) post = c->messageSuiteV2->message;
  if (!post && c && c->messageSuite) post = c->messageSuite->message;
  if (!post) return kOfxStatErrMissingHostFeature;
  void* handle = route.toEffect ? static_cast<void*>(effect) : nullptr;
  return post(handle, route.type, "", "%s", message);
}

} // namespace

// A macro because va_start must stand in the variadic method itself and name its last fixed
// parameter. It expects the enclosing method to call its parameters effect, status, functionName
// and format. The result is held so that va_end runs before the return.
#define QVOFX_POST(secondVersion, kind, warning)                                                   \
  va_list args;                                                                                    \
  va_start(args, format);                                                                          \
  const OfxStatus result =                                                                         \
      Post(hostContext, secondVersion, kind, warning, effect, status, functionName, format, args); \
  va_end(args);                                                                                    \
  return result

OfxStatus QVOfxErrorHandler::postErrorMessage(OfxImageEffectHandle effect, OfxStatus status,
                                              const char* functionName, const char* format,
                                              ...) const {
  QVOFX_POST(false, MessageKind::kError, false);
}

OfxStatus QVOfxErrorHandler::postInfoMessage(OfxImageEffectHandle effect, OfxStatus status,
                                             const char* functionName, const char* format,
                                             ...) const {
  QVOFX_POST(false, MessageKind::kInfo, false);
}

OfxStatus QVOfxErrorHandler::postUserMessage(OfxImageEffectHandle effect, OfxStatus status,
                                             bool warning, const char* functionName,
                                             const char* format, ...) const {
  QVOFX_POST(false, MessageKind::kUser, warning);
}

// Routes as the version 1 handler does; only the preferred suite differs.
OfxStatus QVOfxErrorHandlerV2::postErrorMessage(OfxImageEffectHandle effect, OfxStatus status,
                                                const char* functionName, const char* format,
                                                ...) const {
  QVOFX_POST(true, MessageKind::kError, false);
}

OfxStatus QVOfxErrorHandlerV2::postInfoMessage(OfxImageEffectHandle effect, OfxStatus status,
                                               const char* functionName, const char* format,
                                               ...) const {
  QVOFX_POST(true, MessageKind::kInfo, false);
}

OfxStatus QVOfxErrorHandlerV2::postUserMessage(OfxImageEffectHandle effect, OfxStatus status,
                                               bool warning, const char* functionName,
                                               const char* format, ...) const {
  QVOFX_POST(true, MessageKind::kUser, warning);
}

#undef QVOFX_POST

int ShowWarningBox(const char* text, const char* caption) {
  return WinsysMessageBox(text, caption, kWinsysMessageBoxWarningOk);
}

} // namespace qvofx
