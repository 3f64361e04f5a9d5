/*
 * Binds compute devices to threads and tears down the devices, windows and OpenGL contexts a
 * manager holds. SetThreadDevice stores an entry under the id from CurrentThreadId; CurrentDevice
 * and CurrentDeviceIndex search for that entry under the same spin lock, and OCLDeviceReady asks
 * through CurrentDevice. Construction and Reset both empty the table through ClearBinding, which
 * takes no lock itself.
 */
#include "DeviceManager.h"

#include <atomic>
#include <functional>

#include "platform/winsys/gl_api.h"

int32_t CurrentThreadId() {
  static std::atomic<int32_t> next{1};
  // Relaxed order is enough: the ids need only be distinct, and nothing else is published through
  // the counter.
  thread_local int32_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

DeviceManager::DeviceManager() { ClearBinding(); }

DeviceManager::~DeviceManager() { Reset(); }

void DeviceManager::ClearBinding() {
  defaultDevice = nullptr;
  perThreadMode = 0;
  for (int i = 0; i < kDeviceThreadSlots; ++i) {
    threadIds[i] = 0;
    threadUsed[i] = 0;
    threadDeviceIndex[i] = -1;
    threadDevice[i] = nullptr;
  }
}

void DeviceManager::Reset() {
  const WindowSystemFunctions& ws = WindowSystem();
  lock.Lock();
  for (int32_t i = 0; i < primaryCount && i < kPrimaryDevices; ++i) primary[i].Release(true);
  primaryCount = 0;
  for (int32_t i = 0; i < secondaryCount && i < kSecondaryDevices; ++i) secondary[i].Release(true);
  secondaryCount = 0;
  // Runs with the lock already held and drops the pointers to the devices just released, so that
  // no later lookup returns one.
  ClearBinding();

  if (hiddenGLContext) ws.deleteContext(hiddenGLContext);
  // The device context goes back first, because releasing it needs the window handle to be still
  // valid.
  if (hiddenWindow && hiddenDC) ws.releaseDC(hiddenWindow, hiddenDC);
  if (hiddenWindow) ws.destroyWindow(hiddenWindow);
  hiddenGLContext = nullptr;
  hiddenWindow = nullptr;
  hiddenDC = nullptr;
  ws.unregisterClass(kHiddenWindowClass, nullptr);

  for (int32_t i = 0; i < windowContextCount && i < kManagerContexts; ++i) {
    if (windowGLContexts[i]) ws.deleteContext(windowGLContexts[i]);
    if (windowDCs[i]) ws.releaseDC(windowWindows[i], windowDCs[i]);
    if (windowWindows[i]) ws.destroyWindow(windowWindows[i]);
    windowGLContexts[i] = nullptr;
    windowDCs[i] = nullptr;
    windowWindows[i] = nullptr;
  }
  windowContextCount = 0;

  // The OpenGL table is reached only when there is a handle to release: a reset of a manager
  // that shared nothing touches no OpenGL library.
  for (int32_t i = 0; i < sharedContextCount && i < kManagerContexts; ++i) {
    if (sharedHandles[i]) OpenGL().releaseSharedHandle(sharedHandles[i]);
    if (sharedGLContexts[i]) ws.deleteContext(sharedGLContexts[i]);
    sharedHandles[i] = nullptr;
    sharedGLContexts[i] = nullptr;
  }
  sharedContextCount = 0;
  lock.Unlock();
}

ComputeDevice* DeviceManager::CurrentDevice() {
  DeviceManager* m = gDeviceManager;
  if (!m) return nullptr;
  ComputeDevice* answer = nullptr;
  m->lock.Lock();
  // Kept apart from answer because an entry may hold a null device: a thread bound to null gets
  // null, not the default device.
  bool found = false;
  if (m->perThreadMode) {
    int32_t id = CurrentThreadId();
    for (int i = 0; i < kDeviceThreadSlots; ++i) {
      if (m->threadIds[i] == id) {
        answer = m->threadDevice[i];
        found = true;
        break;
      }
    }
  }
  if (!found) answer = m->defaultDevice;
  m->lock.Unlock();
  return answer;
}

int32_t DeviceManager::CurrentDeviceIndex() {
  DeviceManager* m = gDeviceManager;
  if (!m) return -1;
  // There is no fallback to the default device here: a thread without an entry gets -1 even when
  // CurrentDevice gives it a device.
  int32_t answer = -1;
  m->lock.Lock();
  if (m->perThreadMode) {
    int32_t id = CurrentThreadId();
    for (int i = 0; i < kDeviceThreadSlots; ++i) {
      if (m->threadIds[i] == id) {
        answer = m->threadDeviceIndex[i];
        break;
      }
    }
  }
  m->lock.Unlock();
  return answer;
}

void SetThreadDevice(DeviceManager* manager, ComputeDevice* device) {
  if (!manager) return;
  int32_t index = -1;
  // std::less orders pointers into unrelated arrays, which the built-in < does not promise. A
  // device at secondary + 3 gives index 3; one in primary keeps -1.
  std::less<const ComputeDevice*> before;
  if (device && !before(device, manager->secondary) &&
      before(device, manager->secondary + kSecondaryDevices))
    index = static_cast<int32_t>(device - manager->secondary);
  manager->lock.Lock();
  int32_t id = CurrentThreadId();
  int slot = -1;
  // The thread's own entry is sought before a free one, so binding again overwrites it instead of
  // using a second slot.
  for (int i = 0; i < kDeviceThreadSlots; ++i) {
    if (manager->threadIds[i] == id) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    for (int i = 0; i < kDeviceThreadSlots; ++i) {
      if (manager->threadIds[i] == 0) {
        slot = i;
        manager->threadIds[i] = id;
        manager->threadUsed[i] = 1;
        break;
      }
    }
  }
  if (slot >= 0) {
    manager->threadDevice[slot] = device;
    manager->threadDeviceIndex[slot] = index;
  }
  // Set even when the table was full; such a thread finds no entry and falls back to the default
  // device.
  manager->perThreadMode = 1;
  manager->lock.Unlock();
}

bool OCLDeviceReady() {
  ComputeDevice* device = DeviceManager::CurrentDevice();
  return device && device->ready;
}
