/*
 * Runs auth::check_account against two fake servers: the account request goes to the web service,
 * and revocations go to the gateway. The cases compare the returned phase with the "desktop-auth"
 * lines and the revocation requests, because a failed check must also give up the token it was
 * using. A successful check revokes nothing. The last test calls auth::analyse_rejection directly,
 * with no server, to pin how a refused answer is classified.
 */
#include "auth/account.h"
#include "auth_harness.h"

namespace {

using namespace auth_test;
using core::LoginPhase;

class AccountTest : public AuthTest {
protected:
  // The base SetUp has to run, since it resets the clock, routes both host names and builds the
  // client. The revocation answer is added here because a failing check sends a revocation, and
  // its status shows up in the log lines the tests compare.
  void SetUp() override {
    AuthTest::SetUp();
    gateway.on("POST", "/cdn-cgi/access/oauth/revoke", Reply::json(200, ""));
  }
  std::expected<void, LoginPhase> check(std::shared_ptr<auth::Credentials> c,
                                        std::string lang = "es") {
    // The lambda is not a coroutine itself. It hands back the awaitable of check_account, and
    // run() drives that on the pool and waits for its end.
    return run([](std::shared_ptr<auth::Credentials> c, std::string l) {
      return auth::check_account(c, l);
    }(c, lang));
  }
  // An access token with an hour left is not due, so no refresh request or log line comes before
  // the account request. Each call builds new credentials, so one case's revocation does not carry
  // over to the next.
  std::shared_ptr<auth::Credentials> fresh() {
    return credentials("cvnat_tok", g_now + 3600, "rt", g_now + 86400);
  }
  // Counts over everything the gateway has received in this test. A caller that loops must
  // therefore take the difference from an earlier count.
  std::size_t revocations() const {
    std::size_t n = 0;
    for (const auto& r : gateway.requests())
      n += r.path() == "/cdn-cgi/access/oauth/revoke";
    return n;
  }
};

TEST_F(AccountTest, RequestCarriesTheBearerTokenAndLanguageOnly) {
  web.on("GET", "/__desktop/api/me", Reply::json(200, "{\"id\":\"u1\",\"email\":\"a@b\"}"));
  ASSERT_TRUE(check(fresh(), "en"));
  auto req = web.requests().at(0);
  // The whole request head is compared as text, so an added header, such as a cookie, or a
  // different header order fails here.
  EXPECT_EQ(req.head, "GET /__desktop/api/me HTTP/1.1\r\n"
                      "Host: web.test\r\n"
                      "User-Agent: corvinostria-desktop/1.0.0\r\n"
                      "Accept: */*\r\n"
                      "Authorization: Bearer cvnat_tok\r\n"
                      "Accept-Language: en\r\n\r\n");
  EXPECT_EQ(revocations(), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"desktop-auth account-status=200"});
}

// One row per answer of the account service. No error means the check succeeds, and no rejection
// means that line must be absent from the log, not merely different.
TEST_F(AccountTest, Outcomes) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<LoginPhase> error;
    std::optional<std::string> rejection; // the account-rejection line, if any
  };
  auto with = [](Reply r, fakes::HeaderList h) {
    // Replaces the whole header list, including the content type that Reply::json gave it. A row
    // that still wants JSON recognised has to name the type again, as the challenged one does.
    r.headers = std::move(h);
    return r;
  };
  auto oversized = [](Reply r) {
    // 131073 is 128 * 1024 + 1. The body itself stays short, so only the declared length can cause
    // the refusal.
    r.content_length = "131073"; // refused on the declared length, unread and unlogged
    return r;
  };
  const std::string signin = "{\"error\":{\"message\":\"Please SIGN IN again\"}}";
  const std::string html = "<html><body>oops</body></html>";
  // The bytes c3 81 are a capital A with acute accent in UTF-8. Lower-casing only ASCII letters
  // would leave them as they are and miss the word.
  const std::string valida = "{\"error\":{\"message\":\"La sesi\xc3\xb3n no es V\xc3\x81LIDA\"}}";
  const std::string accede = "{\"error\":{\"message\":\"ACCEDE DE NUEVO\"}}";
  const std::string not_string = "{\"error\":{\"message\":7}}";
  const std::string invalid = "{\"error\":{\"message\":\"Token INVALID\"}}";
  const std::string identific = "{\"error\":{\"message\":\"NO SE IDENTIFIC\xc3\x93\"}}";
  // The sign-in message under a content type that does not count as JSON.
  const std::string signin_not_json = "json=false challenged=false message-missing=false "
                                      "message-invalid=false message-signin=true bytes=" +
                                      std::to_string(signin.size());
  // A 200 with an empty id or email is NotAuthorized, while a missing member or malformed JSON is
  // Failed. A 403 is NotAuthorized with no rejection line, even with a sign-in message. The byte
  // count in a rejection line is the size of the body, not its number of characters.
  Case cases[] = {
      {"ok_extra_members", Reply::json(200, "{\"id\":\"u\",\"email\":\"e\",\"role\":\"x\"}"),
       std::nullopt, std::nullopt},
      {"empty_email", Reply::json(200, "{\"id\":\"u\",\"email\":\"\"}"), LoginPhase::NotAuthorized,
       std::nullopt},
      {"empty_id", Reply::json(200, "{\"id\":\"\",\"email\":\"e\"}"), LoginPhase::NotAuthorized,
       std::nullopt},
      {"missing_member", Reply::json(200, "{\"id\":\"u\"}"), LoginPhase::Failed, std::nullopt},
      {"trailing_comma", Reply::json(200, "{\"id\":\"u\",\"email\":\"e\",}"), LoginPhase::Failed,
       std::nullopt},
      {"second_value", Reply::json(200, "{\"id\":\"u\",\"email\":\"e\"}{}"), LoginPhase::Failed,
       std::nullopt},
      {"forbidden", Reply::json(403, signin), LoginPhase::NotAuthorized, std::nullopt},
      {"unauthorized_challenged",
       with(Reply::json(401, signin),
            {{"WWW-Authenticate", "Bearer"}, {"Content-Type", "application/json; charset=utf-8"}}),
       LoginPhase::Failed,
       "json=true challenged=true message-missing=false message-invalid=false message-signin=true "
       "bytes=" +
           std::to_string(signin.size())},
      {"server_error_html", with(Reply::json(500, html), {{"Content-Type", "text/html"}}),
       LoginPhase::Failed,
       "json=false challenged=false message-missing=true message-invalid=false "
       "message-signin=false bytes=" +
           std::to_string(html.size())},
      {"redirect", with(Reply::json(302, ""), {{"Location", "https://gateway.test/"}}),
       LoginPhase::Failed,
       "json=false challenged=false message-missing=true message-invalid=false "
       "message-signin=false bytes=0"},
      {"valida_upper", Reply::json(400, valida), LoginPhase::Failed,
       "json=true challenged=false message-missing=false message-invalid=true message-signin=false "
       "bytes=" +
           std::to_string(valida.size())},
      {"accede_upper", Reply::json(400, accede), LoginPhase::Failed,
       "json=true challenged=false message-missing=false message-invalid=false message-signin=true "
       "bytes=" +
           std::to_string(accede.size())},
      {"invalid_upper", Reply::json(400, invalid), LoginPhase::Failed,
       "json=true challenged=false message-missing=false message-invalid=true message-signin=false "
       "bytes=" +
           std::to_string(invalid.size())},
      {"identific_upper", Reply::json(400, identific), LoginPhase::Failed,
       "json=true challenged=false message-missing=false message-invalid=false message-signin=true "
       "bytes=" +
           std::to_string(identific.size())},
      // A body that cannot be read gives no rejection line, whatever the status.
      {"ok_too_large", oversized(Reply::json(200, "{\"id\":\"u\",\"email\":\"e\"}")),
       LoginPhase::Failed, std::nullopt},
      {"rejection_too_large", oversized(Reply::json(401, signin)), LoginPhase::Failed,
       std::nullopt},
      {"message_not_string", Reply::json(400, not_string), LoginPhase::Failed,
       "json=true challenged=false message-missing=true message-invalid=false message-signin=false "
       "bytes=" +
           std::to_string(not_string.size())},
      {"type_upper_case", with(Reply::json(400, signin), {{"Content-Type", "Application/JSON"}}),
       LoginPhase::Failed, signin_not_json},
      {"type_with_delete",
       with(Reply::json(400, signin), {{"Content-Type", "application/json\x7f"}}),
       LoginPhase::Failed, signin_not_json},
      {"type_with_non_ascii",
       with(Reply::json(400, signin), {{"Content-Type", "application/json\xc2\xa0"}}),
       LoginPhase::Failed, signin_not_json},
  };
  for (auto& c : cases) {
    log.clear();
    const std::size_t revoked_before = revocations();
    // Setting the same method and path again replaces the answer of the previous case.
    web.on("GET", "/__desktop/api/me", c.reply);
    auto r = check(fresh());
    EXPECT_EQ(r.has_value(), !c.error) << c.name;
    if (c.error && !r) {
      EXPECT_EQ(r.error(), *c.error) << c.name;
    }
    // The lines are compared in order: the account status first, then the rejection if there is
    // one, then the revocation. The status line is expected even when the body is refused as too
    // large.
    std::vector<std::string> expected{"desktop-auth account-status=" +
                                      std::to_string(c.reply.status)};
    if (c.rejection)
      expected.push_back("desktop-auth account-rejection " + *c.rejection);
    if (c.error)
      expected.push_back("desktop-auth revocation-status=200");
    EXPECT_EQ(log.lines(), expected) << c.name;
    EXPECT_EQ(revocations() - revoked_before, c.error ? 1u : 0u) << c.name;
  }
}

TEST_F(AccountTest, DueTokenWithoutRefreshIsExpiredWithoutAnAccountRequest) {
  // With 30 seconds left the token already counts as due, unlike the hour that fresh() gives.
  // Without a refresh token it cannot be renewed, so the check ends before it contacts the web
  // service.
  auto cred = credentials("cvnat_due", g_now + 30, std::nullopt, g_now + 86400);
  EXPECT_EQ(check(cred).error(), LoginPhase::Expired);
  EXPECT_EQ(web.request_count(), 0u);
  ASSERT_EQ(revocations(), 1u);
  // With no refresh token to send, the revocation names the access token and says so in its hint.
  EXPECT_EQ(gateway.requests().back().body,
            "token=cvnat_due&token_type_hint=access_token&client_id=client-1");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"desktop-auth revocation-status=200"});
}

TEST_F(AccountTest, NoAnswerFailsAndRevokes) {
  Reply silent;
  silent.never_answer = true;
  web.on("GET", "/__desktop/api/me", silent);
  http::testing::Overrides o;
  o.total_timeout_cap = kNoAnswerCap;
  // Routes both servers again, this time with a cap on the total request time.
  route_to(gateway, &web, o);
  EXPECT_EQ(check(fresh()).error(), LoginPhase::Failed);
  // No account-status line appears because no status ever arrived. The connection itself was made,
  // hence connect=false, and the gateway still answers the revocation.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"desktop-auth request-failed timeout=true connect=false",
                                      "desktop-auth revocation-status=200"}));
}

TEST(Rejection, LowerCasingIsUnicode) {
  const std::string type = "application/json";
  auto s = auth::analyse_rejection(&type, false,
                                   "{\"error\":{\"message\":\"\xc3\x89S V\xc3\x81LIDA\"}}");
  EXPECT_TRUE(s.message_invalid);
  // The null pointer stands for an absent content type. "[1,2]" is valid JSON, yet json is false
  // because the type decides that. It has no error message to read, and its size is 5 bytes.
  auto none = auth::analyse_rejection(nullptr, true, "[1,2]");
  EXPECT_FALSE(none.json);
  EXPECT_TRUE(none.challenged);
  EXPECT_TRUE(none.message_missing);
  EXPECT_EQ(none.bytes, 5u);
}

} // namespace
