/*
 * Builds the wording that record decoding puts in its errors: the list of accepted names, and the
 * struct size an array was expected to have.
 */
#include "base/record.h"

namespace kiv::rec {

std::string expected_list(const std::string_view* names, size_t count) {
  auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  // Returns before names is read, so an empty list needs no valid pointer.
  if (count == 0) return "no variants";
  if (count == 1) return tick(names[0]);
  if (count == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

namespace detail {
std::string length_expectation(std::string_view name, size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}
}  // namespace detail

}  // namespace kiv::rec
