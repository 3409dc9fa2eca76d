// The URL parser. It runs the parsing states over the input once and writes the serialized
// URL straight into the result's single buffer, recording where each component starts;
// components taken from the base are copied as whole slices of the base's buffer.
#include "url/url.h"

#include "url/detail.h"

#include <charconv>
#include <cstring>

namespace url {

using namespace detail;

namespace {

// Bytes come out of at() as 0 to 255, so no input byte can be mistaken for this end mark.
constexpr int kEof = -1;

// Compares exact bytes, so the caller must lower the case first, as after_scheme() does: "HTTP"
// would come back as NotSpecial.
SchemeType scheme_type_of(std::string_view s) {
  switch (s.size()) {
  case 2:
    if (s == "ws")
      return SchemeType::Ws;
    break;
  case 3:
    if (s == "wss")
      return SchemeType::Wss;
    if (s == "ftp")
      return SchemeType::Ftp;
    break;
  case 4:
    if (s == "http")
      return SchemeType::Http;
    if (s == "file")
      return SchemeType::File;
    break;
  case 5:
    if (s == "https")
      return SchemeType::Https;
    break;
  default:
    break;
  }
  return SchemeType::NotSpecial;
}

// host_and_port() compares this optional directly with the parsed port; an empty one differs from
// every number, so schemes without a default keep whatever port they were given.
std::optional<std::uint16_t> default_port_of(SchemeType t) {
  switch (t) {
  case SchemeType::Http:
  case SchemeType::Ws:
    return 80;
  case SchemeType::Https:
  case SchemeType::Wss:
    return 443;
  case SchemeType::Ftp:
    return 21;
  default:
    return std::nullopt;
  }
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The pair counts only at the end of the input or before a separator: "C|/x" and "C:?q" match,
// "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
    return false;
  if (s.size() == 2)
    return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// A path (serialized, each segment after a "/") whose first segment is "X:" for a letter X.
bool first_segment_is_normalized_drive(std::string_view path) {
  return path.size() >= 3 && path[0] == '/' && is_ascii_alpha(path[1]) && path[2] == ':' &&
         (path.size() == 3 || path[3] == '/');
}

bool is_encoded_dot(std::string_view s) {
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E');
}

bool is_single_dot(std::string_view s) {
  return s == "." || is_encoded_dot(s);
}

// Accepts "..", ".%2e", "%2e." and "%2e%2e", which are 2, 4 or 6 bytes long, with the "e" in
// either case.
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
  case 2:
    return s == "..";
  case 4:
    return (s[0] == '.' && is_encoded_dot(s.substr(1))) ||
           (s[3] == '.' && is_encoded_dot(s.substr(0, 3)));
  case 6:
    return is_encoded_dot(s.substr(0, 3)) && is_encoded_dot(s.substr(3));
  default:
    return false;
  }
}

bool is_tab_or_newline(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

// Input with every tab and newline taken out; `storage` holds the copy when one is needed.
std::string_view without_tabs_and_newlines(std::string_view in, std::string& storage) {
  // memchr runs wide; most inputs hold none of the three. An empty view may point nowhere,
  // and memchr must never see a null pointer, so it is let through untouched.
  if (in.empty())
    return in;
  if (std::memchr(in.data(), '\t', in.size()) == nullptr &&
      std::memchr(in.data(), '\n', in.size()) == nullptr &&
      std::memchr(in.data(), '\r', in.size()) == nullptr) {
    return in;
  }
  storage.reserve(in.size());
  for (char c : in) {
    if (!is_tab_or_newline(c))
      storage.push_back(c);
  }
  // The view points into `storage`, so the caller must keep that string alive and unchanged while
  // it uses the result.
  return storage;
}

} // namespace

// Each state reads from p_, appends to out_, records offsets in u_ and ends by calling the next
// state, so a false from any depth comes back to parse() and fails the whole URL. The input, the
// base and the Url are borrowed and must outlive the parser. parse() needs an empty href_ to
// append to; set_pathname() needs everything before the path already in place.
class Parser {
public:
  Parser(std::string_view input, const Url* base, Url& url)
      : s_(input), base_(base), u_(url), out_(url.href_) {}

  // The whole parse of an input (against the base when there is one).
  bool parse();
  // The pathname setter: the path states over the input, appended to the URL's buffer.
  void set_pathname();
  // Last touch on the serialization once every component is written.
  void finish();

private:
  std::string_view s_;
  // Index of the next unread byte. It never passes s_.size(), because states step over a byte only
  // once they know it is there; s_.substr(p_) would throw beyond that.
  std::size_t p_ = 0;
  // Null when there is no base. copy_base() dereferences it without a test, so states check it
  // first or can be reached only with a base.
  const Url* base_;
  Url& u_;
  std::string& out_;

  // Cumulative: each value also copies what the earlier ones name.
  enum class Upto { Scheme, Authority, Path, Query };

  int at(std::size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : kEof; }
  bool special() const { return u_.type_ != SchemeType::NotSpecial; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(out_.size()); }

  void copy_base(Upto upto);
  void set_null_host();
  void write_empty_host();
  void shorten_path();

  bool after_scheme(std::size_t colon);
  bool no_scheme();
  bool relative();
  bool relative_slash();
  bool special_authority_ignore_slashes();
  bool authority();
  bool host_and_port(std::size_t end);
  bool file();
  bool file_slash();
  bool file_host();
  bool path_start();
  bool path(bool state_override = false);
  bool opaque_path();
  bool query(bool state_override = false);
  bool fragment();
};

// Rebuilds out_ from the start of the base, discarding what was written before, so a state can
// call it again with a wider range, as relative() does. The user and host offsets carry over
// unchanged because the copied prefix keeps its positions.
void Parser::copy_base(Upto upto) {
  const Url& b = *base_;
  out_.assign(b.href_, 0, b.scheme_end_ + 1);
  u_.scheme_end_ = b.scheme_end_;
  u_.type_ = b.type_;
  if (upto == Upto::Scheme)
    return;
  if (b.has_host_) {
    out_.append(b.href_, b.scheme_end_ + 1, b.path_start_ - b.scheme_end_ - 1);
    u_.user_start_ = b.user_start_;
    u_.user_end_ = b.user_end_;
    u_.host_start_ = b.host_start_;
    u_.host_end_ = b.host_end_;
    u_.port_ = b.port_;
    u_.has_host_ = true;
  } else {
    set_null_host();
  }
  // Measured, not taken from the base: a base without a host may hold "/." in front of its path,
  // which is not copied here. finish() adds it again if the new path needs it.
  u_.path_start_ = size();
  if (upto == Upto::Authority)
    return;
  std::uint32_t path_end = b.query_start_ != Url::npos ? b.query_start_
                           : b.fragment_start_ != Url::npos
                               ? b.fragment_start_
                               : static_cast<std::uint32_t>(b.href_.size());
  out_.append(b.href_, b.path_start_, path_end - b.path_start_);
  u_.opaque_path_ = b.opaque_path_;
  if (upto == Upto::Path || b.query_start_ == Url::npos)
    return;
  std::uint32_t query_end = b.fragment_start_ != Url::npos
                                ? b.fragment_start_
                                : static_cast<std::uint32_t>(b.href_.size());
  u_.query_start_ = size();
  out_.append(b.href_, b.query_start_, query_end - b.query_start_);
}

// The four offsets collapse onto the current end of the buffer, so username() and hostname() read
// as empty views at a valid position.
void Parser::set_null_host() {
  u_.has_host_ = false;
  u_.port_.reset();
  u_.user_start_ = u_.user_end_ = u_.host_start_ = u_.host_end_ = size();
}

// An empty host is not a null one: the "//" is written and has_host_ is set. After "file:" the
// four offsets all become 7.
void Parser::write_empty_host() {
  out_.append("//");
  u_.has_host_ = true;
  u_.user_start_ = u_.user_end_ = u_.host_start_ = u_.host_end_ = size();
}

// Removes the last segment with its slash: "/a/b" becomes "/a", and "/a" becomes empty. The path
// must be the last thing in out_, and when not empty it must hold a "/", or rfind() would return
// npos.
void Parser::shorten_path() {
  std::string_view p(out_.data() + u_.path_start_, out_.size() - u_.path_start_);
  if (p.empty())
    return;
  // A file URL keeps its drive letter when it is the only segment.
  if (u_.type_ == SchemeType::File && p.size() == 3 && first_segment_is_normalized_drive(p))
    return;
  out_.resize(u_.path_start_ + p.rfind('/'));
}

bool Parser::parse() {
  std::size_t b = 0;
  std::size_t e = s_.size();
  // The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
  // trimmed as if they were spaces.
  while (b < e && static_cast<unsigned char>(s_[b]) <= 0x20)
    ++b;
  while (e > b && static_cast<unsigned char>(s_[e - 1]) <= 0x20)
    --e;
  s_ = s_.substr(b, e - b);
  // Lives until parse() returns, since s_ may point into it while the states run.
  std::string storage;
  s_ = without_tabs_and_newlines(s_, storage);
  // Offsets are 32-bit: refuse what could not fit even when every byte is escaped.
  if (s_.size() >= Url::npos / 4 || (base_ != nullptr && base_->href_.size() >= Url::npos / 4)) {
    return false;
  }
  out_.reserve(s_.size() + (base_ != nullptr ? base_->href_.size() : 0) + 8);

  if (!s_.empty() && is_ascii_alpha(s_[0])) {
    std::size_t i = 1;
    while (i < s_.size()) {
      char c = s_[i];
      if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
        break;
      ++i;
    }
    // Without a ":" right after the run of scheme characters there is no scheme: "a:b" has scheme
    // "a", while "a/b" goes to no_scheme().
    if (i < s_.size() && s_[i] == ':') {
      if (!after_scheme(i))
        return false;
      finish();
      return true;
    }
  }
  if (!no_scheme())
    return false;
  finish();
  return true;
}

bool Parser::after_scheme(std::size_t colon) {
  for (std::size_t i = 0; i < colon; ++i)
    out_.push_back(ascii_lower(s_[i]));
  out_.push_back(':');
  u_.scheme_end_ = static_cast<std::uint32_t>(colon);
  u_.type_ = scheme_type_of(std::string_view(out_).substr(0, colon));
  p_ = colon + 1;
  set_null_host();
  if (u_.type_ == SchemeType::File)
    return file();
  if (special()) {
    // The schemes must match: "http:x" is a relative path against an http base, but names the host
    // x against an https base.
    if (base_ != nullptr && base_->type_ == u_.type_) {
      // Same special scheme as the base: relative unless an authority follows.
      if (at(p_) == '/' && at(p_ + 1) == '/') {
        p_ += 2;
        return special_authority_ignore_slashes();
      }
      return relative();
    }
    if (at(p_) == '/' && at(p_ + 1) == '/')
      p_ += 2;
    return special_authority_ignore_slashes();
  }
  if (at(p_) == '/') {
    ++p_;
    if (at(p_) == '/') {
      ++p_;
      return authority();
    }
    u_.path_start_ = size();
    return path();
  }
  return opaque_path();
}

bool Parser::no_scheme() {
  if (base_ == nullptr)
    return false;
  // An opaque path has no segments to resolve against, so just a fragment is accepted: "#f"
  // against "mailto:x" gives "mailto:x#f".
  if (base_->opaque_path_) {
    if (at(0) != '#')
      return false;
    copy_base(Upto::Query);
    p_ = 1;
    return fragment();
  }
  p_ = 0;
  if (base_->type_ != SchemeType::File)
    return relative();
  // file() expects the scheme to be written already, as after_scheme() leaves it.
  out_.assign("file:");
  u_.scheme_end_ = 4;
  u_.type_ = SchemeType::File;
  return file();
}

bool Parser::relative() {
  // Sets u_.type_ before special() is asked below; when the input had no scheme, it is still
  // NotSpecial here.
  copy_base(Upto::Scheme);
  int c = at(p_);
  if (c == '/' || (special() && c == '\\')) {
    ++p_;
    return relative_slash();
  }
  if (c == '?') {
    copy_base(Upto::Path);
    ++p_;
    return query();
  }
  if (c == '#') {
    copy_base(Upto::Query);
    ++p_;
    return fragment();
  }
  // An empty reference means the base without its fragment, and Upto::Query leaves the fragment
  // out.
  if (c == kEof) {
    copy_base(Upto::Query);
    return true;
  }
  // The input replaces the base's last segment: with "/a/b" and "c", the path is cut to "/a" and
  // path() then adds "/c".
  copy_base(Upto::Path);
  shorten_path();
  return path();
}

bool Parser::relative_slash() {
  int c = at(p_);
  if (special() && (c == '/' || c == '\\')) {
    ++p_;
    return special_authority_ignore_slashes();
  }
  if (c == '/') {
    ++p_;
    return authority();
  }
  copy_base(Upto::Authority);
  return path();
}

bool Parser::special_authority_ignore_slashes() {
  while (at(p_) == '/' || at(p_) == '\\')
    ++p_;
  return authority();
}

bool Parser::authority() {
  const bool sp = special();
  std::size_t end = p_;
  // The last "@" before the path divides credentials from host: in "a@b@h" the credentials are
  // "a@b" and the host is "h".
  std::size_t last_at = std::string_view::npos;
  for (; end < s_.size(); ++end) {
    char c = s_[end];
    if (c == '/' || c == '?' || c == '#' || (sp && c == '\\'))
      break;
    if (c == '@')
      last_at = end;
  }
  out_.append("//");
  u_.has_host_ = true;
  u_.user_start_ = size();
  if (last_at != std::string_view::npos) {
    if (last_at + 1 == end)
      return false; // credentials without a host
    std::string_view creds = s_.substr(p_, last_at - p_);
    // The first ":" ends the user name, later ones belong to the password. With no ":", npos makes
    // substr() take everything as the user name.
    std::size_t colon = creds.find(':');
    append_encoded(out_, creds.substr(0, colon), kUserinfoSet);
    u_.user_end_ = size();
    // An empty password leaves no ":" behind, so "u:@h" is stored as "u@h". has_password() depends
    // on this when it looks at the byte at user_end_.
    if (colon != std::string_view::npos && colon + 1 < creds.size()) {
      out_.push_back(':');
      append_encoded(out_, creds.substr(colon + 1), kUserinfoSet);
    }
    // For "@h" or ":@h" nothing was written, so the "@" is left out too and host_start_ will equal
    // user_start_, which has_credentials() reads as none.
    if (size() > u_.user_start_)
      out_.push_back('@');
    p_ = last_at + 1;
  } else {
    u_.user_end_ = size();
  }
  return host_and_port(end);
}

bool Parser::host_and_port(std::size_t end) {
  std::size_t colon = p_;
  bool in_brackets = false;
  // Colons inside brackets belong to an IPv6 address: "[::1]:81" is split at index 5.
  for (; colon < end; ++colon) {
    char c = s_[colon];
    if (c == '[') {
      in_brackets = true;
    } else if (c == ']') {
      in_brackets = false;
    } else if (c == ':' && !in_brackets) {
      break;
    }
  }
  std::string_view host = s_.substr(p_, colon - p_);
  if (host.empty() && (colon < end || special()))
    return false;
  u_.host_start_ = size();
  if (!append_host(out_, host, !special()))
    return false;
  u_.host_end_ = size();
  if (colon < end) {
    std::uint32_t value = 0;
    for (std::size_t i = colon + 1; i < end; ++i) {
      if (!is_ascii_digit(s_[i]))
        return false;
      // Testing the limit after each digit keeps the value at 655359 or less, so a long run of
      // digits cannot wrap around. Leading zeros are harmless: "0080" is 80.
      value = value * 10 + static_cast<std::uint32_t>(s_[i] - '0');
      if (value > 65535)
        return false;
    }
    // A bare ":" or the scheme's default port leaves no trace. Otherwise port_ and the text are
    // set together, and the text is made from the number, so "0081" is stored as "81".
    if (colon + 1 < end && default_port_of(u_.type_) != value) {
      u_.port_ = static_cast<std::uint16_t>(value);
      char buf[8];
      auto r = std::to_chars(buf, buf + sizeof buf, value);
      out_.push_back(':');
      out_.append(buf, r.ptr);
    }
  }
  p_ = end;
  return path_start();
}

bool Parser::file() {
  set_null_host();
  int c = at(p_);
  if (c == '/' || c == '\\') {
    ++p_;
    return file_slash();
  }
  if (base_ != nullptr && base_->type_ == SchemeType::File) {
    if (c == '?') {
      copy_base(Upto::Path);
      ++p_;
      return query();
    }
    if (c == '#') {
      copy_base(Upto::Query);
      ++p_;
      return fragment();
    }
    if (c == kEof) {
      copy_base(Upto::Query);
      return true;
    }
    copy_base(Upto::Path);
    if (!starts_with_windows_drive_letter(s_.substr(p_))) {
      shorten_path();
    } else {
      out_.resize(u_.path_start_);
    }
    return path();
  }
  write_empty_host();
  u_.path_start_ = size();
  return path();
}

bool Parser::file_slash() {
  int c = at(p_);
  if (c == '/' || c == '\\') {
    ++p_;
    return file_host();
  }
  if (base_ != nullptr && base_->type_ == SchemeType::File) {
    copy_base(Upto::Authority);
    std::string_view base_path(base_->href_.data() + base_->path_start_,
                               base_->href_.size() - base_->path_start_);
    if (!starts_with_windows_drive_letter(s_.substr(p_)) &&
        first_segment_is_normalized_drive(base_path)) {
      out_.append(base_path.substr(0, 3));
    }
    return path();
  }
  write_empty_host();
  u_.path_start_ = size();
  return path();
}

bool Parser::file_host() {
  std::size_t end = p_;
  while (end < s_.size()) {
    char c = s_[end];
    if (c == '/' || c == '\\' || c == '?' || c == '#')
      break;
    ++end;
  }
  std::string_view buffer = s_.substr(p_, end - p_);
  if (is_windows_drive_letter(buffer)) {
    // "file://C:/x": the drive letter belongs to the path, not the host.
    write_empty_host();
    u_.path_start_ = size();
    // p_ has not moved, so path() reads the drive letter again as its first segment and turns a
    // "|" into ":".
    return path();
  }
  write_empty_host();
  if (!buffer.empty()) {
    if (!append_host(out_, buffer, false))
      return false;
    if (std::string_view(out_).substr(u_.host_start_) == "localhost")
      out_.resize(u_.host_start_);
    u_.host_end_ = size();
  }
  p_ = end;
  return path_start();
}

bool Parser::path_start() {
  u_.path_start_ = size();
  int c = at(p_);
  if (special()) {
    if (c == '/' || c == '\\')
      ++p_;
    return path();
  }
  if (c == '?') {
    ++p_;
    return query();
  }
  if (c == '#') {
    ++p_;
    return fragment();
  }
  if (c != kEof) {
    if (c == '/')
      ++p_;
    return path();
  }
  return true;
}

// Writes "/" before each segment, so callers must already have skipped the leading separator.
// "a/../b" builds "/a", cuts it back to nothing, then adds "/b". With `state_override`, "?" and
// "#" do not end the path but are encoded as part of a segment.
bool Parser::path(bool state_override) {
  const bool sp = special();
  const bool is_file = u_.type_ == SchemeType::File;
  while (true) {
    std::size_t q = p_;
    while (q < s_.size()) {
      char c = s_[q];
      if (c == '/' || (sp && c == '\\') || (!state_override && (c == '?' || c == '#')))
        break;
      ++q;
    }
    std::string_view segment = s_.substr(p_, q - p_);
    int c = at(q);
    bool slash = c == '/' || (sp && c == '\\');
    if (is_double_dot(segment)) {
      shorten_path();
      // A dot segment at the end leaves a trailing slash: "/a/b/.." becomes "/a/". When a
      // separator follows, the next segment brings the slash itself.
      if (!slash)
        out_.push_back('/');
    } else if (is_single_dot(segment)) {
      if (!slash)
        out_.push_back('/');
    } else {
      // Must be read before the "/" is pushed, or the path would no longer look empty.
      bool first = size() == u_.path_start_;
      out_.push_back('/');
      std::size_t mark = out_.size();
      append_encoded(out_, segment, kPathSet);
      // The letter sits at `mark` and the ":" or "|" right after it. This relies on
      // append_encoded() having written both as single bytes.
      if (is_file && first && is_windows_drive_letter(segment))
        out_[mark + 1] = ':';
    }
    if (c == kEof)
      return true;
    p_ = q + 1;
    if (c == '?')
      return query();
    if (c == '#')
      return fragment();
  }
}

bool Parser::opaque_path() {
  // Keeps finish() from adding "/." and makes Url::set_pathname() do nothing; with this URL as a
  // base, no_scheme() accepts a fragment alone.
  u_.opaque_path_ = true;
  u_.path_start_ = size();
  std::size_t q = p_;
  while (q < s_.size() && s_[q] != '?' && s_[q] != '#')
    ++q;
  std::string_view body = s_.substr(p_, q - p_);
  if (q < s_.size() && !body.empty() && body.back() == ' ') {
    // A space right before the query or fragment is kept visible, so that taking the query
    // or fragment away later cannot leave the path ending in a bare space.
    append_encoded(out_, body.substr(0, body.size() - 1), kC0Set);
    out_.append("%20");
  } else {
    append_encoded(out_, body, kC0Set);
  }
  if (q == s_.size())
    return true;
  p_ = q + 1;
  return s_[q] == '?' ? query() : fragment();
}

bool Parser::query(bool state_override) {
  u_.query_start_ = size();
  out_.push_back('?');
  std::size_t end = state_override ? s_.npos : s_.find('#', p_);
  if (end == s_.npos)
    end = s_.size();
  append_encoded(out_, s_.substr(p_, end - p_), special() ? kSpecialQuerySet : kQuerySet);
  if (end == s_.size())
    return true;
  p_ = end + 1;
  return fragment();
}

bool Parser::fragment() {
  u_.fragment_start_ = size();
  out_.push_back('#');
  append_encoded(out_, s_.substr(p_), kFragmentSet);
  return true;
}

void Parser::finish() {
  // Without a host, a path starting with an empty segment would read back as an authority:
  // "/." goes in front of it, outside the pathname.
  if (!u_.has_host_ && !u_.opaque_path_ && out_.size() >= u_.path_start_ + 2u &&
      out_[u_.path_start_] == '/' && out_[u_.path_start_ + 1] == '/') {
    // "a:/..//b" builds the path "//b" at offset 2. The text becomes "a:/.//b" and path_start_
    // moves to 4, so pathname() still returns "//b". Offsets before the path do not move.
    out_.insert(u_.path_start_, "/.");
    u_.path_start_ += 2;
    if (u_.query_start_ != Url::npos)
      u_.query_start_ += 2;
    if (u_.fragment_start_ != Url::npos)
      u_.fragment_start_ += 2;
  }
}

// An empty value gives "/" for a special URL or one without a host, but leaves the path empty for
// a non-special URL with a host. The results of path(true) can be ignored, since it never enters
// query() or fragment() and returns true.
void Parser::set_pathname() {
  int c = at(0);
  if (special()) {
    if (c == '/' || c == '\\')
      ++p_;
    path(true);
  } else if (c != kEof) {
    if (c == '/')
      ++p_;
    path(true);
  } else if (!u_.has_host_) {
    out_.push_back('/');
  }
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  // The parser writes directly into this object; on failure the half-built URL is dropped with it.
  std::optional<Url> result(std::in_place);
  Parser parser(input, base, *result);
  if (!parser.parse())
    return std::nullopt;
  return result;
}

// ---- accessors ----

std::string_view Url::protocol() const {
  return std::string_view(href_).substr(0, scheme_end_ + 1);
}

std::string_view Url::scheme() const {
  return std::string_view(href_).substr(0, scheme_end_);
}

std::string_view Url::username() const {
  return std::string_view(href_).substr(user_start_, user_end_ - user_start_);
}

// authority() writes an "@" only after some user name or password, so any gap between the two
// offsets means credentials.
bool Url::has_credentials() const {
  return has_host_ && host_start_ > user_start_;
}

bool Url::has_password() const {
  return has_host_ && user_end_ < host_start_ && href_[user_end_] == ':';
}

std::string_view Url::password() const {
  if (!has_password())
    return {};
  return std::string_view(href_).substr(user_end_ + 1, host_start_ - 1 - (user_end_ + 1));
}

std::string_view Url::host() const {
  if (!has_host_)
    return {};
  // The port's text lies between the hostname and the path, so this slice includes ":port" when
  // there is one.
  return std::string_view(href_).substr(host_start_, path_start_ - host_start_);
}

std::string_view Url::hostname() const {
  return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

std::string_view Url::port() const {
  if (!port_)
    return {};
  return std::string_view(href_).substr(host_end_ + 1, path_start_ - host_end_ - 1);
}

std::optional<std::uint16_t> Url::default_port() const {
  return default_port_of(type_);
}

std::string_view Url::pathname() const {
  std::uint32_t end = query_start_ != npos      ? query_start_
                      : fragment_start_ != npos ? fragment_start_
                                                : static_cast<std::uint32_t>(href_.size());
  return std::string_view(href_).substr(path_start_, end - path_start_);
}

std::optional<std::string_view> Url::query() const {
  if (query_start_ == npos)
    return std::nullopt;
  std::uint32_t end =
      fragment_start_ != npos ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
  return std::string_view(href_).substr(query_start_ + 1, end - query_start_ - 1);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == npos)
    return std::nullopt;
  return std::string_view(href_).substr(fragment_start_ + 1);
}

std::string_view Url::search() const {
  auto q = query();
  if (!q || q->empty())
    return {};
  return std::string_view(href_).substr(query_start_, q->size() + 1);
}

std::string_view Url::hash() const {
  auto f = fragment();
  if (!f || f->empty())
    return {};
  return std::string_view(href_).substr(fragment_start_);
}

std::string Url::origin() const {
  switch (type_) {
  case SchemeType::Http:
  case SchemeType::Https:
  case SchemeType::Ws:
  case SchemeType::Wss:
  case SchemeType::Ftp: {
    std::string out;
    auto h = host();
    out.reserve(scheme_end_ + 3 + h.size());
    out.append(protocol());
    out.append("//");
    out.append(h);
    return out;
  }
  case SchemeType::NotSpecial:
    if (scheme() == "blob") {
      // A blob URL stands for the origin of the http(s) URL inside it.
      auto inner = parse(pathname());
      if (inner && (inner->type_ == SchemeType::Http || inner->type_ == SchemeType::Https)) {
        return inner->origin();
      }
    }
    return "null";
  case SchemeType::File:
    return "null";
  }
  return "null";
}

// ---- setters ----

void Url::set_pathname(std::string_view value) {
  if (opaque_path_)
    return;
  std::string storage;
  value = without_tabs_and_newlines(value, storage);
  // Built apart from *this, so `value` may be a view into this URL's own buffer.
  Url next;
  // Without a host this cuts right after the ":", which also drops an earlier "/." that the new
  // path may not need.
  std::uint32_t prefix_end = has_host_ ? path_start_ : scheme_end_ + 1;
  next.href_.reserve(href_.size() + value.size() + 8);
  next.href_.assign(href_, 0, prefix_end);
  next.scheme_end_ = scheme_end_;
  next.user_start_ = user_start_;
  next.user_end_ = user_end_;
  next.host_start_ = host_start_;
  next.host_end_ = host_end_;
  next.port_ = port_;
  next.type_ = type_;
  next.has_host_ = has_host_;
  next.path_start_ = prefix_end;
  Parser parser(value, nullptr, next);
  parser.set_pathname();
  std::uint32_t old_path_end = query_start_ != npos      ? query_start_
                               : fragment_start_ != npos ? fragment_start_
                                                         : static_cast<std::uint32_t>(href_.size());
  auto shift = [&](std::uint32_t offset) {
    return offset == npos ? npos
                          : static_cast<std::uint32_t>(offset - old_path_end + next.href_.size());
  };
  // Both shifts must run before the append below, as they read next.href_.size() as the end of the
  // new path.
  next.query_start_ = shift(query_start_);
  next.fragment_start_ = shift(fragment_start_);
  next.href_.append(href_, old_path_end);
  // Runs after the offsets are set, so that an inserted "/." moves them as well.
  parser.finish();
  *this = std::move(next);
}

void Url::replace_range(std::uint32_t from, std::uint32_t to, std::string_view text) {
  // Only the query and fragment lie after a replaced query, so only their offsets move.
  href_.replace(from, to - from, text);
  std::int64_t delta = static_cast<std::int64_t>(text.size()) - (to - from);
  if (fragment_start_ != npos && fragment_start_ >= to) {
    fragment_start_ = static_cast<std::uint32_t>(fragment_start_ + delta);
  }
}

void Url::set_search(std::string_view value) {
  if (value.empty()) {
    set_query(std::nullopt);
    return;
  }
  // One "?" is dropped because set_query() writes its own. A value of just "?" therefore leaves an
  // empty query: href() keeps the "?" while search() returns "".
  if (value.front() == '?')
    value.remove_prefix(1);
  std::string storage;
  set_query(without_tabs_and_newlines(value, storage));
}

// With no query yet, path_end equals query_end and the replacement is a pure insertion. The new
// text is encoded into its own string first, so `value` may be a view of the current query.
void Url::set_query(std::optional<std::string_view> value) {
  std::uint32_t path_end = query_start_ != npos      ? query_start_
                           : fragment_start_ != npos ? fragment_start_
                                                     : static_cast<std::uint32_t>(href_.size());
  std::uint32_t query_end =
      fragment_start_ != npos ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
  std::string text;
  if (value) {
    text.reserve(value->size() + 1);
    text.push_back('?');
    append_encoded(text, *value, is_special() ? kSpecialQuerySet : kQuerySet);
  }
  replace_range(path_end, query_end, text);
  query_start_ = value ? path_end : npos;
}

} // namespace url
