// A value together with the mutex that guards it.
#pragma once

#include <mutex>
#include <utility>

namespace kiv {

template <class T>
struct Guarded {
  template <class... Args>
  explicit Guarded(Args&&... args) : value(std::forward<Args>(args)...) {}

  std::mutex mu;
  T value;
};

}  // namespace kiv
