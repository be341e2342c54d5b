/*
 * Builds reproducible text from a fixed seed, writes it to disk and returns the same bytes, so
 * that output read back later can be compared with memory. The check keeps an offset into those
 * bytes and moves it forward chunk by chunk.
 */
#include "road/text_file.h"

#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace kiv::bench {

namespace {

// xorshift64*: fast and the same text on every run.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1Dull;
  }
};

constexpr std::array<std::string_view, 24> kWords = {
    "the",     "broker", "keeps", "every",  "session",  "alive",   "while",   "brains",
    "come",    "and",    "go;",   "output", "flows",    "through", "viewers", "{x:1}",
    "déjà-vu", "naïve",  "€100",  "日本語", "ελληνικά", "—",       "\t",      "0123456789"};

}  // namespace

std::string make_text_file(const std::filesystem::path& path, size_t size) {
  std::string text;
  text.reserve(size + 64);
  Rng rng;
  while (text.size() < size) {
    const uint64_t r = rng.next();
    const size_t words = (r >> 8) % 24;  // 0..23 words: empty lines too
    for (size_t i = 0; i < words; ++i) {
      if (i > 0) text.push_back(' ');
      text.append(kWords[(rng.next() >> 16) % kWords.size()]);
    }
    text.push_back('\n');
  }
  // Cut on a character boundary so the file stays valid UTF-8.
  size_t end = size;
  // When the cut falls after two of the three bytes of "€", this steps back two to its lead byte,
  // and two dots then restore the exact size. With nothing to cut, text[end] is the string's
  // terminating zero and the loop stops at once.
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
    --end;
  text.resize(end);
  text.append(size - end, '.');
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return text;
}

bool TextCheck::take(std::span<const uint8_t> chunk) {
  if (!ok_) return false;
  // The length test comes first so that memcmp stays inside the expected bytes: with 10 expected
  // and 8 matched, a chunk of 3 fails here. The subtraction cannot wrap, as the offset grows only
  // by chunks that fit.
  if (chunk.size() > expected_.size() - offset_ ||
      std::memcmp(expected_.data() + offset_, chunk.data(), chunk.size()) != 0) {
    ok_ = false;
    return false;
  }
  offset_ += chunk.size();
  return true;
}

}  // namespace kiv::bench
