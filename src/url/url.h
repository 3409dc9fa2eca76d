#pragma once
// WHATWG URLs: parsing against an optional base, the serialized form and its components,
// the origin, the pathname and search setters, host parsing with IDNA, percent-decoding and
// application/x-www-form-urlencoded.
//
// A `Url` keeps its whole serialization in one string and the component boundaries as offsets
// into it, so reading a component is a view and parsing costs one buffer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

enum class SchemeType : std::uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };

class Url {
public:
  // The serialized URL.
  std::string_view href() const { return href_; }

  // Components as the URL API names them.
  std::string_view protocol() const; // scheme followed by ":"
  std::string_view username() const;
  std::string_view password() const; // "" when there is none
  std::string_view host() const;     // hostname, then ":" and the port when one is kept
  std::string_view hostname() const; // "" when the host is absent
  std::string_view port() const;     // "" when none is kept (a default port is never kept)
  std::string_view pathname() const;
  std::string_view search() const; // "" when the query is absent or empty, else "?" + query
  std::string_view hash() const;   // "" when the fragment is absent or empty, else "#" + it

  // The underlying record.
  std::string_view scheme() const; // without ":"
  SchemeType scheme_type() const { return type_; }
  bool is_special() const { return type_ != SchemeType::NotSpecial; }
  bool has_credentials() const;
  bool has_password() const;                  // a non-empty password is present
  bool has_host() const { return has_host_; } // the host is not null (it may be empty)
  bool has_opaque_path() const { return opaque_path_; }
  std::optional<std::uint16_t> port_number() const { return port_; }
  // The scheme's default port (http 80, https 443, ...), none for other schemes.
  std::optional<std::uint16_t> default_port() const;
  std::optional<std::string_view> query() const;    // without "?"; nullopt when absent
  std::optional<std::string_view> fragment() const; // without "#"; nullopt when absent

  // ASCII serialization of the origin: "scheme://host[:port]", or "null" when it is opaque.
  std::string origin() const;

  // The URL API's setters. A URL with an opaque path ignores `set_pathname`.
  void set_pathname(std::string_view value);
  void set_search(std::string_view value); // "" removes the query
  // Sets the query directly (encoding what needs it); nullopt removes it, "" keeps an empty one.
  void set_query(std::optional<std::string_view> value);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
  friend class Parser;
  void replace_range(std::uint32_t from, std::uint32_t to, std::string_view text);

  std::string href_;
  // Offsets into href_. scheme ends at scheme_end_ (the ":"); the user name lies in
  // [user_start_, user_end_); a password, when present, in (user_end_, host_start_ - 1);
  // the hostname in [host_start_, host_end_); the path starts at path_start_; the query
  // ("?" included) at query_start_ and the fragment ("#" included) at fragment_start_,
  // each npos when absent.
  std::uint32_t scheme_end_ = 0;
  std::uint32_t user_start_ = 0;
  std::uint32_t user_end_ = 0;
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_start_ = 0;
  std::uint32_t query_start_ = npos;
  std::uint32_t fragment_start_ = npos;
  std::optional<std::uint16_t> port_;
  SchemeType type_ = SchemeType::NotSpecial;
  bool has_host_ = false;
  bool opaque_path_ = false;

  static constexpr std::uint32_t npos = 0xFFFFFFFFu;
};

// Parses `input` against `base` (none: `input` must be absolute). nullopt: not a valid URL.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// Host parsing on its own, giving the serialized host: a domain (lower case, IDNA applied),
// an IPv4 address in dotted decimal, "[...]" with the compressed IPv6 form, or for
// `is_opaque` (hosts of non-special schemes) the percent-encoded opaque host.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque = false);

// Decodes every "%XX" (hex digits, either case) into its byte; anything else is kept as is.
std::string percent_decode(std::string_view text);
// The same decoding appended to `out`, with every "+" read as a space when `plus_as_space`.
// It never writes more bytes than `text` has, so a caller that reserved that much first gets no
// reallocation (and no copy of a secret left behind in a freed buffer).
void append_percent_decoded(std::string& out, std::string_view text, bool plus_as_space = false);

// application/x-www-form-urlencoded.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
// Appends `bytes` in the byte serializer's form: ASCII alphanumerics and "*-._" as they are,
// space as "+", every other byte as "%XX" (upper case).
void form_urlencode_append(std::string& out, std::string_view bytes);
// "name=value" pairs joined by "&".
std::string form_urlencode(const FormPairs& pairs);
// Splits on "&", skips empty pieces, splits each at its first "=" (none: empty value),
// reads "+" as a space and percent-decodes both halves.
FormPairs form_urldecode(std::string_view text);

} // namespace url
