#include "kiv-daemon/broker/translation.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "translation_test_util.h"

namespace kiv::daemon {
namespace {

using namespace std::chrono_literals;
using kiv::testing::TempDir;
using scripted::FakeClock;
using scripted::kDeadline;
using scripted::StderrCapture;

std::vector<uint8_t> bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(KeyBytes, NamesChordsAndSingleCharacters) {
  struct Case {
    std::string name;
    std::optional<std::vector<uint8_t>> want;
  };
  const std::vector<Case> cases = {
      {" ENTER ", bytes("\r")},
      {"return", bytes("\r")},
      {"Cr", bytes("\r")},
      {"newline", bytes("\n")},
      {"lf", bytes("\n")},
      {"tab", bytes("\t")},
      {"esc", bytes("\x1b")},
      {"Escape", bytes("\x1b")},
      {"backspace", bytes("\x7f")},
      {"bs", bytes("\x7f")},
      {"space", bytes(" ")},
      {"up", bytes("\x1b[A")},
      {"down", bytes("\x1b[B")},
      {"right", bytes("\x1b[C")},
      {"left", bytes("\x1b[D")},
      {"home", bytes("\x1b[H")},
      {"end", bytes("\x1b[F")},
      {"pageup", bytes("\x1b[5~")},
      {"pgup", bytes("\x1b[5~")},
      {"pagedown", bytes("\x1b[6~")},
      {"PGDN", bytes("\x1b[6~")},
      {"delete", bytes("\x1b[3~")},
      {"del", bytes("\x1b[3~")},
      {"insert", bytes("\x1b[2~")},
      {"ins", bytes("\x1b[2~")},
      {"\u3000enter\u2029", bytes("\r")},  // Unicode white space is trimmed too
      // Chords.
      {"ctrl+C", std::vector<uint8_t>{0x03}},
      {"c-c", std::vector<uint8_t>{0x03}},
      {"CTRL+a", std::vector<uint8_t>{0x01}},
      {"ctrl+z", std::vector<uint8_t>{0x1a}},
      {"ctrl+space", std::vector<uint8_t>{0x00}},
      {"ctrl+SPACE", std::vector<uint8_t>{0x00}},
      {"ctrl+?", std::vector<uint8_t>{0x7f}},
      {"ctrl+@", std::vector<uint8_t>{0x00}},
      {"ctrl+[", std::vector<uint8_t>{0x1b}},
      {"ctrl+\\", std::vector<uint8_t>{0x1c}},
      {"ctrl+]", std::vector<uint8_t>{0x1d}},
      {"ctrl+^", std::vector<uint8_t>{0x1e}},
      {"c-_", std::vector<uint8_t>{0x1f}},
      {"ctrl+1", std::nullopt},
      {"ctrl+", std::nullopt},
      {"ctrl+ab", std::nullopt},
      {"c-", std::nullopt},
      {"ctrl+ c", std::nullopt},  // the rest is not trimmed again
      {"c-enter", std::nullopt},  // no fallback after a chord prefix
      // Single characters keep their case; anything else gives nothing.
      {"A", bytes("A")},
      {" c ", bytes("c")},
      {"\u00e9", bytes("\xc3\xa9")},
      {"\U0001F600", bytes("\xf0\x9f\x98\x80")},
      {"f1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ab", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_bytes(c.name), c.want) << "name \"" << c.name << "\"";
  }
}

std::optional<std::string> reader_error(std::string_view text) {
  auto parsed = json::parse(text);
  if (parsed) return std::nullopt;
  return parsed.error();
}

TEST(ParseKeyCmd, ShapesInOrderAndTheBadLineTexts) {
  const std::string no_variant = "data did not match any variant of untagged enum KeyCmd";
  struct Case {
    std::string line;
    std::optional<KeyCmd> want;  // none: fails with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"key":"enter"})", KeyCmdKey{"enter"}, ""},
      {R"({"text":"abc"})", KeyCmdText{"abc"}, ""},
      {R"({"delay_ms":250})", KeyCmdDelay{250}, ""},
      {R"({"delay_ms":18446744073709551615})", KeyCmdDelay{18446744073709551615u}, ""},
      {R"({"commit":true})", KeyCmdCommit{true}, ""},
      {R"({"commit":false})", KeyCmdCommit{false}, ""},
      // The first shape that fits wins: key, text, delay_ms, commit.
      {R"({"text":"x","commit":true})", KeyCmdText{"x"}, ""},
      {R"({"text":"t","key":"k"})", KeyCmdKey{"k"}, ""},
      {R"({"key":1,"text":"t"})", KeyCmdText{"t"}, ""},
      {R"({"delay_ms":"5","commit":true})", KeyCmdCommit{true}, ""},
      {R"({"extra":[1,{}],"key":"tab"})", KeyCmdKey{"tab"}, ""},
      // An array of one value fits the first shape of its type.
      {R"(["tab"])", KeyCmdKey{"tab"}, ""},
      {R"([7])", KeyCmdDelay{7}, ""},
      {R"([false])", KeyCmdCommit{false}, ""},
      {R"(["a",1])", std::nullopt, no_variant},
      {R"([])", std::nullopt, no_variant},
      // Wrong types, missing members, other values.
      {R"({"delay_ms":-1})", std::nullopt, no_variant},
      {R"({"delay_ms":1.5})", std::nullopt, no_variant},
      {R"({"delay_ms":-0})", std::nullopt, no_variant},
      {R"({"delay_ms":18446744073709551616})", std::nullopt, no_variant},
      {R"({"commit":"yes"})", std::nullopt, no_variant},
      {R"({"key":null})", std::nullopt, no_variant},
      {R"({"key":"a","key":"b"})", std::nullopt, no_variant},  // its member twice
      {R"({})", std::nullopt, no_variant},
      {R"("enter")", std::nullopt, no_variant},
      {R"(null)", std::nullopt, no_variant},
      {R"(12)", std::nullopt, no_variant},
      // Not one JSON value: the JSON reader's own text.
      {R"(hello)", std::nullopt, *reader_error(R"(hello)")},
      {R"({"text":"a"} x)", std::nullopt, *reader_error(R"({"text":"a"} x)")},
      {R"({"text":"a")", std::nullopt, *reader_error(R"({"text":"a")")},
  };
  for (const auto& c : cases) {
    auto got = parse_key_cmd(c.line);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error();
      EXPECT_EQ(got->index(), c.want->index()) << c.line;
      EXPECT_TRUE(*got == *c.want) << c.line;
    } else {
      ASSERT_FALSE(got.has_value()) << c.line;
      EXPECT_EQ(got.error(), c.error) << c.line;
    }
  }
}

TEST(ToBinary, CompactLinesWithTheTypeFirst) {
  EXPECT_EQ(encode_to_binary(ToBinary::init("ep-1", "host")),
            R"({"type":"init","endpoint_id":"ep-1","node":"host"})");
  EXPECT_EQ(encode_to_binary(ToBinary::init("", "")),
            R"({"type":"init","endpoint_id":"","node":""})");
  EXPECT_EQ(encode_to_binary(ToBinary::event("a \"q\"\n\u00e9\xef\xbf\xbd")),
            "{\"type\":\"event\",\"envelope\":\"a \\\"q\\\"\\n\u00e9\xef\xbf\xbd\"}");
  EXPECT_EQ(encode_to_binary(ToBinary::input()), R"({"type":"input"})");
}

// A started program with its command channel.
struct Started {
  std::shared_ptr<TranslationProcess> process;
  KeyCmdReceiver commands;
};

Started start(const std::string& path,
              std::shared_ptr<TranslationClock> clock = steady_translation_clock()) {
  auto [tx, rx] = unbounded_channel<KeyCmd>();
  auto p = TranslationProcess::spawn(path, std::move(tx), std::move(clock));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
  return Started{p ? *p : nullptr, std::move(rx)};
}

TEST(TranslationProcess, StartFailuresAreReportedAndLeaveNothing) {
  TempDir dir;
  const std::string not_exec = (dir / "plain").string();
  kiv::testing::write_text(not_exec, "#!/bin/sh\n");  // not executable
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {(dir / "missing").string(), "No such file or directory (os error 2)"},
      {"kiv-no-such-translation-program", "No such file or directory (os error 2)"},
      {not_exec, "Permission denied (os error 13)"},
      {"", "No such file or directory (os error 2)"},
      {std::string("/bin/sh\0x", 9), "program name holds a NUL character"},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = unbounded_channel<KeyCmd>();
    auto p = TranslationProcess::spawn(c.path, std::move(tx));
    ASSERT_FALSE(p.has_value()) << c.path;
    EXPECT_EQ(p.error().message, c.error) << c.path;
    // The command sender went with the failed start.
    EXPECT_EQ(rx.receive_for(0ms), tl::unexpected(RecvError::Disconnected));
  }
}

TEST(TranslationProcess, BareNameIsSearchedInPath) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "bin");
  scripted::write_script(dir, "bin/kiv-test-translator",
                         R"(echo '{"text":"found"}'; exec cat >/dev/null)");
  const char* old = std::getenv("PATH");
  Started s;
  {
    kiv::testing::ScopedEnv path("PATH", (dir / "bin").string() + ":" + (old ? old : ""));
    s = start("kiv-test-translator");
  }
  ASSERT_TRUE(s.process);
  auto cmd = s.commands.receive_for(kDeadline);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_TRUE(*cmd == KeyCmd(KeyCmdText{"found"}));
}

TEST(TranslationProcess, LinesReachTheProgramWholeAndInOrder) {
  TempDir dir;
  const std::string log = (dir / "in.log").string();
  Started s = start(scripted::write_script(dir, "t", "exec cat > '" + log + "'"));
  ASSERT_TRUE(s.process);
  ASSERT_TRUE(s.process->send(ToBinary::init("ep", "node-1")));
  ASSERT_TRUE(s.process->send(ToBinary::event("hi\r")));
  ASSERT_TRUE(s.process->send(ToBinary::input()));
  s.process->close_stdin();
  // Closed: nothing more is written, and that is no error.
  EXPECT_TRUE(s.process->send(ToBinary::input()));
  s.process->shutdown();
  EXPECT_EQ(kiv::testing::read_text(log),
            "{\"type\":\"init\",\"endpoint_id\":\"ep\",\"node\":\"node-1\"}\n"
            "{\"type\":\"event\",\"envelope\":\"hi\\r\"}\n"
            "{\"type\":\"input\"}\n");
}

TEST(TranslationProcess, OutputLinesBecomeCommandsAndBadLinesAreReportedAndSkipped) {
  TempDir dir;
  StderrCapture err((dir / "stderr").string());
  // CR LF and LF endings, blank lines, spaces around a command, garbage, a wrong shape, and a
  // last line without its line feed.
  Started s =
      start(scripted::write_script(dir, "t",
                                   R"(printf '{"key":"enter"}\r\n\n   \r\n  {"text":"a b"}  \n)"
                                   R"(garbage\n{"commit":"x"}\n[1]\n{"commit":true}')"
                                   "\nexec cat >/dev/null"));
  ASSERT_TRUE(s.process);
  std::vector<KeyCmd> got;
  while (got.size() < 4) {
    auto cmd = s.commands.receive_for(kDeadline);
    ASSERT_TRUE(cmd.has_value());
    got.push_back(*cmd);
  }
  EXPECT_TRUE(got[0] == KeyCmd(KeyCmdKey{"enter"}));
  EXPECT_TRUE(got[1] == KeyCmd(KeyCmdText{"a b"}));
  EXPECT_TRUE(got[2] == KeyCmd(KeyCmdDelay{1}));
  EXPECT_TRUE(got[3] == KeyCmd(KeyCmdCommit{true}));
  const std::string text = err.text();
  EXPECT_NE(text.find("TRANSLATION_BIN_BAD_LINE: " + *reader_error("garbage") + ": garbage\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum "
                      "KeyCmd: {\"commit\":\"x\"}\n"),
            std::string::npos)
      << text;
  // Blank lines are skipped without a report; the program kept running through it all.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  s.process->shutdown();
  EXPECT_TRUE(scripted::process_gone(s.process->pid()));
}

TEST(TranslationProcess, AMegabyteLineIsHandledLikeAnyOther) {
  TempDir dir;
  Started s = start(scripted::write_script(
      dir, "t",
      R"(printf '{"text":"'; head -c 1048576 /dev/zero | tr '\0' x; printf '"}\n')"
      "\n"
      R"(printf '{"commit":true}\n'; exec cat >/dev/null)"));
  ASSERT_TRUE(s.process);
  auto big = s.commands.receive_for(kDeadline);
  ASSERT_TRUE(big.has_value());
  ASSERT_TRUE(std::holds_alternative<KeyCmdText>(*big));
  EXPECT_EQ(std::get<KeyCmdText>(*big).text, std::string(1048576, 'x'));
  auto next = s.commands.receive_for(kDeadline);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(*next == KeyCmd(KeyCmdCommit{true}));
}

TEST(TranslationProcess, OutputThatIsNotUtf8OrEndlessEndsTheReader) {
  TempDir dir;
  const std::vector<std::string> bodies = {
      // A line that is not UTF-8: the reader stops there, though more lines follow.
      R"(printf '{"text":"a"}\n\377\n{"text":"b"}\n'; exec sleep 600)",
      // A line that never ends: the reader stops once it has grown past the limit.
      R"(printf '{"text":"a"}\n'; head -c 17825792 /dev/zero | tr '\0' x; exec sleep 600)",
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto clock = std::make_shared<FakeClock>();
    Started s = start(scripted::write_script(dir, "t" + std::to_string(i), bodies[i]), clock);
    ASSERT_TRUE(s.process);
    auto first = s.commands.receive_for(kDeadline);
    ASSERT_TRUE(first.has_value()) << i;
    EXPECT_TRUE(*first == KeyCmd(KeyCmdText{"a"})) << i;
    EXPECT_EQ(s.commands.receive_for(kDeadline), tl::unexpected(RecvError::Disconnected)) << i;
    s.process->shutdown();  // sleep ignores its input: killed
    EXPECT_TRUE(scripted::process_gone(s.process->pid())) << i;
  }
}

TEST(TranslationProcess, ShutdownWaitsForAProgramThatExitsOnEndOfInput) {
  TempDir dir;
  const std::string done = (dir / "done").string();
  Started s =
      start(scripted::write_script(dir, "t", "cat >/dev/null\necho clean > '" + done + "'"));
  ASSERT_TRUE(s.process);
  const uint32_t pid = s.process->pid();
  s.process->shutdown();
  // It ran to its end (a kill would have cut it short) and was reaped: no zombie is left.
  EXPECT_EQ(kiv::testing::read_text(done), "clean\n");
  EXPECT_TRUE(scripted::process_gone(pid));
  s.process->shutdown();  // the second time does nothing
  // Its output ended with it.
  EXPECT_EQ(s.commands.receive_for(kDeadline), tl::unexpected(RecvError::Disconnected));
}

TEST(TranslationProcess, AProgramThatIgnoresItsClosedInputIsKilledAfter500ms) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  Started s =
      start(scripted::write_script(dir, "t", "trap '' TERM INT HUP\nexec sleep 600"), clock);
  ASSERT_TRUE(s.process);
  const uint32_t pid = s.process->pid();
  s.process->shutdown();
  EXPECT_TRUE(scripted::process_gone(pid));
  // Asked every 20 ms until 500 ms had passed, then killed: 25 pauses of 20 ms.
  EXPECT_EQ(clock->slept(),
            std::vector<TranslationClock::Duration>(kShutdownGrace / kShutdownPoll, kShutdownPoll));
}

TEST(TranslationProcess, ReleasingTheLastReferenceShutsTheProgramDown) {
  TempDir dir;
  uint32_t pid = 0;
  {
    Started s =
        start(scripted::write_script(dir, "t", "exec sleep 600"), std::make_shared<FakeClock>());
    ASSERT_TRUE(s.process);
    pid = s.process->pid();
  }
  EXPECT_TRUE(scripted::process_gone(pid));
}

TEST(TranslationProcess, WritingToAProgramThatEndedFailsWithoutSignal) {
  TempDir dir;
  Started s = start(scripted::write_script(dir, "t", "exit 0"));
  ASSERT_TRUE(s.process);
  // Its output ends when it exits; its input's read end is gone with it.
  ASSERT_EQ(s.commands.receive_for(kDeadline), tl::unexpected(RecvError::Disconnected));
  auto sent = s.process->send(ToBinary::event(std::string(1 << 17, 'x')));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, IoErrorKind::BrokenPipe);
  s.process->shutdown();
  EXPECT_TRUE(scripted::process_gone(s.process->pid()));
}

TEST(TranslationProcess, ABoundedLineToAProgramThatStoppedReadingGivesUp) {
  TempDir dir;
  const std::string log = (dir / "in.log").string();
  // Reads one line, then nothing more.
  Started s = start(scripted::write_script(dir, "t", "head -n 1 > '" + log + "'\nexec sleep 600"),
                    std::make_shared<FakeClock>());
  ASSERT_TRUE(s.process);
  ASSERT_TRUE(s.process->send_within(ToBinary::input(), std::chrono::steady_clock::now()));
  ASSERT_TRUE(scripted::eventually([&] { return !kiv::testing::read_text(log).empty(); }));
  // A line larger than the pipe holds cannot be written whole: it gives up at its deadline and
  // the cut line closes the input, so the next line is not glued to it.
  auto sent = s.process->send_within(ToBinary::event(std::string(1 << 20, 'x')),
                                     std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, IoErrorKind::TimedOut);
  EXPECT_TRUE(s.process->send_within(ToBinary::input(), std::chrono::steady_clock::now()));
  EXPECT_EQ(kiv::testing::read_text(log), "{\"type\":\"input\"}\n");
  s.process->shutdown();
  EXPECT_TRUE(scripted::process_gone(s.process->pid()));
}

TEST(TranslationProcess, TheProgramHoldsOnlyItsThreeStandardDescriptors) {
  TempDir dir;
  // A descriptor of ours without close-on-exec must not reach the program either.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  Started s =
      start(scripted::write_script(dir, "t", "exec sleep 600"), std::make_shared<FakeClock>());
  ::close(leaky);
  ASSERT_TRUE(s.process);
  const std::string proc = "/proc/" + std::to_string(s.process->pid());
  // The script replaces itself with sleep. Its descriptors are final only once exec has closed
  // the close-on-exec ones, a moment after the new name shows: a leaked one never goes.
  std::set<std::string> fds;
  const bool only_standard = scripted::eventually([&] {
    if (kiv::testing::read_text(proc + "/comm") != "sleep\n") return false;
    fds.clear();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec))
      fds.insert(e.path().filename().string());
    return fds == std::set<std::string>{"0", "1", "2"};
  });
  EXPECT_TRUE(only_standard) << "the program holds " << ::testing::PrintToString(fds);
  s.process->shutdown();
}

// What the caller ignores or blocks (the broker ignores SIGPIPE) does not carry over.
TEST(TranslationProcess, TheProgramStartsWithDefaultSignals) {
  TempDir dir;
  auto old = std::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, saved;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &saved);
  Started s =
      start(scripted::write_script(dir, "t", "exec sleep 600"), std::make_shared<FakeClock>());
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(s.process);
  const std::string proc = "/proc/" + std::to_string(s.process->pid());
  ASSERT_TRUE(
      scripted::eventually([&] { return kiv::testing::read_text(proc + "/comm") == "sleep\n"; }));
  // The signal sets of /proc/<pid>/status, as masks (bit n-1 for signal n).
  const std::string status = kiv::testing::read_text(proc + "/status");
  auto mask = [&](const std::string& field) {
    const size_t at = status.find("\n" + field + ":\t");
    EXPECT_NE(at, std::string::npos) << field;
    return std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk"), 0u);
  EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  s.process->shutdown();
}

}  // namespace
}  // namespace kiv::daemon
