// Starting threads: every thread of the system is started here, named, and an exception that
// escapes its body becomes one line on stderr instead of std::terminate. A thread that cannot be
// started (the system has no thread or memory left for it: any exception from the start) is fatal,
// whoever asked for it: one line naming the thread, and the process ends. No caller is left half
// set up (a child without its watcher, an accept loop without its connection thread).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace kiv {

// Starts a joinable thread named `name` (the first 15 bytes are what the OS keeps).
std::thread start_thread(std::string name, std::function<void()> body);

// Starts a thread that nothing joins. Whatever it touches must be kept alive by the body itself
// (shared ownership), since the starter may be gone when it runs.
void spawn_detached(std::string name, std::function<void()> body);

// How a start refused for tests fails: as the system fails it when no thread can be made
// (std::system_error, EAGAIN), or when no memory is left for the thread or its name
// (std::bad_alloc).
enum class RefusedStart { NoThread, NoMemory };

// For tests: from now on, starting a thread named `name` fails as `how` says; none lets every
// start through again.
void refuse_thread_starts_for_testing(std::optional<std::string> name,
                                      RefusedStart how = RefusedStart::NoThread);

}  // namespace kiv
