/*
 * Checks that diagnostic lines reach stderr byte for byte, and that control characters and line
 * separators in a text are escaped. The first test puts a temporary file in place of file
 * descriptor 2.
 */
#include "base/diag.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kiv {
namespace {

TEST(DiagLine, WritesEachLineWholeWithItsLineFeed) {
  testing::TempDir dir;
  const auto path = dir / "stderr";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Keeps the real stderr open so that it can be restored before the file is compared.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  diag_line("FIRST: one");
  diag_line_parts({"WEDGE_TRACE: ", "", "two ", std::string(5000, 'x')});
  diag_line_parts({});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(testing::read_text(path),
            "FIRST: one\nWEDGE_TRACE: two " + std::string(5000, 'x') + "\n\n");
}

TEST(DiagText, EscapesWhatCouldEndOrForgeALine) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The NUL case passes its length, 7, since the literal alone would end at the NUL. C2 85 encodes
  // the control U+0085, while C2 A0 is U+00A0, past the controls, and passes.
  for (const Case& c : std::vector<Case>{
           {"plain name-1 /usr/bin/x", "plain name-1 /usr/bin/x"},
           {"a\nFORGED: line", "a\\nFORGED: line"},
           {"cr\rtab\t", "cr\\rtab\\t"},
           {std::string("nul\0end", 7), "nul\\u0000end"},
           {"\x1b[2J\x07\x7f", "\\u001b[2J\\u0007\\u007f"},
           {"back\\slash", "back\\\\slash"},
           {"c1 \xc2\x85 \xc2\x9b", "c1 \\u0085 \\u009b"},
           {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", "ls \\u2028 ps \\u2029"},
           // Other text, and bytes that are not UTF-8, pass unchanged.
           {"caf\xc3\xa9 \xe2\x80\x94 \xc2\xa0 \xff\xc2",
            "caf\xc3\xa9 \xe2\x80\x94 \xc2\xa0 \xff\xc2"},
           {"", ""},
       }) {
    EXPECT_EQ(diag_text(c.text), c.want) << c.want;
  }
}

}  // namespace
}  // namespace kiv
