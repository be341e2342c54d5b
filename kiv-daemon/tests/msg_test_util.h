// Helpers shared by the message tests: decode a payload text, encode a record to compact text.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/record.h"

namespace kiv::daemon::testing {

// "ok" or the decoder's message for a payload given as JSON text (read as a value first, as a
// payload is).
template <class R>
std::string decode_result(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "bad test JSON: " + v.error();
  auto r = rec::decode<R>(*v);
  return r ? std::string("ok") : r.error();
}

template <class R>
R decode_ok(std::string_view text) {
  auto v = json::parse(text);
  auto r = rec::decode<R>(*v);
  if (!r) throw std::runtime_error(std::string(text) + ": " + r.error());
  return std::move(*r);
}

template <class R>
std::string encoded(const R& r) {
  return json::dump(rec::encode(r));
}

// One row of a decode table: the decoder under test, the payload text, and "ok" or the message.
struct DecodeCase {
  std::string (*decode)(std::string_view);
  std::string text;
  std::string want;
};

}  // namespace kiv::daemon::testing
