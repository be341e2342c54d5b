// Starting threads: every thread of the system is started here, named, and an exception that
// escapes its body becomes one line on stderr instead of std::terminate.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace kiv {

// Starts a joinable thread named `name` (the first 15 bytes are what the OS keeps).
std::thread start_thread(std::string name, std::function<void()> body);

// Starts a thread that nothing joins. Whatever it touches must be kept alive by the body itself
// (shared ownership), since the starter may be gone when it runs.
void spawn_detached(std::string name, std::function<void()> body);

}  // namespace kiv
