/*
 * Follows a request from its URL to the finished answer: the URL is cut down to a path, the path
 * is decoded and tried against several keys, and the body found is given a type and headers. Most
 * tests use the embedded table; the cases it cannot produce, such as a damaged stream or an absent
 * start page, run on small tables built by hand. An unknown path is not an error here: it gets the
 * start page, and only when that is missing too does the answer become a 500.
 */
#include "assets/serving.h"

#include <gtest/gtest.h>

#include <map>

#include "embed_lib.h"
#include "test_util.h"

namespace {

using assets::AssetSource;
using assets_test::bytes;
using assets_test::text;

// Returns a marker rather than empty text, so an absent header can be told from one with an empty
// value. Names are compared with exact case.
std::string header(const assets::AssetAnswer& a, std::string_view name) {
  for (const auto& h : a.headers) {
    if (h.name == name)
      return h.value;
  }
  return "<absent>";
}

TEST(LoadAsset, FollowsTheFallbackChain) {
  const AssetSource s = AssetSource::embedded();
  struct Case {
    // The path asked for, the key whose body is served, and the content type.
    std::string_view path, served, type;
  };
  // /FAVICON.SVG shows two rules at once: keys are case-sensitive, so it falls back to the start
  // page, and the extension SVG is not svg, so the content is sniffed and the type is HTML.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/guia-de-estilos", "/guia-de-estilos.html", "text/html"},
      {"/proposals/cloud-video/", "/proposals/cloud-video/index.html", "text/html"},
      {"/proposals/cloud-video", "/proposals/cloud-video/index.html", "text/html"},
      {"/brand%2Fcorvinostria-mark-v3.svg", "/brand/corvinostria-mark-v3.svg", "image/svg+xml"},
      {"/fonts/geist-sans-variable%2Ewoff2", "/fonts/geist-sans-variable.woff2",
       "application/font-woff"},
      // No key: the start page, typed by its content over the requested extension.
      {"/assets/index-missing.js", "/index.html", "text/html"},
      {"/FAVICON.SVG", "/index.html", "text/html"},
      {"/%FF%FE", "/index.html", "text/html"},
      {"/fonts/", "/index.html", "text/html"},
      // The requested path decides the type, not the served key: a ".svg" is never sniffed.
      {"/missing.svg", "/index.html", "image/svg+xml"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/fonts/geist.LICENSE.txt", "/fonts/geist.LICENSE.txt", "text/plain"},
      {"/fonts/jakarta.ttf", "/fonts/jakarta.ttf", "application/font-sfnt"},
      {"/demo-video.mp4", "/demo-video.mp4", "video/mp4"},
      {"/media/hardware/cuda.mp4", "/media/hardware/cuda.mp4", "video/mp4"},
      {"/demo-klein.jpg", "/demo-klein.jpg", "image/jpeg"},
      {"/media/hardware/mlx.webp", "/media/hardware/mlx.webp", "image/webp"},
      {"/proposals/cloud-video/prototype.js", "/proposals/cloud-video/prototype.js",
       "text/javascript"},
      {"/proposals/cloud-video/prototype.css", "/proposals/cloud-video/prototype.css", "text/css"},
  };
  for (const Case& c : cases) {
    const auto loaded = assets::load_asset(s, c.path);
    ASSERT_TRUE(loaded.has_value()) << c.path;
    EXPECT_EQ(loaded->served_key, c.served) << c.path;
    EXPECT_EQ(loaded->content_type, c.type) << c.path;
    // This follows the served key, not the type: /missing.svg is a page although it goes out as
    // image/svg+xml.
    EXPECT_EQ(loaded->is_page, std::string_view(c.served).ends_with(".html")) << c.path;
    // Pages are left out because their text may be rewritten; in the style guide the placeholder
    // is replaced by a nonce.
    if (!loaded->is_page) {
      EXPECT_EQ(loaded->body, *s.get(c.served)) << c.path;
    }
  }
}

TEST(LoadAsset, ServesTheBuiltScriptAndStyleSheetWithTheirTypes) {
  const AssetSource s = AssetSource::embedded();
  std::map<std::string, std::string> found;
  for (const auto& e : s.entries()) {
    if (!e.path.starts_with("/assets/"))
      continue;
    const auto loaded = assets::load_asset(s, e.path);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->served_key, e.path);
    // Keyed by extension, since the web build chooses the names. The comparison below then fails
    // if either kind is missing or a third one turns up.
    found[std::string(e.path.substr(e.path.rfind('.')))] = loaded->content_type;
  }
  EXPECT_EQ(found,
            (std::map<std::string, std::string>{{".css", "text/css"}, {".js", "text/javascript"}}));
}

TEST(PercentDecode, DecodesEscapesAndReplacesMalformedUtf8) {
  // A percent sign without two hex digits stays as it is. Bytes that are not valid UTF-8 become
  // U+FFFD, one for each maximal subpart: E2 82 is the start of a three-byte character and gives
  // one, while C0 can never start a character and ED cannot be followed by A0, so there each byte
  // gives its own.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a%2Fb", "/a/b"},
      {"%41%62", "Ab"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%C3x", "\xEF\xBF\xBDx"},
      {"%E2%82", "\xEF\xBF\xBD"},                            // one maximal subpart
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
      {"\xC3\xA9", "\xC3\xA9"},                              // raw bytes are read the same way
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(assets::percent_decode_lossy(in), out) << in;
}

TEST(ServeLocalAsset, CutsQueryAndFragmentAndAcceptsOnlyTheLocalOrigin) {
  const AssetSource s = AssetSource::embedded();
  // Can be compared byte for byte with the answer because the start page holds no nonce
  // placeholder, so nothing in it is rewritten.
  const auto index = *s.get("/index.html");
  const auto favicon = *s.get("/favicon.svg");
  struct Case {
    std::string_view url;
    const std::vector<std::uint8_t>* body;
    std::string_view type;
  };
  // The query is cut before the path is read, so ?x=/favicon.svg does not lead to the icon. The
  // origin has to match in full: appx is another host, and like any foreign or empty URL here it
  // gets the start page with status 200.
  const Case cases[] = {
      {"corvinostria://app", &index, "text/html"},
      {"corvinostria://app/", &index, "text/html"},
      {"corvinostria://app/index.html?x=1#top", &index, "text/html"},
      {"corvinostria://app?x=/favicon.svg", &index, "text/html"},
      {"corvinostria://app/favicon.svg#frag", &favicon, "image/svg+xml"},
      {"corvinostria://other/favicon.svg", &index, "text/html"},
      {"corvinostria://appx/favicon.svg", &index, "text/html"},
      {"http://127.0.0.1:4000/favicon.svg", &index, "text/html"},
      {"", &index, "text/html"},
  };
  for (const Case& c : cases) {
    const auto a = assets::serve_local_asset(s, c.url);
    EXPECT_EQ(a.status, 200) << c.url;
    EXPECT_EQ(a.content_type, c.type) << c.url;
    EXPECT_EQ(a.body, *c.body) << c.url;
    // Fatal, because the next lines index the first two headers.
    ASSERT_GE(a.headers.size(), 2u) << c.url;
    EXPECT_EQ(a.headers[0].name, "Access-Control-Allow-Origin");
    EXPECT_EQ(a.headers[0].value, "corvinostria://app");
    EXPECT_EQ(a.headers[1].name, "Content-Type");
    EXPECT_EQ(a.headers[1].value, c.type);
    const bool page = c.type == "text/html";
    EXPECT_EQ(a.headers.size(), page ? 3u : 2u) << c.url;
    if (page) {
      EXPECT_EQ(a.headers[2].name, "Content-Security-Policy");
    }
  }
}

// A hand-made table for the failure paths that the real table cannot reach.
struct SmallTable {
  // The streams and entries are members so that they live as long as the tables made from them.
  // Keep the SmallTable alive while an AssetSource uses it.
  std::vector<std::vector<std::uint8_t>> streams;
  std::vector<assets::StoredAsset> assets;
  assets::AssetTables tables;

  explicit SmallTable(std::vector<std::pair<std::string_view, std::vector<std::uint8_t>>> files) {
    for (const auto& f : files)
      streams.push_back(f.second);
    for (std::size_t i = 0; i < files.size(); ++i)
      assets.push_back({files[i].first, streams[i]});
    // The script hashes and the page hashes stay empty.
    tables = {assets, {}, {}};
  }
};

TEST(LoadAsset, TriesTheKeysInOrder) {
  const auto page = [](std::string_view body) { return embed::brotli_encode(bytes(body)); };
  SmallTable t({{"/index.html", page("<!doctype html>start")},
                {"/x", page("plain")},
                {"/x.html", page("<!doctype html>x.html")},
                {"/x/index.html", page("<!doctype html>x/index")},
                {"/y.html", page("<!doctype html>y.html")},
                {"/y/index.html", page("<!doctype html>y/index")},
                {"/z/index.html", page("<!doctype html>z/index")}});
  const AssetSource s(t.tables);
  // The order is the path itself, then with .html, then with /index.html, then the start page. /y/
  // reaches /y.html, so the trailing slash is dropped before the suffixes are tried.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/x", "/x"},          {"/y", "/y.html"}, {"/y/", "/y.html"}, {"/z", "/z/index.html"},
      {"/w", "/index.html"},
  };
  for (const auto& [path, served] : cases) {
    const auto loaded = assets::load_asset(s, path);
    ASSERT_TRUE(loaded.has_value()) << path;
    EXPECT_EQ(loaded->served_key, served) << path;
  }
}

TEST(ServeLocalAsset, UndecodableStreamCountsAsMissingAndNoStartPageFails) {
  // The entry /a exists but does not decode, so the search goes on to /a.html. There is no
  // /index.html, which leaves the last step of the chain without a result.
  SmallTable t({{"/a", bytes("not brotli")},
                {"/a.html", embed::brotli_encode(bytes("<!doctype html><p>a</p>"))}});
  const AssetSource s(t.tables);
  const auto loaded = assets::load_asset(s, "/a");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->served_key, "/a.html");

  const auto a = assets::serve_local_asset(s, "corvinostria://app/missing%20file");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.content_type, "text/plain");
  EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), "corvinostria://app");
  EXPECT_EQ(header(a, "Content-Type"), "text/plain");
  EXPECT_EQ(header(a, "Content-Security-Policy"), "<absent>");
  // The message shows the path as it was requested, with %20 still encoded.
  EXPECT_NE(text(a.body).find("/missing%20file"), std::string::npos) << text(a.body);
}

} // namespace
