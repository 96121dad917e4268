#include "kernel/Singleton.h"

#include <unordered_map>

namespace qbm::kernel::detail {
namespace {

using Table = std::unordered_map<std::type_index, std::unique_ptr<SingletonBase>>;

// Deliberately never destroyed: services live until the process ends.
Table& table() {
  static Table* instance = new Table();
  return *instance;
}

}  // namespace

std::recursive_mutex& singletonMutex() {
  static auto* mutex = new std::recursive_mutex();
  return *mutex;
}

SingletonBase* findSingleton(std::type_index type) {
  auto it = table().find(type);
  return it == table().end() ? nullptr : it->second.get();
}

void storeSingleton(std::type_index type, std::unique_ptr<SingletonBase> instance) {
  table()[type] = std::move(instance);
}

void eraseSingleton(std::type_index type) {
  // Move out first: the destructor may touch the table (another singleton) under the same lock.
  std::unique_ptr<SingletonBase> doomed;
  if (auto it = table().find(type); it != table().end()) {
    doomed = std::move(it->second);
    table().erase(it);
  }
}

}  // namespace qbm::kernel::detail
