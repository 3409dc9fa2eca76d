/*
 * Checks the texts, JSON bodies, HTML pages and headers that the loopback responses are built
 * from. The embedded catalogues are first matched with the locale files on disk, then used as the
 * reference for text lookup in both languages. The response tests compare whole bodies and whole
 * header lists, so a change in wording, spacing or header order fails here. Expected values are
 * built by local helpers or written out, apart from the code under test.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "transport/responses.h"

namespace transport {
namespace {

// Binary mode keeps line endings as they are on disk, which a byte-for-byte comparison needs. A
// file that can't be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The comparison is ordered, so Content-Type has to come first and the other three must follow in
// this sequence.
Headers standard_after(std::string content_type) {
  return {{"Content-Type", std::move(content_type)},
          {"Cache-Control", "private, no-store"},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"}};
}

TEST(Catalog, EmbeddedDocumentsAreTheLocaleFilesByteForByte) {
  EXPECT_EQ(catalog_document("es"), read_file(std::string(CORV_SOURCE_DIR) + "/locales/es.json"));
  EXPECT_EQ(catalog_document("en"), read_file(std::string(CORV_SOURCE_DIR) + "/locales/en.json"));
  // Rules out a match between an empty catalogue and a file that could not be read.
  EXPECT_FALSE(catalog_document("es").empty());
}

TEST(Catalog, EveryKeyHasATextInBothLanguages) {
  auto es = nlohmann::json::parse(catalog_document("es"));
  auto en = nlohmann::json::parse(catalog_document("en"));
  // Equal sizes, plus the check below that each Spanish key exists in English, prove that the key
  // sets are identical. Adding a text means raising both counts.
  ASSERT_EQ(es.size(), 28u);
  ASSERT_EQ(en.size(), 28u);
  for (const auto& [key, value] : es.items()) {
    EXPECT_TRUE(en.contains(key)) << key;
    EXPECT_EQ(localized_text("es", key), value.get<std::string>());
    EXPECT_EQ(localized_text("en", key), en[key].get<std::string>());
  }
}

TEST(LocalizedText, ChoosesEnglishOnlyForExactlyEn) {
  const std::string spanish = "Tu sesión ha terminado. Vuelve a acceder para continuar.";
  EXPECT_EQ(localized_text("en", "desktop.expired"),
            "Your session has ended. Sign in again to continue.");
  // The match is case-sensitive and on the whole string: "EN", "en-US" and an empty locale all
  // fall back to Spanish.
  for (std::string_view locale : {"es", "EN", "en-US", ""})
    EXPECT_EQ(localized_text(locale, "desktop.expired"), spanish) << locale;
}

TEST(LocalizedText, UnknownKeysGiveTheProductName) {
  // Neither a key without its prefix nor a bare prefix counts as a partial match.
  for (std::string_view key : {"expired", "desktop.nothing", "", "desktop."}) {
    EXPECT_EQ(localized_text("en", key), "corvinostrIA") << key;
    EXPECT_EQ(localized_text("es", key), "corvinostrIA") << key;
  }
}

TEST(EscapeHtml, EscapesTheFiveCharactersOnce) {
  EXPECT_EQ(escape_html("&<>\"'"), "&amp;&lt;&gt;&quot;&#39;");
  // Existing entities get no special treatment: the ampersand of "&amp;" is escaped again, giving
  // "&amp;amp;".
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
  EXPECT_EQ(escape_html("plain · text"), "plain · text");
  EXPECT_EQ(escape_html(""), "");
}

TEST(JsonErrorResponse, UnauthorizedBodyAndHeaders) {
  LoopbackResponse r = json_error_response(401, "en", "desktop.expired");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(
      r.body,
      R"({"error":{"code":"UNAUTHORIZED","message":"Your session has ended. Sign in again to continue."}})");
  EXPECT_EQ(r.headers, standard_after("application/json"));
  EXPECT_FALSE(r.stream);
}

TEST(JsonErrorResponse, EveryOtherStatusIsATransportError) {
  // 401 is left out because it has its own code, UNAUTHORIZED, tested above.
  for (std::uint16_t status : {400, 403, 404, 405, 413, 502, 503}) {
    LoopbackResponse r = json_error_response(status, "es", "desktop.transport_failed");
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(
        r.body,
        R"({"error":{"code":"DESKTOP_TRANSPORT","message":"No se ha podido conectar con el estudio. Vuelve a intentarlo."}})");
  }
}

TEST(EmptyResponse, HasNoBodyAndPlainText) {
  LoopbackResponse r = empty_response(204);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.headers, standard_after("text/plain"));
}

// The title goes in twice, in the title element and in the heading. Texts are inserted unescaped,
// which works because the cases below hold none of the characters escape_html changes.
std::string page(std::string_view lang, std::string_view title, std::string_view body) {
  std::string p = "<!doctype html><html lang=\"";
  p += lang;
  p += "\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
       "content=\"width=device-width,initial-scale=1\"><title>";
  p += title;
  // The two escapes are the UTF-8 bytes of a middle dot. The space after them also ends the hex
  // escape, which would otherwise swallow the "c" that follows.
  p += " \xC2\xB7 corvinostrIA</title><style>body{background:#0b121a;color:#edf4fc;font:17px "
       "system-ui;display:grid;min-height:95vh;place-items:center;margin:0}main{max-width:520px;"
       "padding:36px}small{color:#88b4d5}h1{font-size:32px}p{color:#aabcca;line-height:1.7}</"
       "style><main><small>corvinostrIA</small><h1>";
  p += title;
  p += "</h1><p>";
  p += body;
  p += "</p></main></html>";
  return p;
}

TEST(CallbackPage, IsTheTemplateFilledByteForByte) {
  struct Case {
    std::string_view locale;
    bool success;
    std::uint16_t status;
    // The language expected in the page, which can differ from the locale asked for: "EN" gives
    // "es".
    std::string_view lang;
    std::string_view title;
    std::string_view body;
  };
  const Case cases[] = {
      {"es", false, 400, "es", "No se ha completado el acceso",
       "Vuelve a la aplicación de corvinostrIA para iniciar una nueva solicitud de acceso."},
      {"en", false, 400, "en", "Sign-in was not completed",
       "Return to the corvinostrIA app to start a new sign-in request."},
      {"en", true, 200, "en", "Authorization received",
       "We’re completing sign-in. You can return to the corvinostrIA app and close this tab."},
      {"EN", true, 200, "es", "Autorización recibida",
       "Estamos completando el acceso. Puedes volver a la aplicación de corvinostrIA y cerrar "
       "esta pestaña."},
      {"en-US", false, 400, "es", "No se ha completado el acceso",
       "Vuelve a la aplicación de corvinostrIA para iniciar una nueva solicitud de acceso."},
  };
  for (const auto& c : cases) {
    LoopbackResponse r = render_callback_page(c.locale, c.success);
    EXPECT_EQ(r.status, c.status) << c.locale;
    EXPECT_EQ(r.body, page(c.lang, c.title, c.body)) << c.locale;
    Headers expected = standard_after("text/html; charset=utf-8");
    // The policy comes after the four standard headers. It blocks everything by default, so the
    // page's inline style block needs the 'unsafe-inline' exception to apply.
    expected.emplace_back("Content-Security-Policy",
                          "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors "
                          "'none'; base-uri 'none'");
    EXPECT_EQ(r.headers, expected);
  }
}

} // namespace
} // namespace transport
