// Shared application state: values registered once, keyed by their type, and shared by
// reference counting with whoever looks them up (handlers on the main thread, tasks on the
// run time's threads). Safe to use from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace zopiru::shell {

class StateRegistry {
 public:
  // Registers `value` under its type; answers false, keeping the first value, when a value of
  // that type was already registered.
  template <class T>
  bool put(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value of type T, or nullptr.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace zopiru::shell
