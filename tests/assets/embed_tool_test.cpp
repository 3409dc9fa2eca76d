/*
 * Pins the exact output of the embed library's text helpers: hashing a script, picking the inline
 * scripts out of a page and escaping text for a C++ literal.
 */
#include <gtest/gtest.h>

#include "embed_lib.h"
#include "test_util.h"

namespace {

TEST(EmbedTool, HashSourceIsSha256InStandardBase64WithPadding) {
  EXPECT_EQ(embed::hash_source(std::string_view{}),
            "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  const std::string h = embed::hash_source(std::string_view("console.log(1)"));
  // Seven characters of sha256-, 44 of base64 for the 32 hash bytes and two quotes make 53.
  EXPECT_EQ(h.size(), 53u);
  EXPECT_EQ(h, assets_test::expected_hash_source("console.log(1)"));
}

TEST(EmbedTool, FindsInlineScriptTextsInDocumentOrder) {
  struct Case {
    std::string_view html;
    std::vector<std::string_view> scripts;
  };
  const Case cases[] = {
      {"<script src=\"/a.js\"></script>", {}},
      {"<script type=\"module\" "
       "src=\"/a.js\"></script><script>one()</script>\n<SCRIPT>two()</SCRIPT>",
       {"one()", "two()"}},
      {"<script data-x='a>b'>\n  x = \"</p>\";\n</script>", {"\n  x = \"</p>\";\n"}},
      {"<!-- <script>hidden()</script> --><script>shown()</script>", {"shown()"}},
      {"<scripts>not()</scripts><noscript>no</noscript>", {}},
      {"<p>no scripts</p>", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(embed::inline_script_texts(c.html), c.scripts) << c.html;
  }
}

TEST(EmbedTool, CppStringLiteralEscapesEverythingOddAndKeepsPlainText) {
  EXPECT_EQ(embed::cpp_string_literal("/a b.html"), "/a b.html");
  // An octal escape ends after three digits, so the 1 after \251 stays a character of its own; a
  // hex escape would run on into it.
  EXPECT_EQ(embed::cpp_string_literal("\"\\?\n\xC3\xA9"
                                      "1"),
            "\\\"\\\\\\077\\012\\303\\2511");
}

} // namespace
