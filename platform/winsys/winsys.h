#pragma once
// Desktop services that the plug-ins would take from the windowing system, answered here for
// machines without one: the message box is a replaceable hook that writes to standard error by
// default, and a hidden window is never available.
#include <cstdint>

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

// Hidden windows (for an off-screen GL context) do not exist here: always null.
void* WinsysCreateHiddenWindow();
