#pragma once
// Small pieces shared by the sign-in steps: form bodies built in wiping memory, status lines and
// the common way of sending a request whose failure ends the step.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/login_phase.h"
#include "core/secret.h"
#include "http/client.h"

namespace auth::detail {

// application/x-www-form-urlencoded pairs, in order, into a buffer that is wiped on release.
core::SecretString
form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// The address a gateway endpoint is requested at: the endpoint text as the URL parser reads it
// (its serialization), so the request goes exactly where the metadata checks looked, and texts
// those checks accept (surrounding blanks, backslashes, an upper-case host) stay usable. A text
// that does not parse is handed on as it is; the client then refuses it before connecting.
std::string endpoint_url(std::string_view endpoint);

// "desktop-auth <key>=<status>"
void log_status(std::string_view key, int status);

inline bool is_success(int status) {
  return status >= 200 && status <= 299;
}

inline std::string_view view(const core::SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

} // namespace auth::detail
