#include "DeviceManager.h"

#include <atomic>

#include "ComputeDevice.h"

int32_t CurrentThreadId() {
  static std::atomic<int32_t> next{1};
  thread_local int32_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

DeviceManager::DeviceManager() { ClearBinding(); }

DeviceManager::~DeviceManager() = default;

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
  lock.Lock();
  ClearBinding();
  lock.Unlock();
}

ComputeDevice* DeviceManager::CurrentDevice() {
  DeviceManager* m = gDeviceManager;
  if (!m) return nullptr;
  ComputeDevice* answer = nullptr;
  m->lock.Lock();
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
  manager->lock.Lock();
  // -2: a device the manager does not hold; the entry then keeps its index.
  int32_t index = -1;
  if (device) {
    index = -2;
    for (int32_t i = 0; i < manager->deviceCount; ++i) {
      if (manager->devices[i] == device) {
        index = i;
        break;
      }
    }
  }
  int32_t id = CurrentThreadId();
  int slot = -1;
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
    if (index != -2) manager->threadDeviceIndex[slot] = index;
  }
  manager->perThreadMode = 1;
  manager->lock.Unlock();
}

bool OCLDeviceReady() {
  ComputeDevice* device = DeviceManager::CurrentDevice();
  return device && device->ready;
}
