#pragma once
// Registries of the live objects behind the handles the stand-in host gives out. A handle is
// looked up before it is used, so that a stale or foreign handle is answered with
// kOfxStatErrBadHandle instead of being dereferenced.
#include <mutex>
#include <unordered_set>

namespace standin {

template <class T> class HandleRegistry {
public:
  void add(const T* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(object);
  }
  void remove(const T* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(object);
  }
  // The object behind a handle, or null when the handle names no live object of this kind.
  T* find(const void* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = live_.find(static_cast<const T*>(handle));
    return it == live_.end() ? nullptr : const_cast<T*>(*it);
  }

private:
  std::mutex mutex_;
  std::unordered_set<const T*> live_;
};

// One registry per kind, shared by every host in the process.
template <class T> HandleRegistry<T>& Registry() {
  static HandleRegistry<T> registry;
  return registry;
}

} // namespace standin
