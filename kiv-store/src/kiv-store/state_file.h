// What the state files of the identity directory share: lenient loading (a missing, unreadable or
// invalid file gives an empty store), strict saving in the pretty form through write_atomic, and
// the rule for optional record members.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/json.h"
#include "base/record.h"
#include "platform/file.h"

namespace kiv::store {

// An optional member of a state record: missing or null reads as absent, and it is left out when
// absent; the array form must still hold a place for it (null when absent).
template <class R, class T>
constexpr auto opt_member(std::string_view name, std::optional<T> R::*ptr) {
  return rec::opt_omit(name, ptr).array_required();
}

// A state file as read for loading.
struct StateText {
  // The content, when the file exists and is UTF-8.
  std::optional<std::string> text;
  // Why not, when the file exists but could not be read at all (not when it is missing).
  std::optional<std::string> unreadable;
};
StateText read_state_text(const std::filesystem::path& path);

// Why a store loaded from an unreadable file must not be saved over it, or success.
IoResult<void> refuse_if_unread(const std::optional<std::string>& unreadable,
                                const std::filesystem::path& path);

// Creates the parent directories (private, 0700) and replaces the file with `text`; a file
// written Private holds secrets and goes through write_secret_file.
IoResult<void> save_state_text(const std::filesystem::path& path, std::string_view text,
                               platform::Access access);

// Decodes state-file text as T; none when it is not one valid record.
template <class T>
std::optional<T> decode_state(std::string_view text) {
  auto r = rec::decode_text<T>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A store from file text: an empty one when the text is not one valid record.
template <class Store>
Store parse_state(std::string_view text) {
  return decode_state<Store>(text).value_or(Store{});
}

// A store from its file: empty when the file is missing, not UTF-8 or not a valid record; a file
// that exists but cannot be read gives an empty store that remembers why (`unreadable`).
template <class Store>
Store load_state(const std::filesystem::path& path) {
  StateText file = read_state_text(path);
  Store store = file.text ? parse_state<Store>(*file.text) : Store{};
  store.unreadable = std::move(file.unreadable);
  return store;
}

// The pretty text of a record, refusing texts that are not UTF-8.
template <class T>
tl::expected<std::string, std::string> encode_state(const T& value) {
  return json::dump_pretty_exact(rec::encode(value));
}

// Saves a store: refused when it was loaded from an unreadable file; the parent directories are
// created (private, 0700) and the file replaced by write_atomic. An encoding failure is an
// error of kind Other carrying the encoder's text.
template <class Store>
IoResult<void> save_state(const Store& store, const std::filesystem::path& path,
                          platform::Access access) {
  if (auto r = refuse_if_unread(store.unreadable, path); !r) return r;
  auto text = encode_state(store);
  if (!text) return io_err(IoErrorKind::Other, std::move(text.error()));
  return save_state_text(path, *text, access);
}

}  // namespace kiv::store
