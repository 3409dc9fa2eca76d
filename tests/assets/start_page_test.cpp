// The start page as the program embeds it (the web build's output, not its source): what the
// window main loads at start and after every reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/asset_source.h"
#include "test_util.h"

namespace {

using assets::AssetSource;
using assets_test::text;

// Gives the last matching path. A second match records a test failure, but the loop goes on, so
// the message names both files. An empty result means no match, which the caller has to check
// itself.
std::string only_key_under_assets(const AssetSource& s, std::string_view ext) {
  std::string found;
  for (const auto& e : s.entries()) {
    if (e.path.starts_with("/assets/") && e.path.ends_with(ext)) {
      EXPECT_TRUE(found.empty()) << "two files " << found << " and " << e.path;
      found = e.path;
    }
  }
  return found;
}

// Every tag of the page, in order, as written.
std::vector<std::string> tags_of(std::string_view page) {
  std::vector<std::string> out;
  // After each tag the search resumes just past its '>', so text between tags is skipped. For
  // "<b>x</b>" the tags start at 0 and 4, and the search from 8 finds nothing and ends the loop. A
  // '<' with no '>' after it ends the loop too.
  for (std::size_t at = page.find('<'); at != std::string_view::npos; at = page.find('<', at)) {
    const std::size_t end = page.find('>', at);
    if (end == std::string_view::npos)
      break;
    out.emplace_back(page.substr(at, end - at + 1));
    at = end + 1;
  }
  return out;
}

TEST(StartPage, BareHtmlHeadInOrderBuiltScriptAndSheetAnonymousAndOneEmptyRoot) {
  const AssetSource s = AssetSource::embedded();
  const std::string script = only_key_under_assets(s, ".js");
  const std::string sheet = only_key_under_assets(s, ".css");
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(sheet.empty());
  const auto page = s.get("/index.html");
  ASSERT_TRUE(page.has_value());
  const std::string html = text(*page);

  // The whole list is compared, so an extra tag, a changed attribute or another order fails.
  const std::vector<std::string> expected = {
      "<!doctype html>",
      "<html>",
      "<head>",
      "<meta charset=\"UTF-8\" />",
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1.0\" />",
      "<meta name=\"color-scheme\" content=\"dark\" />",
      "<title>",
      "</title>",
      "<script type=\"module\" crossorigin src=\"" + script + "\">",
      "</script>",
      "<link rel=\"stylesheet\" crossorigin href=\"" + sheet + "\">",
      "</head>",
      "<body>",
      "<div id=\"root\">",
      "</div>",
      "</body>",
      "</html>",
  };
  EXPECT_EQ(tags_of(html), expected) << html;
  // The tag list leaves out text, so the title and the emptiness of the root element need checks
  // of their own.
  EXPECT_NE(html.find("<title>corvinostrIA</title>"), std::string::npos) << html;
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos) << html;
}

} // namespace
