#pragma once
// Strict reader of small JSON records. A record is declared once as a list of fields; the reader
// accepts the object form (keys matched exactly, after escapes are decoded) and the positional
// array form (values in declaration order). Duplicate fields, missing required fields, a wrong
// kind, nesting deeper than 128, invalid UTF-8, a byte order mark and anything but JSON
// whitespace after the value all fail. Failures carry no detail.
//
// Text values may carry secrets (tokens, the agent's key): the reader decodes them straight into
// the record and wipes what it had read when a parse fails, but a returned Record is the caller's
// to wipe (core::wipe on each text) once it has taken what it needs.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace core::json {

enum class FieldKind : std::uint8_t {
  Text,         // a JSON string
  TextList,     // an array of strings, possibly empty
  OptionalText, // a string, null, or missing (the last two: absent)
  U64,          // an integer without fraction or exponent, 0..18446744073709551615
};

struct Field {
  std::string_view name;
  FieldKind kind;
};

struct RecordOptions {
  // Object form: an unknown key fails instead of being skipped (its value is still checked).
  bool reject_unknown_keys = false;
  // Array form: refuse it altogether.
  bool allow_array_form = true;
};

// One value per declared field, in declaration order. Absent optional fields are monostate.
using FieldValue =
    std::variant<std::monostate, std::string, std::vector<std::string>, std::uint64_t>;
using Record = std::vector<FieldValue>;

std::optional<Record> parse_json_record(std::string_view body, std::span<const Field> fields,
                                        RecordOptions options = {});

} // namespace core::json
