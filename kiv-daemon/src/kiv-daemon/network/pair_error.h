// How a joining pairing ceremony fails, as the broker reports it to the brain: each failure has a
// fixed text, a class name and, for a busy responder, an optional wait in seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kiv::daemon {

class PairError {
 public:
  enum class Kind { NoSeedHolder, WrongCode, Busy, UnknownSubnet, ClockSkew, Other };

  static PairError no_seed_holder(std::string text) {
    return {Kind::NoSeedHolder, std::move(text)};
  }
  static PairError wrong_code() { return {Kind::WrongCode, {}}; }
  static PairError busy(std::optional<uint64_t> retry_after_secs) {
    PairError e{Kind::Busy, {}};
    e.retry_after_ = retry_after_secs;
    return e;
  }
  static PairError unknown_subnet(std::string subnet) {
    return {Kind::UnknownSubnet, std::move(subnet)};
  }
  static PairError clock_skew() { return {Kind::ClockSkew, {}}; }
  static PairError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text: the search's or connect's text, the subnet name, or Other's text.
  const std::string& text() const { return text_; }
  // "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other".
  std::string_view class_name() const;
  // Busy's wait, when the responder named one; nothing for every other kind.
  std::optional<uint64_t> retry_after_secs() const { return retry_after_; }
  // The display text, which the pair-join answer carries as its detail.
  std::string to_string() const;

  bool operator==(const PairError&) const = default;

 private:
  PairError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::optional<uint64_t> retry_after_;
};

std::string pair_error_detail(const PairError& e);

// A ceremony's result: "joined subnet '{}'" or its failure.
using PairJoinResult = tl::expected<std::string, PairError>;

}  // namespace kiv::daemon
