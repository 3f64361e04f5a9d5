#pragma once
// The desktop message box, answered here for machines without a desktop: a replaceable hook
// that by default writes a line to standard error, "<program>: <level>: <caption>: <text>", the
// level from the box's icon (error, warning, else message). (Windows and GL contexts are in
// gl_window.h.)
#include <cstdint>

// The icon bits of a box type and two of their values.
inline constexpr uint32_t kWinsysMessageBoxIconMask = 0xF0;
inline constexpr uint32_t kWinsysMessageBoxIconError = 0x10;
inline constexpr uint32_t kWinsysMessageBoxIconWarning = 0x30;
// Message box type: warning icon with a single OK button.
inline constexpr uint32_t kWinsysMessageBoxWarningOk = 0x30;
// What a box returns when its OK button closes it.
inline constexpr int kWinsysMessageBoxOk = 1;

// A replacement for the box: receives the context it was installed with.
using WinsysMessageBoxHook = int (*)(void* context, const char* text, const char* caption,
                                     uint32_t type);

// Installs a hook; a null hook restores the default (standard error). Safe from any thread.
void WinsysSetMessageBoxHook(WinsysMessageBoxHook hook, void* context);

// Shows a box without owner window and returns its answer; blocks until it is closed.
int WinsysMessageBox(const char* text, const char* caption, uint32_t type);
