/*
 * Checks that spawn_piped hands a child its arguments unchanged.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::platform {
namespace {

std::string read_all(ByteReader& r) {
  std::string out;
  uint8_t buf[256];
  for (;;) {
    auto n = r.read(buf);
    // A read error ends the loop like end of stream, so it shows only as shorter output.
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// After -c and the script, sh takes the next word as $0, and printf repeats its format for each
// argument.
TEST(PipedChild, PassesItsArgumentsAsGivenAndRefusesAnInnerNul) {
  // Spaces, quotes and an empty argument arrive untouched, one argv entry each.
  auto child = spawn_piped("sh", {"-c", R"(printf '[%s]' "$0" "$@")", "a b", "", "'q'"});
  ASSERT_TRUE(child) << child.error().message;
  auto out = (*child)->take_stdout();
  EXPECT_EQ(read_all(*out), "[a b][][\'q\']");
  EXPECT_TRUE((*child)->wait());

  // The explicit length keeps the NUL; the bare literal would stop at "x".
  auto bad = spawn_piped("sh", {"-c", std::string("x\0y", 3)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidInput);
}

}  // namespace
}  // namespace kiv::platform
