#include "base/diag.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace kiv {
namespace {

TEST(DiagLine, WritesEachLineWholeWithItsLineFeed) {
  testing::TempDir dir;
  const auto path = dir / "stderr";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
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

}  // namespace
}  // namespace kiv
