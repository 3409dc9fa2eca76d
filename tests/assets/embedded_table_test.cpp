/*
 * Checks the asset table compiled into the program: which files it holds, how keys are matched,
 * which script hashes belong to which page and which files name each other. Each test opens its
 * own AssetSource on the embedded table and reads stored bodies back through get, whose optional
 * result is empty for an unknown key. The built script and style sheet have no fixed names, so
 * tests find them by extension under /assets/ and use whatever path the table gives.
 */
#include "assets/asset_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "test_util.h"

namespace {

using assets::AssetSource;
using assets_test::expected_hash_source;
using assets_test::text;

// Every file the table holds apart from the start screen's script and style sheet, whose names
// the web build chooses.
const std::vector<std::string_view> kFixedPaths = {
    "/index.html",
    "/brand/corvinostria-mark-v3.svg",
    "/fonts/geist-sans-variable.woff2",
    "/guia-de-estilos.html",
    "/proposals/cloud-video/index.html",
    "/proposals/cloud-video/prototype.js",
    "/proposals/cloud-video/copy.js",
    "/proposals/cloud-video/data.js",
    "/proposals/cloud-video/prototype.css",
    "/proposals/cloud-video/assets/rooftop.svg",
    "/proposals/cloud-video/assets/landing.svg",
    "/proposals/cloud-video/assets/bridge.svg",
    "/proposals/cloud-video/assets/network.webp",
    "/favicon.svg",
    "/platform-linux.svg",
    "/brand/corvinostria-mark.svg",
    "/brand/corvinostria-mark-v2.svg",
    "/brand/corvinostria-mark-v2-mono.svg",
    "/brand/corvinostria-mark-v3-mono.svg",
    "/brand/corvinostria-mark-v3-white.svg",
    "/brand/corvinostria-favicon.svg",
    "/brand/corvinostria-favicon-v2.svg",
    "/brand/corvinostria-favicon-v3.svg",
    "/brand/corvinostria-imagotipo-v3.svg",
    "/brand/corvinostria-imagotipo-v3-inverse.svg",
    "/brand/corvinostria-imagotipo-v3-mono.svg",
    "/brand/corvinostria-imagotipo-v3-white.svg",
    "/fonts/jakarta.ttf",
    "/fonts/syne.ttf",
    "/fonts/geist.LICENSE.txt",
    "/fonts/jakarta.ttf.LICENSE.txt",
    "/fonts/syne.ttf.LICENSE.txt",
    "/demo-video.mp4",
    "/media/hardware/cuda.mp4",
    "/media/hardware/mlx.mp4",
    "/demo-frame.jpg",
    "/demo-image.jpg",
    "/demo-klein.jpg",
    "/media/hardware/cuda.webp",
    "/media/hardware/mlx.webp",
};

// Keeps the order of the entries. A script such as /proposals/cloud-video/copy.js is left out
// because its key does not start with /assets/.
std::vector<std::string_view> keys_under_assets(const AssetSource& s, std::string_view ext) {
  std::vector<std::string_view> out;
  for (const auto& e : s.entries()) {
    if (e.path.starts_with("/assets/") && e.path.ends_with(ext))
      out.push_back(e.path);
  }
  return out;
}

TEST(EmbeddedTable, HoldsExactlyTheFortyTwoFilesSortedAndDecodable) {
  const AssetSource s = AssetSource::embedded();
  // The 40 fixed paths plus one script and one style sheet under /assets/ make 42. With the
  // lookups and the two counts below, this leaves no room for an unlisted file, so adding an asset
  // means changing both the list and this number.
  ASSERT_EQ(s.entries().size(), 42u);
  for (const auto path : kFixedPaths)
    EXPECT_NE(s.find(path), nullptr) << path;
  EXPECT_EQ(keys_under_assets(s, ".js").size(), 1u);
  EXPECT_EQ(keys_under_assets(s, ".css").size(), 1u);
  // is_sorted lets equal neighbours pass. A duplicate key is ruled out by the counts instead: 40
  // different fixed paths and two built files already fill all 42 entries.
  EXPECT_TRUE(std::is_sorted(s.entries().begin(), s.entries().end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  for (const auto& e : s.entries()) {
    const auto body = s.get(e.path);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(body.has_value()) << e.path;
    EXPECT_FALSE(body->empty()) << e.path;
  }
}

TEST(EmbeddedTable, LooksUpExactKeysOnly) {
  const AssetSource s = AssetSource::embedded();
  // Keys match byte for byte: no case folding, no percent decoding, no trimming and no clean-up of
  // slashes or dot segments. Even the empty path and "/" find nothing here; turning them into the
  // start page is the work of assets::load_asset.
  for (const std::string_view other :
       {"index.html", "/INDEX.HTML", "/index.html/", "//index.html", "/index.html ", "/index",
        "/./index.html", "/brand%2Fcorvinostria-mark-v3.svg", "", "/"}) {
    EXPECT_EQ(s.find(other), nullptr) << other;
    EXPECT_FALSE(s.get(other).has_value()) << other;
  }
}

TEST(EmbeddedTable, ScriptHashesCoverEveryScriptFileInAscendingOrder) {
  const AssetSource s = AssetSource::embedded();
  std::vector<std::string> expected;
  for (const auto& e : s.entries()) {
    if (e.path.ends_with(".js"))
      expected.push_back(expected_hash_source(text(*s.get(e.path))));
  }
  // The order is that of the hash texts, not of the paths, so the hashes gathered in path order
  // have to be sorted before the comparison.
  std::sort(expected.begin(), expected.end());
  // The built script plus prototype.js, copy.js and data.js of the cloud-video proposal.
  ASSERT_EQ(expected.size(), 4u);
  const std::vector<std::string> actual(s.script_hashes().begin(), s.script_hashes().end());
  EXPECT_EQ(actual, expected);
  for (const auto& h : actual)
    EXPECT_EQ(h.size(), 53u);
}

TEST(EmbeddedTable, PageHashesListEachPagesInlineScripts) {
  const AssetSource s = AssetSource::embedded();
  std::set<std::string_view> pages;
  for (const auto& p : s.page_script_hashes())
    pages.insert(p.path);
  // All three HTML files are listed, including the two whose lists below add no hash of their own.
  EXPECT_EQ(pages, (std::set<std::string_view>{"/index.html", "/guia-de-estilos.html",
                                               "/proposals/cloud-video/index.html"}));

  const auto script_count = s.script_hashes().size();
  // A page without inline scripts gets just the hashes of the script files. So does a path that is
  // no page at all, such as /favicon.svg.
  EXPECT_EQ(s.hashes_for_page("/index.html").size(), script_count);
  EXPECT_EQ(s.hashes_for_page("/proposals/cloud-video/index.html").size(), script_count);
  EXPECT_EQ(s.hashes_for_page("/favicon.svg").size(), script_count);

  // The style guide: one inline script of 440 bytes, hashed over its text as written.
  const std::string page = text(*s.get("/guia-de-estilos.html"));
  const auto open = page.find("<script>");
  const auto close = page.find("</script>");
  ASSERT_NE(open, std::string::npos);
  // The search leaves out the closing bracket, so a second script tag with attributes is caught
  // too. The hash check below covers one script only.
  ASSERT_EQ(page.find("<script", open + 1), std::string::npos) << "more than one script";
  // The opening tag is 8 characters long, so the text starts at open + 8 and its length is close -
  // open - 8. Line breaks and spaces stay in, since the hash covers them.
  const std::string script = page.substr(open + 8, close - open - 8);
  EXPECT_EQ(script.size(), 440u);
  const auto hashes = s.hashes_for_page("/guia-de-estilos.html");
  ASSERT_EQ(hashes.size(), script_count + 1);
  // The shared hashes come first and the page's own hash last. The page policy tests rely on this
  // order when they read the last source.
  EXPECT_TRUE(std::equal(s.script_hashes().begin(), s.script_hashes().end(), hashes.begin()));
  EXPECT_EQ(hashes.back(), expected_hash_source(script));
}

TEST(EmbeddedTable, NoncePlaceholdersStandOnlyInTheStyleGuidesStyleElement) {
  const AssetSource s = AssetSource::embedded();
  for (const auto& e : s.entries()) {
    if (!e.path.ends_with(".html"))
      continue;
    const std::string page = text(*s.get(e.path));
    EXPECT_EQ(page.find("__CORV_SCRIPT_NONCE__"), std::string::npos) << e.path;
    // The style guide is the one page with a style element; the other pages must have none, with
    // or without a nonce.
    const bool guide = e.path == "/guia-de-estilos.html";
    EXPECT_EQ(page.find("<style nonce=\"__CORV_STYLE_NONCE__\">") != std::string::npos, guide)
        << e.path;
    if (!guide) {
      EXPECT_EQ(page.find("<style"), std::string::npos) << e.path;
    }
  }
}

// The same-origin files a page, style sheet or script names, resolved against its own key: every
// quoted text or url(...) argument that is a path ("/x", "./x", "../x") to a file with a known
// extension.
std::set<std::string> references_of(std::string_view key, std::string_view content) {
  constexpr std::string_view kExtensions[] = {".svg",  ".woff2", ".ttf", ".js",   ".css",
                                              ".webp", ".mp4",   ".jpg", ".html", ".txt"};
  std::vector<std::string_view> candidates;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c == '"' || c == '\'') {
      // Every quote opens a candidate: minified scripts hold stray quotes in regular
      // expressions and templates, so pairing quotes from the start would drift.
      const std::size_t close = content.find(c, i + 1);
      // A quote that is never closed adds no candidate, and the scan goes on behind it.
      if (close != std::string_view::npos)
        candidates.push_back(content.substr(i + 1, close - i - 1));
    } else if (content.substr(i, 4) == "url(") {
      const std::size_t close = content.find(')', i + 4);
      if (close == std::string_view::npos)
        break;
      std::string_view arg = content.substr(i + 4, close - i - 4);
      // The index moves on by one character only, so the loop soon reaches this quote and takes
      // the text there. Adding it here as well would keep the quotes in the candidate.
      if (!arg.empty() && (arg.front() == '"' || arg.front() == '\''))
        continue; // the quoted text is taken by the quote rule
      candidates.push_back(arg);
    }
  }
  // Cuts the key after its last slash: /proposals/cloud-video/prototype.js gives
  // /proposals/cloud-video/.
  const std::string dir(key.substr(0, key.rfind('/') + 1));
  std::set<std::string> out;
  for (std::string_view ref : candidates) {
    const bool path = ref.starts_with('/') || ref.starts_with("./") || ref.starts_with("../");
    const bool file = std::any_of(std::begin(kExtensions), std::end(kExtensions),
                                  [&](std::string_view ext) { return ref.ends_with(ext); });
    // Drops what the loose quote rule picks up by accident, such as code between two stray quotes,
    // and references starting with // that name another host.
    if (!path || !file || ref.starts_with("//") ||
        ref.find_first_of(" \t\n") != std::string_view::npos)
      continue;
    std::string resolved = ref.starts_with('/') ? std::string(ref) : dir + std::string(ref);
    // Erasing two characters at the match keeps one slash: ./copy.js becomes
    // /proposals/cloud-video/./copy.js and then /proposals/cloud-video/copy.js.
    for (std::size_t at; (at = resolved.find("/./")) != std::string::npos;)
      resolved.erase(at, 2);
    out.insert(std::move(resolved));
  }
  return out;
}

TEST(EmbeddedTable, FilesReferToEachOtherAsListedAndEveryReferenceIsStored) {
  const AssetSource s = AssetSource::embedded();
  const auto scripts = keys_under_assets(s, ".js");
  const auto sheets = keys_under_assets(s, ".css");
  ASSERT_EQ(scripts.size(), 1u);
  ASSERT_EQ(sheets.size(), 1u);
  const std::string script(scripts[0]), sheet(sheets[0]);
  using Ref = std::pair<std::string, std::string>;
  // Pairs of a file and one file it names. The comparison is exact both ways, so a new reference
  // fails the test just as a lost one does. The set keeps a target once per file, however often
  // the file names it.
  const std::set<Ref> expected = {
      {"/index.html", script},
      {"/index.html", sheet},
      {script, "/brand/corvinostria-mark-v3.svg"},
      {sheet, "/fonts/geist-sans-variable.woff2"},
      {"/guia-de-estilos.html", "/brand/corvinostria-favicon-v3.svg"},
      {"/guia-de-estilos.html", "/brand/corvinostria-mark-v3.svg"},
      {"/guia-de-estilos.html", "/brand/corvinostria-mark-v3-mono.svg"},
      {"/guia-de-estilos.html", "/fonts/geist-sans-variable.woff2"},
      {"/guia-de-estilos.html", "/fonts/jakarta.ttf"},
      {"/proposals/cloud-video/index.html", "/brand/corvinostria-favicon-v3.svg"},
      {"/proposals/cloud-video/index.html", "/brand/corvinostria-mark-v3.svg"},
      {"/proposals/cloud-video/index.html", "/index.html"},
      {"/proposals/cloud-video/index.html", "/proposals/cloud-video/prototype.css"},
      {"/proposals/cloud-video/index.html", "/proposals/cloud-video/prototype.js"},
      {"/proposals/cloud-video/index.html", "/proposals/cloud-video/assets/rooftop.svg"},
      {"/proposals/cloud-video/prototype.js", "/proposals/cloud-video/copy.js"},
      {"/proposals/cloud-video/prototype.js", "/proposals/cloud-video/data.js"},
      {"/proposals/cloud-video/prototype.css", "/fonts/geist-sans-variable.woff2"},
      {"/proposals/cloud-video/prototype.css", "/proposals/cloud-video/assets/network.webp"},
  };
  std::set<Ref> found;
  for (const auto& e : s.entries()) {
    if (!e.path.ends_with(".html") && !e.path.ends_with(".css") && !e.path.ends_with(".js"))
      continue;
    // The returned set owns its strings, so it does not depend on the temporary text that was
    // scanned.
    for (const auto& target : references_of(e.path, text(*s.get(e.path)))) {
      // Not fatal, so one run reports every missing target.
      EXPECT_NE(s.find(target), nullptr)
          << e.path << " names " << target << ", which is not stored";
      found.emplace(std::string(e.path), target);
    }
  }
  EXPECT_EQ(found, expected);
}

} // namespace
