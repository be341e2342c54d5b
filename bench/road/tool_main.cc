// The benchmark's helper processes, so that readers and paced children run as users run them, in
// processes of their own:
//
//   road_tool pace <bytes-per-s> <total>        paced stamped records on stdout (road/paced.h)
//   road_tool viewer <name> <session> <from-seq> (text <file> | records <total>)
//       a brain that subscribes as a viewer and checks every byte of the output
//   road_tool raw <name> (text <file> | records <total>)
//       a reader of a plain relay's local socket (raw bytes, no frames), checking every byte
//
// A reader prints "ready" once it is subscribed (or connected), then reads until it has every
// byte, is evicted, or its stream ends, and prints its delay histogram (records only) and
// "result <bytes> <complete> <evicted>" (0 or 1 each).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "kiv-daemon/brain/brain.h"
#include "platform/localsocket.h"
#include "road/fanout.h"

namespace {

using namespace kiv;
using namespace kiv::bench;

// The file's bytes, mapped (every reader of the same file shares the page cache).
std::string_view map_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return {};
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(st.st_size)};
}

std::unique_ptr<ByteCheck> make_check(const std::string& kind, const char* arg) {
  if (kind == "text") {
    const std::string_view text = map_file(arg);
    if (text.empty()) return nullptr;
    return std::make_unique<ByteCheck>(TextCheck(text));
  }
  if (kind == "records")
    return std::make_unique<ByteCheck>(RecordCheck(std::strtoull(arg, nullptr, 10)));
  return nullptr;
}

void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

int finish(const ByteCheck& check, bool evicted) {
  if (const auto* r = std::get_if<RecordCheck>(&check.c))
    std::fputs(r->latency().lines().c_str(), stdout);
  std::printf("result %llu %d %d\n", static_cast<unsigned long long>(check.offset()),
              check.complete() ? 1 : 0, evicted ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

int viewer(const std::string& name, uint64_t session, uint64_t from_seq, ByteCheck& check) {
  auto brain = daemon::Brain::connect(name, 0);
  if (!brain) {
    std::fprintf(stderr, "road_tool viewer: connect: %s\n", brain.error().message.c_str());
    return 1;
  }
  // From the first chunk, as a brain that follows a session from its start: the chunks before
  // `from_seq` (the child's ready byte) are not part of what is checked.
  if (!brain->subscribe(session, 0, net::AttachIntent::Viewer, std::nullopt)) return 1;
  bool subscribed = false;
  bool evicted = false;
  while (!check.complete() && check.ok()) {
    auto ev = brain->next_event();
    if (!ev) break;
    if (std::holds_alternative<daemon::SubscribedReply>(*ev)) {
      if (!subscribed) ready();
      subscribed = true;
    } else if (auto* out = std::get_if<daemon::OutputBytes>(&*ev)) {
      if (out->seq >= from_seq) check.take(out->bytes, monotonic_ns());
    } else if (std::holds_alternative<daemon::ViewerEvictedEvent>(*ev)) {
      evicted = true;
      break;
    } else if (std::holds_alternative<daemon::ExitEvent>(*ev)) {
      break;
    }
  }
  if (!subscribed) ready();  // the waiting side learns of the failure from the result
  return finish(check, evicted);
}

int raw(const std::string& name, ByteCheck& check) {
  auto stream = platform::LocalStream::connect(name);
  if (!stream) {
    std::fprintf(stderr, "road_tool raw: connect: %s\n", stream.error().message.c_str());
    return 1;
  }
  ready();
  std::array<uint8_t, 65536> buf;
  while (!check.complete() && check.ok()) {
    auto n = stream->read(buf);
    if (!n || *n == 0) break;
    check.take(std::span<const uint8_t>(buf.data(), *n), monotonic_ns());
  }
  return finish(check, false);
}

int usage() {
  std::fprintf(stderr,
               "usage: road_tool pace <bytes-per-s> <total>\n"
               "       road_tool viewer <name> <session> <from-seq> (text <file> | records <n>)\n"
               "       road_tool raw <name> (text <file> | records <n>)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pace" && argc == 4) {
    return write_paced(1, std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10))
               ? 0
               : 1;
  }
  if (mode == "viewer" && argc == 7) {
    auto check = make_check(argv[5], argv[6]);
    if (!check) return usage();
    return viewer(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                  *check);
  }
  if (mode == "raw" && argc == 5) {
    auto check = make_check(argv[3], argv[4]);
    if (!check) return usage();
    return raw(argv[2], *check);
  }
  return usage();
}
