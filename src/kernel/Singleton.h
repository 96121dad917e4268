#pragma once
// The singleton pattern of the process-wide service objects.
//
// One table (type → instance) and one recursive lock are shared by every singleton class. The
// first construction creates the instance and runs its initialize(...) with the construction's
// arguments; later constructions return the same instance and ignore their arguments. The lock
// is recursive because an initialize() may itself construct another singleton (the settings
// object creates the add-ons manager).
//
// Instances live until the process ends; the table is never destroyed, so no static destructor
// can observe a dead service.
//
// Thread-safety: construct/getInstance may be called from any thread; creation and the first
// initialize run exactly once. What an instance does afterwards is that class's business.

#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>

namespace qbm::kernel {

// Type-erased base so the shared table can own instances of every singleton class.
class SingletonBase {
 public:
  virtual ~SingletonBase() = default;
  bool isInitialized() const noexcept { return singletonInitialized_; }

 protected:
  SingletonBase() = default;
  SingletonBase(const SingletonBase&) = delete;
  SingletonBase& operator=(const SingletonBase&) = delete;

 private:
  template <class T>
  friend class Singleton;
  bool singletonInitialized_ = false;
};

namespace detail {
// The shared lock and table (defined in Singleton.cpp).
std::recursive_mutex& singletonMutex();
SingletonBase* findSingleton(std::type_index type);
void storeSingleton(std::type_index type, std::unique_ptr<SingletonBase> instance);
void eraseSingleton(std::type_index type);
}  // namespace detail

// CRTP base: `class StorageLocator : public Singleton<StorageLocator>`. The derived class makes
// its default constructor accessible to Singleton<T> (friend) and may define
// `void initialize(Args...)`; the base's initialize() does nothing.
template <class T>
class Singleton : public SingletonBase {
 public:
  // The single instance; created (and initialized with `args`) on first call.
  template <class... Args>
  static T& construct(Args&&... args) {
    std::lock_guard lock(detail::singletonMutex());
    if (auto* existing = detail::findSingleton(typeid(T))) return static_cast<T&>(*existing);
    std::unique_ptr<T> created(new T());
    created->initialize(std::forward<Args>(args)...);
    created->singletonInitialized_ = true;
    T& ref = *created;
    detail::storeSingleton(typeid(T), std::move(created));
    return ref;
  }

  // The instance, created without arguments on first call.
  static T& getInstance() { return construct(); }

  // The instance when it exists, else nullptr; never creates.
  static T* existingInstance() {
    std::lock_guard lock(detail::singletonMutex());
    return static_cast<T*>(detail::findSingleton(typeid(T)));
  }

  // Tests only: destroys the instance so the next construction starts afresh.
  static void resetForTesting() {
    std::lock_guard lock(detail::singletonMutex());
    detail::eraseSingleton(typeid(T));
  }

 protected:
  Singleton() = default;
  void initialize() {}
};

}  // namespace qbm::kernel
