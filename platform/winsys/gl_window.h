#pragma once
// The window-system services behind OpenGL/OpenCL sharing: windows, device contexts, pixel
// formats, rendering contexts, and the millisecond timer.
//
// On the desktop system these come from the window system; on the machines the plug-ins are
// built and tested on there is none, so the default table answers "no window": nothing can be
// created, nothing is current, and releasing or unregistering finds nothing. Tests install a
// fake table that records the calls and answers as a window system would. Handles are opaque
// pointers, compared only with null.
#include <cstdint>

typedef struct WinWindow_* WinWindow;
typedef struct WinDC_* WinDC;
typedef struct WinGLContext_* WinGLContext;
typedef struct WinModule_* WinModule;

// Window styles and pixel-format flags, with the window system's values.
inline constexpr uint32_t kWinExStyleAppWindow = 0x00040000u;
inline constexpr uint32_t kWinStyleOverlappedWindow = 0x00CF0000u;
inline constexpr uint32_t kWinStyleClipSiblings = 0x04000000u;
inline constexpr uint32_t kWinStyleClipChildren = 0x02000000u;
inline constexpr uint32_t kPixelFormatDrawToWindow = 0x00000004u;
inline constexpr uint32_t kPixelFormatSupportOpenGL = 0x00000020u;
inline constexpr uint8_t kPixelTypeRGBA = 0;

// A pixel-format request or description, in the window system's 40-byte layout.
struct PixelFormatDescriptor {
  uint16_t size;
  uint16_t version;
  uint32_t flags;
  uint8_t pixelType;
  uint8_t colorBits;
  uint8_t redBits, redShift, greenBits, greenShift, blueBits, blueShift;
  uint8_t alphaBits, alphaShift;
  uint8_t accumBits, accumRedBits, accumGreenBits, accumBlueBits, accumAlphaBits;
  uint8_t depthBits;
  uint8_t stencilBits;
  uint8_t auxBuffers;
  uint8_t layerType;
  uint8_t reserved;
  uint32_t layerMask;
  uint32_t visibleMask;
  uint32_t damageMask;
};
static_assert(sizeof(PixelFormatDescriptor) == 40, "pixel format descriptor layout");

struct WindowSystemFunctions {
  WinWindow (*createWindow)(uint32_t exStyle, const char* className, const char* title,
                            uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height,
                            WinWindow parent, void* menu, WinModule instance, void* param);
  int32_t (*destroyWindow)(WinWindow window);
  int32_t (*unregisterClass)(const char* className, WinModule instance);
  WinModule (*moduleHandle)();
  WinDC (*getDC)(WinWindow window);
  int32_t (*releaseDC)(WinWindow window, WinDC dc);
  int32_t (*choosePixelFormat)(WinDC dc, const PixelFormatDescriptor* request);
  int32_t (*setPixelFormat)(WinDC dc, int32_t format, const PixelFormatDescriptor* request);
  int32_t (*describePixelFormat)(WinDC dc, int32_t format, uint32_t bytes,
                                 PixelFormatDescriptor* description);
  WinGLContext (*createContext)(WinDC dc);
  int32_t (*deleteContext)(WinGLContext context);
  int32_t (*makeCurrent)(WinDC dc, WinGLContext context);
  WinDC (*currentDC)();
  WinGLContext (*currentContext)();
  // The system millisecond timer; wraps around every 2^32 ms.
  uint32_t (*milliseconds)();
};

// The installed table; every entry is callable.
const WindowSystemFunctions& WindowSystem();
// Installs a copy of table, its null entries taking the "no window" answers; null restores the
// default table. Not for production code; later changes to the caller's table are not seen.
void SetWindowSystemFunctions(const WindowSystemFunctions* table);
