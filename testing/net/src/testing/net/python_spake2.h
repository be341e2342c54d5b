// Test support: Debian's python3-spake2, an independent implementation of the SPAKE2 Ed25519
// construction the pairing uses, run by the system Python (a virtual environment's interpreter
// cannot import Debian's packages) and driven one exchange at a time over its standard input and
// output. A missing interpreter or module is a test failure: scripts/setup installs both.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kiv::net::test {

class PythonSpake2 {
 public:
  PythonSpake2();
  ~PythonSpake2();
  PythonSpake2(const PythonSpake2&) = delete;
  PythonSpake2& operator=(const PythonSpake2&) = delete;

  // Starts the interpreter with the module. False, with the reason recorded as a test failure,
  // when the interpreter or the module is missing.
  bool start();
  // Starts a side ('A' or 'B') of a new exchange; returns its message.
  std::vector<uint8_t> begin(char side, std::span<const uint8_t> pw, std::span<const uint8_t> id_a,
                             std::span<const uint8_t> id_b);
  // Hands it the peer's message; "key <hex>" with its key, or "refused <exception>".
  std::string end(std::span<const uint8_t> peer_msg);

 private:
  struct Child;
  std::unique_ptr<Child> child_;
};

}  // namespace kiv::net::test
