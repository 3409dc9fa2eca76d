#pragma once
// The account check at the web service after the token exchange.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "auth/tokens.h"
#include "core/login_phase.h"

namespace auth {

struct Account {
  std::string id;
  std::string email;
};

std::optional<Account> parse_account(std::string_view body);

// What the account-rejection line reports about an answer that was neither 2xx nor 403.
struct RejectionShape {
  bool json = false;
  bool challenged = false;
  bool message_missing = false;
  bool message_invalid = false;
  bool message_signin = false;
  std::size_t bytes = 0;
};
// `content_type`: the first Content-Type value, if any; `challenged`: a WWW-Authenticate exists.
RejectionShape analyse_rejection(const std::string* content_type, bool challenged,
                                 std::string_view body);
std::string rejection_line(const RejectionShape& shape);

// Success, or NotAuthorized / Expired / Failed after the tokens have been revoked.
// `language` is "es" or "en" (sent as Accept-Language).
boost::asio::awaitable<std::expected<void, core::LoginPhase>>
check_account(std::shared_ptr<Credentials> credentials, std::string language);

} // namespace auth
