/*
 * Parses one JSON object or array into a record with one slot per declared field.
 * `parse_json_record` runs a `Reader` whose methods share the cursor `pos_`: they move it past
 * what they accept and report failure as false, which travels up to `read`. Declared fields are
 * decoded into `record_`; the values of unknown keys go through the same string and number grammar
 * but are dropped. When a parse fails, the texts already in the record are wiped before the reader
 * goes away.
 */
#include "core/json_record.h"

#include "core/secret.h"

namespace core::json {

namespace {

// Bounds the recursion of `skip_value`, so deeply nested input cannot exhaust the stack. The
// record itself is level 1, so an unknown key's container opens level 2.
constexpr int kMaxDepth = 128;

// A strict recursive-descent reader over the body. It never copies input into scratch buffers:
// texts are decoded straight into the record, skipped values are only checked.
class Reader {
public:
  Reader(std::string_view in, std::span<const Field> fields, RecordOptions opt)
      : in_(in), fields_(fields), opt_(opt), seen_(fields.size(), false) {
    // Every slot exists from the start as monostate, so a field that is never set reads as absent
    // and `record_[i]` is in range for each field index.
    record_.resize(fields.size());
  }

  // Good for one call per reader: the cursor is not reset, and success moves the record out.
  std::optional<Record> read() {
    if (in_.starts_with("\xEF\xBB\xBF"))
      return fail(); // a byte order mark is not whitespace
    skip_ws();
    // Stays false for any other first byte and for an empty body, where `peek` gives -1.
    bool ok = false;
    if (peek() == '{') {
      ok = read_object_record();
    } else if (peek() == '[' && opt_.allow_array_form) {
      ok = read_array_record();
    }
    if (!ok)
      return fail();
    skip_ws();
    if (pos_ != in_.size())
      return fail();
    // The move matters: `record_` is a member, so a plain return would copy the texts and leave
    // the originals to be freed unwiped.
    return std::move(record_);
  }

private:
  std::optional<Record> fail() {
    for (auto& v : record_) {
      if (auto* s = std::get_if<std::string>(&v))
        wipe(*s);
      if (auto* l = std::get_if<std::vector<std::string>>(&v)) {
        for (auto& s : *l)
          wipe(s);
      }
    }
    return std::nullopt;
  }

  // The end of input is -1, which equals no byte. Without the cast to unsigned, a byte 0xFF could
  // be taken for the end where char is signed.
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  bool eat(char c) {
    // A mismatch leaves the cursor alone, so callers can try one character after another.
    if (peek() != static_cast<unsigned char>(c))
      return false;
    ++pos_;
    return true;
  }
  void skip_ws() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
        break;
      ++pos_;
    }
  }
  bool literal(std::string_view word) {
    // Near the end `substr` returns a shorter piece, which compares unequal. What follows the word
    // is not examined: `nullx` passes here and fails in the caller, which wants a comma or a
    // closing bracket.
    if (in_.substr(pos_, word.size()) != word)
      return false;
    pos_ += word.size();
    return true;
  }

  // --- the record itself (depth 1) -------------------------------------------------------

  bool read_object_record() {
    ++pos_; // '{'
    skip_ws();
    if (!eat('}')) {
      for (;;) {
        skip_ws();
        std::string key;
        if (!read_string(&key))
          return false;
        skip_ws();
        if (!eat(':'))
          return false;
        skip_ws();
        const std::size_t i = field_index(key);
        if (i < fields_.size()) {
          // Tested before the value is read, because `read_field` would replace the slot and free
          // the first text unwiped. Repeated unknown keys are not noticed.
          if (seen_[i])
            return false; // duplicate
          seen_[i] = true;
          if (!read_field(i))
            return false;
        } else {
          if (opt_.reject_unknown_keys)
            return false;
          if (!skip_value(2))
            return false;
        }
        skip_ws();
        if (eat(','))
          continue;
        if (eat('}'))
          break;
        return false;
      }
    }
    // Only optional texts may be missing. A text list must be present even when it is empty, and
    // `{}` passes only if no field is required.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen_[i] && fields_[i].kind != FieldKind::OptionalText)
        return false;
    }
    return true;
  }

  bool read_array_record() {
    ++pos_; // '['
    skip_ws();
    std::size_t n = 0;
    if (!eat(']')) {
      for (;;) {
        skip_ws();
        // Comes before the indexing below, which would otherwise run past the last slot.
        if (n >= fields_.size())
          return false; // more elements than fields
        seen_[n] = true;
        if (!read_field(n))
          return false;
        ++n;
        skip_ws();
        if (eat(','))
          continue;
        if (eat(']'))
          break;
        return false;
      }
    }
    // Position is the only link to a field, so optional ones cannot be left out: with three fields
    // `["a","b"]` fails, while `["a","b",null]` passes if the third is optional.
    return n == fields_.size();
  }

  std::size_t field_index(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == key)
        return i;
    }
    return fields_.size();
  }

  bool read_field(std::size_t i) {
    switch (fields_[i].kind) {
    case FieldKind::Text:
      return read_string(&record_[i].emplace<std::string>());
    case FieldKind::OptionalText:
      if (literal("null"))
        return true; // stays absent
      return read_string(&record_[i].emplace<std::string>());
    case FieldKind::U64:
      return read_u64(record_[i]);
    case FieldKind::TextList: {
      // The list lives in the record while it fills, so `fail` finds the elements read before an
      // error.
      auto& list = record_[i].emplace<std::vector<std::string>>();
      if (!eat('['))
        return false;
      skip_ws();
      if (eat(']'))
        return true;
      for (;;) {
        skip_ws();
        if (!read_string(&list.emplace_back()))
          return false;
        skip_ws();
        if (eat(','))
          continue;
        return eat(']');
      }
    }
    }
    return false;
  }

  bool read_u64(FieldValue& out) {
    const std::size_t start = pos_;
    // Checks the JSON form first. Of `007` it takes just the first 0, and the caller then fails on
    // the next one.
    if (!skip_number())
      return false;
    const std::string_view text = in_.substr(start, pos_ - start);
    std::uint64_t v = 0;
    for (const char c : text) {
      if (c < '0' || c > '9')
        return false; // a sign, a fraction or an exponent
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so `v` cannot wrap. With v = 1844674407370955161, a digit 5
      // gives a limit equal to v and passes; a digit 6 lowers the limit by one and fails.
      if (v > (UINT64_MAX - d) / 10)
        return false; // beyond 18446744073709551615
      v = v * 10 + d;
    }
    out = v;
    return true;
  }

  // --- any value, checked and dropped ----------------------------------------------------

  // `depth` is the nesting level the value would open if it is a container.
  bool skip_value(int depth) {
    switch (peek()) {
    case '"':
      return read_string(nullptr);
    case '{': {
      // Only containers are limited: one at level 128 is accepted and may hold scalars, but a
      // container inside it fails.
      if (depth > kMaxDepth)
        return false;
      ++pos_;
      skip_ws();
      if (eat('}'))
        return true;
      for (;;) {
        skip_ws();
        if (!read_string(nullptr))
          return false;
        skip_ws();
        if (!eat(':'))
          return false;
        skip_ws();
        if (!skip_value(depth + 1))
          return false;
        skip_ws();
        if (eat(','))
          continue;
        return eat('}');
      }
    }
    case '[': {
      if (depth > kMaxDepth)
        return false;
      ++pos_;
      skip_ws();
      if (eat(']'))
        return true;
      for (;;) {
        skip_ws();
        if (!skip_value(depth + 1))
          return false;
        skip_ws();
        if (eat(','))
          continue;
        return eat(']');
      }
    }
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      // Also reached at the end of input, where no digit is found and the value fails.
      return skip_number();
    }
  }

  // -? (0 | [1-9][0-9]*) (\.[0-9]+)? ([eE][+-]?[0-9]+)?
  bool skip_number() {
    auto digit = [this] { return peek() >= '0' && peek() <= '9'; };
    eat('-');
    if (eat('0')) {
    } else if (digit()) {
      while (digit())
        ++pos_;
    } else {
      return false;
    }
    if (eat('.')) {
      if (!digit())
        return false;
      while (digit())
        ++pos_;
    }
    if (eat('e') || eat('E')) {
      // At most one sign is taken, so `1e+-5` fails at the digit test.
      if (!eat('+'))
        eat('-');
      if (!digit())
        return false;
      while (digit())
        ++pos_;
    }
    return true;
  }

  // --- strings ---------------------------------------------------------------------------

  static void put_utf8(std::string* out, std::uint32_t cp) {
    if (out == nullptr)
      return;
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // U+20AC becomes E2 82 AC: the top 4 bits, then 6, then 6.
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool hex4(std::uint32_t& v) {
    // One check up front covers the four unchecked reads below.
    if (pos_ + 4 > in_.size())
      return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  bool escape(std::string* out) {
    if (pos_ >= in_.size())
      return false;
    const char c = in_[pos_++];
    char plain = 0;
    switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      std::uint32_t cp = 0;
      if (!hex4(cp))
        return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF)
        return false; // a lone low surrogate
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t lo = 0;
        if (!literal("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF)
          return false;
        // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      put_utf8(out, cp);
      return true;
    }
    default:
      return false;
    }
    if (out != nullptr)
      out->push_back(plain);
    return true;
  }

  // One UTF-8 sequence starting at pos_ (its first byte is >= 0x80): well-formed, shortest
  // form, no surrogates, at most U+10FFFF.
  bool utf8_sequence(std::string* out) {
    const auto b = [this](std::size_t k) { return static_cast<unsigned char>(in_[pos_ + k]); };
    const unsigned char b0 = b(0);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms. The narrowed
    // second-byte ranges exclude overlong forms after E0 and F0, surrogates after ED, and values
    // above U+10FFFF after F4.
    if (b0 >= 0xC2 && b0 <= 0xDF)
      len = 2;
    else if (b0 == 0xE0)
      len = 3, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC)
      len = 3;
    else if (b0 == 0xED)
      len = 3, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF)
      len = 3;
    else if (b0 == 0xF0)
      len = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3)
      len = 4;
    else if (b0 == 0xF4)
      len = 4, hi = 0x8F;
    else
      return false;
    // `b` does no bounds check, so this must precede any look beyond the first byte.
    if (pos_ + len > in_.size())
      return false;
    if (b(1) < lo || b(1) > hi)
      return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (b(k) < 0x80 || b(k) > 0xBF)
        return false;
    }
    if (out != nullptr)
      out->append(in_.substr(pos_, len));
    pos_ += len;
    return true;
  }

  // Reads a JSON string; decodes it into `out` unless that is null (a skipped value).
  bool read_string(std::string* out) {
    if (out != nullptr) {
      // Size the text once from a checking pass, so a growing buffer never leaves an unwiped
      // copy of a secret behind in freed memory.
      const std::size_t start = pos_;
      if (!read_string(nullptr))
        return false;
      out->reserve(pos_ - start);
      pos_ = start;
    }
    if (!eat('"'))
      return false;
    for (;;) {
      if (pos_ >= in_.size())
        return false;
      const unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        // Steps over the backslash so that `escape` consumes the next character; an escaped quote
        // therefore does not end the string.
        ++pos_;
        if (!escape(out))
          return false;
      } else if (c < 0x20) {
        return false; // control characters must be escaped
      } else if (c < 0x80) {
        if (out != nullptr)
          out->push_back(static_cast<char>(c));
        ++pos_;
      } else if (!utf8_sequence(out)) {
        return false;
      }
    }
  }

  std::string_view in_;
  // Never exceeds `in_.size()`, which `substr` relies on: it throws for a start beyond the end.
  std::size_t pos_ = 0;
  std::span<const Field> fields_;
  RecordOptions opt_;
  // Kept apart from the record because an explicit null leaves its slot as monostate, just like a
  // missing field, yet must still count for the duplicate test.
  std::vector<bool> seen_;
  Record record_;
};

} // namespace

std::optional<Record> parse_json_record(std::string_view body, std::span<const Field> fields,
                                        RecordOptions options) {
  // The reader only views `body` and `fields`, and both need to last just for this call: the
  // returned record owns its texts.
  return Reader(body, fields, options).read();
}

} // namespace core::json
