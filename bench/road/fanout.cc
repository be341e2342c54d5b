/*
 * Builds the child's shell command and the readers' check arguments from a Source, and drives the
 * reader processes over their piped output. Each reader speaks in lines: "ready" once, then any
 * number of "h" histogram lines, then one "result" line that ends its part. ReaderGroup reads
 * these strictly in order, so await_ready has to run before collect. ByteCheck puts the text check
 * and the record check behind one interface.
 */
#include "road/fanout.h"

#include <cstdio>
#include <stdexcept>

#include "road/children.h"

namespace kiv::bench {

std::vector<std::string> Source::child_args(const std::string& tool) const {
  if (!paced()) return output_child_args(file);
  // sh assigns the arguments after the script to $0, $1 and $2, so a tool path with spaces needs
  // no escaping.
  return {"-c", R"(stty -opost -echo && printf R && read go && "$0" pace "$1" "$2" && exec cat)",
          tool, std::to_string(bytes_per_s), std::to_string(total)};
}

std::vector<std::string> Source::check_args() const {
  if (!paced()) return {"text", file};
  return {"records", std::to_string(total)};
}

ByteCheck::ByteCheck(const Source& s)
    : c(s.paced() ? std::variant<TextCheck, RecordCheck>(RecordCheck(s.total))
                  : std::variant<TextCheck, RecordCheck>(TextCheck(s.text))) {}

// Only the record check uses the time; the text check has no stamps to compare.
bool ByteCheck::take(std::span<const uint8_t> b, uint64_t now_ns) {
  if (auto* t = std::get_if<TextCheck>(&c)) return t->take(b);
  return std::get<RecordCheck>(c).take(b, now_ns);
}
bool ByteCheck::ok() const {
  return std::visit([](const auto& x) { return x.ok(); }, c);
}
bool ByteCheck::complete() const {
  return std::visit([](const auto& x) { return x.complete(); }, c);
}
uint64_t ByteCheck::offset() const {
  return std::visit([](const auto& x) { return static_cast<uint64_t>(x.offset()); }, c);
}

ReaderGroup::ReaderGroup(const std::string& tool, size_t n,
                         const std::function<std::vector<std::string>(size_t)>& args) {
  procs_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto child = platform::spawn_piped(tool, args(i));
    if (!child) throw std::runtime_error("start " + tool + ": " + child.error().message);
    Proc p;
    p.child = std::move(*child);
    p.out = p.child->take_stdout();
    p.in = std::make_unique<BufferedReader>(*p.out, 4096);
    procs_.push_back(std::move(p));
  }
}

// Readers that collect did not get to, for instance because it threw, are killed and then waited
// for.
ReaderGroup::~ReaderGroup() {
  for (Proc& p : procs_) {
    if (p.reaped) continue;
    (void)p.child->kill();
    (void)p.child->wait();
  }
}

std::string ReaderGroup::line(Proc& p) {
  std::string s;
  uint8_t c = 0;
  for (;;) {
    // The buffer belongs to the Proc, so bytes read ahead past a line feed are kept for the next
    // call.
    auto n = p.in->read(std::span<uint8_t>(&c, 1));
    if (!n || *n == 0) throw std::runtime_error("a reader ended without a result");
    if (c == '\n') return s;
    s.push_back(static_cast<char>(c));
  }
}

void ReaderGroup::await_ready() {
  for (Proc& p : procs_) {
    const std::string l = line(p);
    if (l != "ready") throw std::runtime_error("unexpected reader line: " + l);
  }
}

// Only ever clears run.verified, so the caller must set it to true beforehand.
void ReaderGroup::collect(FanoutRun& run) {
  for (Proc& p : procs_) {
    for (;;) {
      const std::string l = line(p);
      if (l.rfind("h ", 0) == 0) {
        if (!run.latency.parse_line(l)) throw std::runtime_error("bad reader line: " + l);
        continue;
      }
      unsigned long long bytes = 0;
      int complete = 0;
      int evicted = 0;
      if (std::sscanf(l.c_str(), "result %llu %d %d", &bytes, &complete, &evicted) != 3)
        throw std::runtime_error("bad reader line: " + l);
      // An evicted reader is expected to fall short, so its completeness is not looked at.
      if (evicted) {
        ++run.evicted;
      } else if (!complete) {
        run.verified = false;
      }
      break;
    }
    (void)p.child->wait();
    p.reaped = true;
  }
}

}  // namespace kiv::bench
