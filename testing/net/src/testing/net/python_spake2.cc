#include "testing/net/python_spake2.h"

#include <gtest/gtest.h>

#include "base/stream.h"
#include "platform/process.h"
#include "testing/bytes.h"

namespace kiv::net::test {
namespace {

// One side of a SPAKE2 exchange per request. Lines are hex with an 'x' in front (so that an empty
// value is still a word): "<A|B> x<password> x<idA> x<idB>" answers the side's message; the
// peer's message "x<msg>" then answers "key <hex>" or "refused <exception>".
constexpr const char* kPeerScript = R"(
import sys
from spake2 import SPAKE2_A, SPAKE2_B
def unhex(word):
    return bytes.fromhex(word[1:])
print("ready", flush=True)
for line in sys.stdin:
    side, pw, id_a, id_b = line.split()
    peer = (SPAKE2_A if side == "A" else SPAKE2_B)(unhex(pw), idA=unhex(id_a), idB=unhex(id_b))
    print(peer.start().hex(), flush=True)
    msg = unhex(sys.stdin.readline().strip())
    try:
        print("key", peer.finish(msg).hex(), flush=True)
    except Exception as e:
        print("refused", type(e).__name__, flush=True)
)";

std::string word(std::span<const uint8_t> b) {
  return "x" + kiv::testing::hex(b);
}

}  // namespace

struct PythonSpake2::Child {
  std::unique_ptr<platform::PipedChild> process;
  std::unique_ptr<platform::ChildStdin> in;
  std::unique_ptr<ByteReader> out;
  std::unique_ptr<BufferedReader> buffered;

  void send(const std::string& line) {
    std::string l = line + "\n";
    auto w = write_all(
        *in, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(l.data()), l.size()));
    EXPECT_TRUE(w.has_value()) << "python3-spake2 went away";
  }
  // One line without its end; what there is at the end of the output.
  std::string line() {
    std::string l;
    uint8_t c = 0;
    for (;;) {
      auto n = buffered->read(std::span<uint8_t>(&c, 1));
      if (!n || *n == 0 || c == '\n') return l;
      l.push_back(static_cast<char>(c));
    }
  }
};

PythonSpake2::PythonSpake2() = default;

PythonSpake2::~PythonSpake2() {
  if (!child_) return;
  child_->in.reset();  // the end of its input ends the script
  (void)child_->process->wait();
}

bool PythonSpake2::start() {
  auto process = platform::spawn_piped("/usr/bin/python3", {"-c", kPeerScript});
  if (!process) {
    ADD_FAILURE() << "/usr/bin/python3 cannot be started (" << process.error().message
                  << "); scripts/setup installs it with python3-spake2";
    return false;
  }
  child_ = std::make_unique<Child>();
  child_->process = std::move(*process);
  child_->in = child_->process->take_stdin();
  child_->out = child_->process->take_stdout();
  child_->buffered = std::make_unique<BufferedReader>(*child_->out);
  if (child_->line() != "ready") {
    ADD_FAILURE() << "/usr/bin/python3 cannot import python3-spake2; scripts/setup installs it";
    return false;
  }
  return true;
}

std::vector<uint8_t> PythonSpake2::begin(char side, std::span<const uint8_t> pw,
                                         std::span<const uint8_t> id_a,
                                         std::span<const uint8_t> id_b) {
  child_->send(std::string(1, side) + " " + word(pw) + " " + word(id_a) + " " + word(id_b));
  return kiv::testing::unhex(child_->line());
}

std::string PythonSpake2::end(std::span<const uint8_t> peer_msg) {
  child_->send(word(peer_msg));
  return child_->line();
}

}  // namespace kiv::net::test
