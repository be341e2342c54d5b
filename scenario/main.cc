// The scenario runner's entry: GoogleTest's harness, with its own command-line options
// (--gtest_filter, --gtest_list_tests, --gtest_output=json|xml, --gtest_brief, --gtest_color,
// --gtest_shuffle, --gtest_repeat, --gtest_also_run_disabled_tests).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIV_LEAK_CHECK 1
#endif
#ifdef KIV_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // The broker's threads are never joined and are still running: end the process here so none of
  // them meets a static being destroyed, after reporting leaks in sanitizer builds.
#ifdef KIV_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
