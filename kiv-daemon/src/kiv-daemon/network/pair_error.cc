/*
 * Turns a join failure into two texts: a fixed class name, and a message for display that works in
 * the carried text or the wait where the kind uses one. Both switch over the same kinds, so a new
 * kind needs a case in each.
 */
#include "kiv-daemon/network/pair_error.h"

#include "base/strcat.h"

namespace kiv::daemon {

std::string_view PairError::class_name() const {
  switch (kind_) {
    case Kind::NoSeedHolder:
      return "no-seed-holder";
    case Kind::WrongCode:
      return "wrong-code";
    case Kind::Busy:
      return "rate-limited";
    case Kind::UnknownSubnet:
      return "unknown-subnet";
    case Kind::ClockSkew:
      return "clock-skew";
    case Kind::Other:
      return "other";
  }
  return "other";
}

std::string PairError::to_string() const {
  switch (kind_) {
    case Kind::NoSeedHolder:
      return "no seed-holder found: " + text_;
    case Kind::WrongCode:
      return "pairing confirmation failed (wrong code?)";
    case Kind::Busy:
      // Tests whether a wait was named, not its size: a wait of 0 gives "retry in 0s".
      if (retry_after_) return str_cat("rate-limited \u2014 retry in ", *retry_after_, "s");
      return "responder busy with another ceremony";
    case Kind::UnknownSubnet:
      return "responder holds no subnet '" + text_ + "'";
    case Kind::ClockSkew:
      return "TOTP step rejected \u2014 check this machine's clock";
    case Kind::Other:
      return text_;
  }
  return text_;
}

std::string pair_error_detail(const PairError& e) {
  return e.to_string();
}

}  // namespace kiv::daemon
