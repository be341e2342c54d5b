// A value together with the mutex that guards it. The value is reached only with the mutex held,
// which clang checks:
//
//   MutexLock lock(log.mu);
//   log.value.append(bytes);
#pragma once

#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kiv {

template <class T>
struct Guarded {
  template <class... Args>
  explicit Guarded(Args&&... args) : value(std::forward<Args>(args)...) {}

  Mutex mu;
  T value KIV_GUARDED_BY(mu);
};

}  // namespace kiv
