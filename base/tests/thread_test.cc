// The thread helper: names, escaping exceptions, and starts that fail.
#include "base/thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kiv {
namespace {

// The name has 21 characters, but Linux keeps 15 and a terminating null, hence the shortened name
// expected below. An exception leaving a plain std::thread would end the process, so reaching the
// check shows it was caught.
TEST(Thread, NamesTheThreadAndKeepsAnEscapingExceptionInside) {
  std::string seen;
  start_thread("kiv-named-thread-long", [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
    throw std::runtime_error("ends only this thread");
  }).join();
  // Reading seen needs no lock because join() has already waited for the thread that wrote it.
  EXPECT_EQ(seen, "kiv-named-threa");
}

TEST(ThreadDeathTest, AThreadThatCannotStartEndsTheProcessWithOneLineNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    RefusedStart how;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {RefusedStart::NoThread,
            "thread kiv-refused failed to start: thread start refused: Resource temporarily "
            "unavailable\n"},
           {RefusedStart::NoMemory, "thread kiv-refused failed to start: std::bad_alloc\n"},
       }) {
    // The statement runs in a child process, so the refusal set there does not reach later cases.
    EXPECT_DEATH(
        {
          refuse_thread_starts_for_testing("kiv-refused", c.how);
          start_thread("kiv-other", [] {}).join();  // only the refused name fails
          spawn_detached("kiv-refused", [] {});
        },
        c.line);
  }
}

}  // namespace
}  // namespace kiv
