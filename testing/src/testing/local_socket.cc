/*
 * Builds a connection in a single thread, going bind, connect, accept, and stores each result in
 * the returned link as soon as it exists.
 */
#include "testing/local_socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "base/strcat.h"

namespace kiv::testing {

std::string unique_socket_name(std::string_view what) {
  // Atomic, so threads asking at once still get different numbers.
  static std::atomic<int> counter{0};
  // The second call with "a" in process 42 gives "kiv-test-a-42-1.sock".
  return str_cat("kiv-test-", what, "-", ::getpid(), "-", counter++, ".sock");
}

LocalLink local_link(std::string_view what) {
  LocalLink link;
  link.name = unique_socket_name(what);
  auto listener = platform::LocalListener::bind(link.name);
  if (!listener) {
    // Records the failure without ending the test, so callers must check the optionals before
    // using them.
    ADD_FAILURE() << "bind " << link.name << ": " << listener.error().message;
    return link;
  }
  link.listener.emplace(std::move(*listener));
  // Connecting comes before accepting because the listener queues the pending connection;
  // accepting first would wait for a peer this thread has yet to create.
  auto connected = platform::LocalStream::connect(link.name);
  if (!connected) {
    ADD_FAILURE() << "connect " << link.name << ": " << connected.error().message;
    return link;
  }
  link.connected.emplace(std::move(*connected));
  auto accepted = link.listener->accept();
  if (!accepted) {
    ADD_FAILURE() << "accept " << link.name << ": " << accepted.error().message;
    return link;
  }
  link.accepted.emplace(std::move(*accepted));
  return link;
}

}  // namespace kiv::testing
