/*
 * Turns a request URL of the local origin into a finished answer with status, headers and body.
 * serve_local_asset strips the query and fragment, takes the path out of the URL and passes it to
 * load_asset, which tries a fixed list of keys in the AssetSource. A key ending in .html is
 * treated as a page: build_page_policy writes fresh nonces into its text and the same nonces into
 * its policy, so the body and policy of one load belong together. Content types come from the
 * body's bytes first and the path's extension second, except for .svg paths.
 */
#include "assets/serving.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "assets/policy.h"
#include "core/ascii.h"
#include "core/local_origin.h"
#include "core/secret.h"
#include "url/url.h"

namespace assets {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

void append_replacement(std::string& out) {
  out += "\xEF\xBF\xBD";
}

// UTF-8 decoding with one U+FFFD per maximal ill-formed subpart (the WHATWG decoder's rule).
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    std::size_t need = 0;
    // lo and hi bound the first continuation byte only. E0 needs at least A0 and F0 at least 90,
    // which shuts out overlong forms; ED stops at 9F to exclude surrogates, and F4 at 8F to stay
    // within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0)
        lo = 0xA0;
      if (b0 == 0xED)
        hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0)
        lo = 0x90;
      if (b0 == 0xF4)
        hi = 0x8F;
    } else {
      append_replacement(out);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    // Stops at the first byte that does not fit and leaves j on it. For E2 82 41, 82 is accepted
    // and 41 is not, so j is i + 2: one U+FFFD stands for E2 82 and decoding goes on at "A".
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= in.size()) {
        ok = false;
        break;
      }
      const auto b = static_cast<unsigned char>(in[j]);
      const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (b < l || b > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(in.substr(i, need + 1));
    } else {
      append_replacement(out);
    }
    i = j; // a valid prefix is consumed with its replacement; the breaking byte starts afresh
  }
  return out;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string local_origin() {
  std::string origin(core::kLocalScheme);
  origin += "://";
  origin += core::kLocalHost;
  return origin;
}

// ---- policy ----

using Directive = std::pair<std::string, std::vector<std::string>>;

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    const std::size_t semi = policy.find(';');
    std::string_view piece = policy.substr(0, semi);
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
      piece.remove_suffix(1);
    if (piece.empty())
      continue;
    std::vector<std::string> words;
    while (!piece.empty()) {
      const std::size_t blank = piece.find(' ');
      const std::string_view word = piece.substr(0, blank);
      if (!word.empty())
        words.emplace_back(word);
      piece = blank == std::string_view::npos ? std::string_view{} : piece.substr(blank + 1);
    }
    // words has at least one entry here: the piece was trimmed and is not empty, so it starts with
    // a character that is not a blank.
    Directive d{words.front(), {words.begin() + 1, words.end()}};
    bool replaced = false;
    for (auto& existing : out) {
      if (existing.first == d.first) {
        existing.second = std::move(d.second);
        replaced = true;
      }
    }
    if (!replaced)
      out.push_back(std::move(d));
  }
  return out;
}

std::uint64_t fresh_nonce() {
  std::array<std::uint8_t, 8> bytes{};
  core::os_random(bytes);
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data(), bytes.size());
  return v;
}

// Replaces every occurrence of `placeholder` by its own fresh number; returns the numbers drawn.
std::vector<std::string> fill_nonces(std::string& text, std::string_view placeholder) {
  std::vector<std::string> drawn;
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    std::string number = std::to_string(fresh_nonce());
    text.replace(at, placeholder.size(), number);
    // Moves past the inserted digits, so the search does not read them again. A number of 20
    // digits put in at 100 makes the next search start at 120.
    at += number.size();
    drawn.push_back(std::move(number));
  }
  return drawn;
}

void extend_directive(std::vector<Directive>& policy, std::string_view name,
                      const std::vector<std::string>& nonces,
                      const std::vector<std::string_view>& hashes) {
  if (nonces.empty() && hashes.empty())
    return;
  Directive* d = nullptr;
  for (auto& existing : policy) {
    if (existing.first == name)
      d = &existing;
  }
  // A directive of its own takes the place of default-src for that kind of resource. 'self' is
  // therefore added below if it is missing, or files of the page's own origin would no longer
  // load.
  if (!d)
    d = &policy.emplace_back(std::string(name), std::vector<std::string>{});
  auto& sources = d->second;
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.emplace_back("'self'");
  }
  for (const auto& n : nonces)
    sources.push_back("'nonce-" + n + "'");
  for (const auto h : hashes)
    sources.emplace_back(h);
}

std::string write_policy(const std::vector<Directive>& policy) {
  std::string out;
  for (const auto& [name, sources] : policy) {
    if (!out.empty())
      out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// ---- signatures ----

struct Signature {
  std::size_t offset;
  // May contain zero bytes, which the sv literals keep because their length is not found by
  // looking for a terminator.
  std::string_view bytes;
  std::string_view type;
};

using namespace std::string_view_literals;

// Checked in order; the first match wins.
constexpr Signature kSignatures[] = {
    // images
    {0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    {0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {0, "BM"sv, "image/bmp"},
    {0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    {0, "II*\x00"sv, "image/tiff"},
    {0, "MM\x00*"sv, "image/tiff"},
    {0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    {0, "\xFF\x0A"sv, "image/jxl"},
    {4, "ftypavif"sv, "image/avif"},
    {4, "ftypheic"sv, "image/heif"},
    {4, "ftypmif1"sv, "image/heif"},
    // fonts
    {0, "wOFF"sv, "application/font-woff"},
    {0, "wOF2"sv, "application/font-woff"},
    {0, "\x00\x01\x00\x00\x00"sv, "application/font-sfnt"},
    {0, "OTTO"sv, "application/font-sfnt"},
    // audio
    {0, "ID3"sv, "audio/mpeg"},
    {0, "\xFF\xFB"sv, "audio/mpeg"},
    {0, "\xFF\xF3"sv, "audio/mpeg"},
    {0, "\xFF\xF2"sv, "audio/mpeg"},
    {0, "fLaC"sv, "audio/x-flac"},
    {0, "OggS"sv, "audio/ogg"},
    {0, "MThd"sv, "audio/midi"},
    {0, "#!AMR"sv, "audio/amr"},
    {4, "ftypM4A "sv, "audio/m4a"},
    // video
    {0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    {0, "FLV\x01"sv, "video/x-flv"},
    {4, "ftypqt  "sv, "video/quicktime"},
    {4, "ftyp"sv, "video/mp4"},
    // archives
    {0, "PK\x03\x04"sv, "application/zip"},
    {0, "\x1F\x8B"sv, "application/gzip"},
    {0, "BZh"sv, "application/x-bzip2"},
    {0,
     "\xFD"
     "7zXZ\x00"sv,
     "application/x-xz"},
    {0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    {0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    {0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
    {257, "ustar"sv, "application/x-tar"},
    // documents
    {0, "%PDF-"sv, "application/pdf"},
    {0, "{\\rtf"sv, "application/rtf"},
    {0, "%!PS"sv, "application/postscript"},
    {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "application/x-ole-storage"},
    // executables
    {0,
     "\x7F"
     "ELF"sv,
     "application/x-executable"},
    {0,
     "\x00"
     "asm"sv,
     "application/wasm"},
    {0, "\xCA\xFE\xBA\xBE"sv, "application/java-vm"},
    {0, "\xCF\xFA\xED\xFE"sv, "application/x-mach-binary"},
    {0, "MZ"sv, "application/vnd.microsoft.portable-executable"},
};

// Opening tags that mark an HTML document; each must be followed by a blank or ">".
constexpr std::string_view kHtmlTags[] = {
    "<!doctype html", "<html", "<head",  "<script", "<iframe", "<h1",   "<div", "<font",
    "<table",         "<a",    "<style", "<title",  "<b",      "<body", "<br",  "<p",
    "<!--",
};

bool is_html(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\f')) {
    ++i;
  }
  text.remove_prefix(i);
  for (const std::string_view tag : kHtmlTags) {
    // One character beyond the tag must exist, because it is read as next below; a body of just
    // "<p" is no match.
    if (text.size() <= tag.size())
      continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) {
      // Only the text is lowered, so the entries of kHtmlTags must be in lower case.
      same = core::ascii_lower(text[k]) == tag[k];
    }
    // Decides between tags with a shared start: "<body>" fails on "<b" because "o" follows, then
    // matches "<body" with ">". "<header>" matches none.
    const char next = text[tag.size()];
    if (same && (next == ' ' || next == '>'))
      return true;
  }
  return false;
}

std::optional<std::string_view> sniff(std::span<const std::uint8_t> body) {
  const std::string_view text = as_text(body);
  // Table order matters for the ftyp entries at offset 4: "ftypavif" has to be met before the bare
  // "ftyp", which would call it video/mp4.
  for (const Signature& s : kSignatures) {
    // The size test comes first because substr throws when the offset lies beyond the end. The tar
    // entry needs 257 + 5 = 262 bytes.
    if (text.size() >= s.offset + s.bytes.size() &&
        text.substr(s.offset, s.bytes.size()) == s.bytes) {
      return s.type;
    }
  }
  // A RIFF file holds its size in bytes 4 to 7 and its form in 8 to 11, hence the minimum of 12.
  // An unlisted form falls through to the text checks.
  if (text.size() >= 12 && text.substr(0, 4) == "RIFF") {
    const std::string_view form = text.substr(8, 4);
    if (form == "WEBP")
      return "image/webp";
    if (form == "WAVE")
      return "audio/x-wav";
    if (form == "AVI ")
      return "video/x-msvideo";
  }
  if (is_html(text))
    return "text/html";
  if (text.starts_with("<?xml"))
    return "application/xml";
  return std::nullopt;
}

struct Extension {
  std::string_view ext;
  std::string_view type;
};

constexpr Extension kExtensions[] = {
    {"css", "text/css"},
    {"less", "text/css"},
    {"sass", "text/css"},
    {"styl", "text/css"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"bin", "application/octet-stream"},
};

} // namespace

// Percent-decoding goes first, as a character may be spread over several escapes: "%C3%A9" becomes
// one "é", while a lone "%FF" becomes U+FFFD.
std::string percent_decode_lossy(std::string_view text) {
  return utf8_lossy(url::percent_decode(text));
}

std::string mime_type_for(std::span<const std::uint8_t> body, std::string_view path) {
  // An SVG is typed by its extension alone. One that starts with "<?xml" would otherwise be
  // sniffed as application/xml.
  if (!ends_with(path, ".svg")) {
    if (const auto type = sniff(body); type && *type != "text/plain")
      return std::string(*type);
  }
  const std::size_t dot = path.rfind('.');
  // Without a dot the whole path is compared. "app.min.js" gives "js"; "settings" matches nothing
  // and ends as text/html.
  const std::string_view last = dot == std::string_view::npos ? path : path.substr(dot + 1);
  for (const Extension& e : kExtensions) {
    if (e.ext == last)
      return std::string(e.type);
  }
  return "text/html";
}

PagePolicy build_page_policy(const AssetSource& source, std::string_view page_text,
                             std::string_view served_key) {
  // Parsed anew for each page, so the nonces of one load never reach the policy of the next.
  std::vector<Directive> policy = parse_policy(kContentSecurityPolicy);
  const std::vector<std::string_view> script_hashes = source.hashes_for_page(served_key);
  PagePolicy out{std::string(page_text), {}};
  const auto script_nonces = fill_nonces(out.text, kScriptNoncePlaceholder);
  extend_directive(policy, "script-src", script_nonces, script_hashes);
  const auto style_nonces = fill_nonces(out.text, kStyleNoncePlaceholder);
  extend_directive(policy, "style-src", style_nonces, {}); // the table has no style hashes
  out.policy = write_policy(policy);
  return out;
}

std::expected<LoadedAsset, std::string> load_asset(const AssetSource& source,
                                                   std::string_view path) {
  std::string_view trimmed = path;
  // One trailing slash is dropped before decoding, so an escaped "%2F" at the end stays. "/docs/"
  // becomes "docs" and tries "/docs", "/docs.html", "/docs/index.html" and "/index.html"; "/"
  // becomes empty and then "index.html".
  if (trimmed.ends_with('/'))
    trimmed.remove_suffix(1);
  std::string p = percent_decode_lossy(trimmed);
  if (p.empty()) {
    p = "index.html";
  } else if (p.front() == '/') {
    p.erase(0, 1);
  }
  const std::string candidates[] = {"/" + p, "/" + p + ".html", "/" + p + "/index.html",
                                    "/index.html"};
  for (const std::string& key : candidates) {
    auto bytes = source.get(key);
    // get returns nothing both for an unknown key and for a stream that does not decode, so either
    // moves on to the next candidate.
    if (!bytes)
      continue;
    LoadedAsset out;
    out.served_key = key;
    out.is_page = ends_with(key, ".html");
    if (out.is_page) {
      PagePolicy page = build_page_policy(source, utf8_lossy(as_text(*bytes)), key);
      out.body.assign(page.text.begin(), page.text.end());
      out.policy = std::move(page.policy);
    } else {
      out.body = std::move(*bytes);
    }
    // Judged by the requested p, not the key found. If "x.js" falls back to "/index.html", a body
    // that opens with "<!doctype html>" is still text/html, as sniffing comes before the
    // extension.
    out.content_type = mime_type_for(out.body, p);
    return out;
  }
  // Reached only when "/index.html" cannot be loaded either, since it ends the candidate list.
  return std::unexpected("asset not found: " + std::string(path));
}

AssetAnswer serve_local_asset(const AssetSource& source, std::string_view request_url) {
  const std::size_t cut = request_url.find_first_of("?#");
  const std::string_view url = request_url.substr(0, cut);
  const std::string origin = local_origin();
  // Stays empty when the URL is not of our origin, and load_asset reads an empty path as
  // index.html.
  std::string_view path;
  if (url.starts_with(origin)) {
    const std::string_view rest = url.substr(origin.size());
    // "corvinostria://appother/x" is another host, not a path of ours.
    if (rest.empty() || rest.front() == '/')
      path = rest;
  }
  AssetAnswer answer;
  auto loaded = load_asset(source, path);
  if (!loaded) {
    answer.status = 500;
    answer.content_type = "text/plain";
    answer.headers = {{"Access-Control-Allow-Origin", origin}, {"Content-Type", "text/plain"}};
    answer.body.assign(loaded.error().begin(), loaded.error().end());
    return answer;
  }
  answer.status = 200;
  answer.content_type = loaded->content_type;
  answer.headers = {{"Access-Control-Allow-Origin", origin},
                    {"Content-Type", loaded->content_type}};
  // load_asset sets a policy only for pages, so other files go out without this header.
  if (loaded->is_page)
    answer.headers.push_back({"Content-Security-Policy", loaded->policy});
  answer.body = std::move(loaded->body);
  return answer;
}

} // namespace assets
