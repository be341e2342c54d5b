// The child output of the throughput figures: a file of generated mixed text (lines of words,
// tabs, UTF-8 letters; no control bytes but tab and line feed, so the terminal passes it through
// unchanged under "stty -opost"), and the check that what a reader got is that file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kiv::bench {

// Writes `size` bytes of mixed text to `path` and returns them.
std::string make_text_file(const std::filesystem::path& path, size_t size);

// Follows one reader through the expected bytes: each chunk must continue them exactly.
class TextCheck {
 public:
  explicit TextCheck(std::string_view expected) : expected_(expected) {}
  // False (and the check fails for good) when the chunk differs or runs past the end.
  bool take(std::span<const uint8_t> chunk);
  bool complete() const { return ok_ && offset_ == expected_.size(); }
  bool ok() const { return ok_; }
  size_t offset() const { return offset_; }

 private:
  std::string_view expected_;
  size_t offset_ = 0;
  bool ok_ = true;
};

}  // namespace kiv::bench
