#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class TVaskKestroSettings;
class TVaskKestroBaseCollection;
class IVaskKestroDeviceInput;
class TVaskKestroSettingsCollection;
class TVaskKestroDatabase;
class TVaskKestroModelPropsDirectory;

// One owned object of the container. It holds its object without knowing its complete type, so that a slot
// can be declared where its readers live; the deleter comes from the code that fills the slot (the service
// shell), where the type is complete.
template <class T>
class TVaskKestroSlot {
 public:
  TVaskKestroSlot() = default;
  ~TVaskKestroSlot() { reset(); }
  TVaskKestroSlot(const TVaskKestroSlot&) = delete;
  TVaskKestroSlot& operator=(const TVaskKestroSlot&) = delete;

  T* get() const { return fObject.load(); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }

  template <class U>
  void reset(std::unique_ptr<U> object) {
    reset();
    fDelete = [](T* p) { delete static_cast<U*>(p); };
    fObject = object.release();
  }
  // Empties the slot first, then frees the object, so nothing finds it half destroyed.
  void reset() {
    T* old = fObject.exchange(nullptr);
    if (old != nullptr) fDelete(old);
  }

 private:
  std::atomic<T*> fObject{nullptr};
  void (*fDelete)(T*) = nullptr;
};

// What the layers above the framework read of the service's long-lived objects: the framework's own objects,
// the collections by their class and the service's state. The object container (service/shell) fills it and
// owns the slots of the upper layers' objects, which no layer below the shell names.
//
// Readers may assume an entry stays fixed between the container's Initialize and Uninitialize, and tolerate
// an empty one (an object a failed start never built).
class TVaskKestroServiceRegistry {
 public:
  TVaskKestroServiceRegistry() = delete;

  // Refer to collections the container's slots own: those bound to each other, and those only looked up by
  // their model names (the logs, which take no part in the bindings).
  static std::vector<TVaskKestroBaseCollection*> Collections;
  static std::vector<TVaskKestroBaseCollection*> UnboundCollections;
  static std::unique_ptr<std::set<std::string>> ModelDictionary;
  // The collections the router serves, each under its model name.
  static std::vector<TVaskKestroBaseCollection*> RoutedCollections;
  static TVaskKestroSlot<TVaskKestroSettingsCollection> SettingsCollection;
  static TVaskKestroSlot<TVaskKestroDatabase> Database;
  static TVaskKestroSlot<TVaskKestroSettings> Settings;
  // The controllers collection as the HTTP front sees it; refers to an object a slot of the container owns.
  // Empty while no device layer is built (pushes and uploads then answer 501).
  static std::atomic<IVaskKestroDeviceInput*> DeviceInput;
  static TVaskKestroSlot<TVaskKestroModelPropsDirectory> ModelPropsDirectory;

  // The listed collection of class T, or null. Collections find their neighbours through it; naming the class
  // rather than its model name lets the compiler check the lookup. T must be complete where it is called.
  template <class T>
  static T* Find() {
    for (const auto* list : {&Collections, &UnboundCollections})
      for (TVaskKestroBaseCollection* collection : *list)
        if (auto* found = dynamic_cast<T*>(collection)) return found;
    return nullptr;
  }

  static std::atomic<bool> ServiceReady;
  static std::atomic<bool> UseSSL;
  static std::atomic<bool> RebootInProgress;
};
