// Test support: whether this build runs under a sanitizer, for checks that only mean something
// without one.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIV_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_TEST_SANITIZED 1
#endif

namespace kiv::testing {

// Resident memory means something only without a sanitizer: ASan holds freed memory back in its
// quarantine, and both sanitizers map shadow memory as they go.
#ifdef KIV_TEST_SANITIZED
inline constexpr bool kMemoryIsMeasurable = false;
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif

}  // namespace kiv::testing
