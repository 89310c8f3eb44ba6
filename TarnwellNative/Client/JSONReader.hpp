// Reads the backend's answers quickly. The backend's JSON is plain: objects,
// arrays, short strings, small integers, true, false and null. Such text is
// read here in one pass; anything less common (a number with a fraction or
// an exponent, an escaped surrogate, deep nesting) or anything that is not
// JSON at all is handed to nlohmann's parser, so that every answer reads
// exactly as that parser reads it: the same value, or the same verdict that
// it is not JSON.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwell::json_reader {

// nlohmann::json::parse(text, nullptr, false), with none for a text that is
// not JSON.
std::optional<nlohmann::json> parse(std::string_view text);

// The top level of a JSON text.
enum class TopLevel { notJSON, object, array, other };

// nlohmann::json::accept(text), and what the text holds at its top level.
TopLevel topLevel(std::string_view text);

// The document with only the members `keys` and "message" of a top-level
// object, each object or array among them empty; a top-level array empty;
// a top-level scalar as it is; none when the text is not JSON. Members that
// occur twice keep the last value.
std::optional<nlohmann::json> parseMembers(std::string_view text, std::initializer_list<std::string_view> keys);

// A member of a flat object: a string without escapes, an integer of at
// most 18 digits, true, false or null.
struct FlatValue {
    enum class Kind { string, integer, boolean, null } kind = Kind::null;
    std::string_view text; // a string's characters
    std::int64_t integer = 0;
    bool boolean = false;
};
using FlatObject = std::vector<std::pair<std::string_view, FlatValue>>;

// A JSON text that is an array of flat objects (keys without escapes), as
// the backend gives rows: each object's members in order, viewing `text`.
// None for anything else, JSON or not: such a text is for parse().
std::optional<std::vector<FlatObject>> flatObjects(std::string_view text);

} // namespace tarnwell::json_reader
