/*
 * Feeds JSON texts to parse_json_record and checks which it takes and what it makes of them. A
 * table of bodies, each tied to a record description and options through Shape, runs as a
 * parameterized suite that looks only at acceptance. Two plain tests then look into accepted
 * records: decoded escapes, the largest 64-bit number, lists, and optional fields that are absent.
 * Fields are described once in order, and that order serves both as the positions of the array
 * form and as the indexes into the parsed record.
 */
#include "core/json_record.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace core::json {
namespace {

// A record with one field of each scalar kind.
constexpr std::array<Field, 3> kRecord{{
    {"id", FieldKind::Text},
    {"note", FieldKind::OptionalText},
    {"n", FieldKind::U64},
}};
// A list field has a record of its own, so the list rows need no id or number and can fail only
// over the list or its syntax.
constexpr std::array<Field, 1> kListRecord{{{"l", FieldKind::TextList}}};
// The identify challenge's shape: one text, nothing else allowed.
constexpr std::array<Field, 1> kStrictRecord{{{"challenge", FieldKind::Text}}};

// Picks the record description and the options together. The same body can therefore give
// different results: ["x",null,5] is accepted under Record and refused under NoArray.
enum class Shape { Record, List, Strict, NoArray };

// One row of the table. The body is a std::string rather than a C string because it may hold a
// NUL: the "trailing NUL" row is built with an explicit length of 17, sixteen characters of JSON
// plus the NUL, which a plain literal would lose.
struct Case {
  const char* what;
  std::string body;
  Shape shape;
  bool ok;
};

// Runs the row's body through the parser with the description its shape stands for. Strict and
// NoArray each change one option and leave the other at its default, which is why a one-element
// array still passes under Strict.
std::optional<Record> parse(const Case& c) {
  switch (c.shape) {
  case Shape::Record:
    return parse_json_record(c.body, kRecord);
  case Shape::List:
    return parse_json_record(c.body, kListRecord);
  case Shape::Strict:
    return parse_json_record(c.body, kStrictRecord, {.reject_unknown_keys = true});
  case Shape::NoArray:
    return parse_json_record(c.body, kRecord, {.allow_array_form = false});
  }
  // Reached only when the shape matches no case above. A new Shape needs its own case: without one
  // its rows would end here as rejected, and those that expect a rejection would pass without
  // parsing anything.
  return std::nullopt;
}

// Gives n arrays inside one another, so 3 yields [[[]]]. Put as a value into the record object,
// which is itself one level, n = 127 reaches depth 128 and n = 128 reaches 129, the two sides of
// the limit.
std::string nested_arrays(int n) {
  return std::string(n, '[') + std::string(n, ']');
}

// The test sees that a parse failed but not why, so a row expecting a rejection is best kept one
// change away from an accepted one, as "u64 max" and "u64 max + 1" are. Skipped values are still
// checked: an unknown key may hold any well-formed value, yet a bad literal or invalid UTF-8
// inside it rejects the whole record. In "duplicate optional, null first" the first null counts as
// the field's one appearance, although it leaves no value behind.
const Case kCases[] = {
    {"plain object", R"({"id":"x","n":1})", Shape::Record, true},
    {"blanks between tokens", " {\n \"id\" :\t\"x\" ,\r\n \"n\" : 1 } ", Shape::Record, true},
    {"trailing whitespace", "{\"id\":\"x\",\"n\":1} \t\r\n", Shape::Record, true},
    {"second record", R"({"id":"x","n":1}{"id":"x","n":1})", Shape::Record, false},
    {"stray letter", R"({"id":"x","n":1}x)", Shape::Record, false},
    {"trailing comma", R"({"id":"x","n":1},)", Shape::Record, false},
    {"trailing form feed", "{\"id\":\"x\",\"n\":1}\f", Shape::Record, false},
    {"trailing NUL", std::string("{\"id\":\"x\",\"n\":1}\0", 17), Shape::Record, false},
    {"comma before brace", R"({"id":"x","n":1,})", Shape::Record, false},
    {"unclosed", R"({"id":"x","n":1)", Shape::Record, false},
    {"empty body", "", Shape::Record, false},
    {"whitespace only", " \n\t\r", Shape::Record, false},
    {"byte order mark", "\xEF\xBB\xBF{\"id\":\"x\",\"n\":1}", Shape::Record, false},
    {"not an object", R"("x")", Shape::Record, false},
    {"null record", "null", Shape::Record, false},
    {"duplicate field", R"({"id":"x","id":"x","n":1})", Shape::Record, false},
    {"duplicate optional, null first", R"({"id":"x","note":null,"note":"y","n":1})", Shape::Record,
     false},
    {"missing required", R"({"n":1})", Shape::Record, false},
    {"missing optional", R"({"id":"x","n":1})", Shape::Record, true},
    {"null optional", R"({"id":"x","note":null,"n":1})", Shape::Record, true},
    {"null for required text", R"({"id":null,"n":1})", Shape::Record, false},
    {"number for text", R"({"id":5,"n":1})", Shape::Record, false},
    {"key differs in case only", R"({"ID":"x","n":1})", Shape::Record, false},
    {"unknown key, nested object value", R"({"x":{"y":[1,{"z":null}],"w":"v"},"id":"x","n":1})",
     Shape::Record, true},
    {"unknown key, every kind of value",
     R"({"a":true,"b":false,"c":null,"d":-1.5e-3,"e":[],"f":{},"id":"x","n":1})", Shape::Record,
     true},
    {"unknown key, broken value", R"({"x":{"y":},"id":"x","n":1})", Shape::Record, false},
    {"unknown key, bad literal", R"({"x":nul,"id":"x","n":1})", Shape::Record, false},
    {"u64 zero", R"({"id":"x","n":0})", Shape::Record, true},
    {"u64 max", R"({"id":"x","n":18446744073709551615})", Shape::Record, true},
    {"u64 max + 1", R"({"id":"x","n":18446744073709551616})", Shape::Record, false},
    {"u64 far too big", R"({"id":"x","n":99999999999999999999})", Shape::Record, false},
    {"u64 negative", R"({"id":"x","n":-1})", Shape::Record, false},
    {"u64 minus zero", R"({"id":"x","n":-0})", Shape::Record, false},
    {"u64 fraction", R"({"id":"x","n":1.0})", Shape::Record, false},
    {"u64 exponent", R"({"id":"x","n":1e3})", Shape::Record, false},
    {"u64 as string", R"({"id":"x","n":"1"})", Shape::Record, false},
    {"u64 leading zero", R"({"id":"x","n":01})", Shape::Record, false},
    {"u64 as bool", R"({"id":"x","n":true})", Shape::Record, false},
    // The record object is level 1.
    {"depth 128", R"({"id":"x","n":1,"deep":)" + nested_arrays(127) + "}", Shape::Record, true},
    {"depth 129", R"({"id":"x","n":1,"deep":)" + nested_arrays(128) + "}", Shape::Record, false},
    {"utf-8 text", "{\"id\":\"\xE2\x82\xAC \xF0\x9F\x98\x80\",\"n\":1}", Shape::Record, true},
    {"invalid utf-8 byte", "{\"id\":\"\xFF\",\"n\":1}", Shape::Record, false},
    {"overlong utf-8", "{\"id\":\"\xC0\xAF\",\"n\":1}", Shape::Record, false},
    {"utf-8 surrogate", "{\"id\":\"\xED\xA0\x80\",\"n\":1}", Shape::Record, false},
    {"truncated utf-8", "{\"id\":\"\xE2\x82\",\"n\":1}", Shape::Record, false},
    {"beyond U+10FFFF", "{\"id\":\"\xF4\x90\x80\x80\",\"n\":1}", Shape::Record, false},
    {"invalid utf-8 in a skipped value", "{\"x\":\"\xFF\",\"id\":\"x\",\"n\":1}", Shape::Record,
     false},
    {"raw control character", "{\"id\":\"a\nb\",\"n\":1}", Shape::Record, false},
    {"lone high surrogate escape", R"({"id":"\ud800","n":1})", Shape::Record, false},
    {"lone low surrogate escape", R"({"id":"\udc00x","n":1})", Shape::Record, false},
    {"unknown escape", R"({"id":"\x41","n":1})", Shape::Record, false},
    {"array form", R"(["x",null,5])", Shape::Record, true},
    {"array form too short", R"(["x",null])", Shape::Record, false},
    {"array form too long", R"(["x",null,5,1])", Shape::Record, false},
    {"array form refused", R"(["x",null,5])", Shape::NoArray, false},
    {"object with array form refused", R"({"id":"x","n":1})", Shape::NoArray, true},
    {"empty list", R"({"l":[]})", Shape::List, true},
    {"list of texts", R"({"l":["a","b"]})", Shape::List, true},
    {"list with a number", R"({"l":["a",1]})", Shape::List, false},
    {"list as text", R"({"l":"a"})", Shape::List, false},
    {"list with trailing comma", R"({"l":["a",]})", Shape::List, false},
    {"strict: the one member", R"( {"challenge":"ab"} )", Shape::Strict, true},
    {"strict: second member", R"({"challenge":"ab","x":1})", Shape::Strict, false},
    {"strict: empty object", "{}", Shape::Strict, false},
    {"strict: one-element array", R"(["ab"])", Shape::Strict, true},
    {"strict: empty array", "[]", Shape::Strict, false},
    {"strict: two-element array", R"(["ab","cd"])", Shape::Strict, false},
    {"strict: array holding a number", "[1]", Shape::Strict, false},
};

// Adds nothing to the fixture; it exists so that each table row becomes a test of its own, and one
// failing row does not hide the others.
class JsonRecordCase : public ::testing::TestWithParam<Case> {};

TEST_P(JsonRecordCase, AcceptsOrRejects) {
  const Case& c = GetParam();
  // Compares acceptance only, so a row that is accepted with wrong values still passes here.
  // Decoded values belong in the tests below.
  EXPECT_EQ(parse(c).has_value(), c.ok) << c.what << ": " << c.body;
}

INSTANTIATE_TEST_SUITE_P(Table, JsonRecordCase, ::testing::ValuesIn(kCases));

// The body names its fields as n, note, id, while the results are read as 0 for id, 1 for note and
// 2 for n: indexes follow the record description, not the text.
TEST(JsonRecord, DecodesValues) {
  auto r = parse_json_record(
      R"({"n":18446744073709551615,"note":"caf\u00e9 \ud83d\ude00 \"\\\/\b\f\n\r\t","id":"A"})",
      kRecord);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<std::string>((*r)[0]), "A");
  EXPECT_EQ(std::get<std::string>((*r)[1]), "caf\xC3\xA9 \xF0\x9F\x98\x80 \"\\/\b\f\n\r\t");
  // The largest 64-bit value shows that the number is not read through a double, which has 53 bits
  // of precision and would round it to 2^64.
  EXPECT_EQ(std::get<std::uint64_t>((*r)[2]), 18446744073709551615ULL);

  // The array form goes by position, so the second element is the list field and is itself an
  // array.
  auto list =
      parse_json_record(R"(["b",["x","y"]])",
                        std::array<Field, 2>{{{"a", FieldKind::Text}, {"l", FieldKind::TextList}}});
  ASSERT_TRUE(list);
  EXPECT_EQ(std::get<std::vector<std::string>>((*list)[1]), (std::vector<std::string>{"x", "y"}));
}

// Null by name, left out, and null by position must look the same to a caller: the slot exists and
// holds std::monostate. Only the object form can leave the field out, since a shorter array is
// rejected in the table above.
TEST(JsonRecord, NullAndMissingOptionalAreBothAbsent) {
  for (const char* body :
       {R"({"id":"x","note":null,"n":1})", R"({"id":"x","n":1})", R"(["x",null,1])"}) {
    auto r = parse_json_record(body, kRecord);
    ASSERT_TRUE(r) << body;
    EXPECT_TRUE(std::holds_alternative<std::monostate>((*r)[1])) << body;
  }
}

} // namespace
} // namespace core::json
