/*
 * Builds the form bodies, request addresses and status lines that the sign-in steps share, and
 * supplies the refusal that ends a step without reading the answer.
 */
#include "auth/request_util.h"

#include "core/log.h"
#include "url/url.h"

namespace auth::detail {

core::SecretString
form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  // Sized for the worst case (every byte escaped) so the encoder never reallocates and leaves
  // an unwiped copy behind.
  std::size_t worst = 0;
  // Three bytes per escaped byte plus "=" and "&": the pair "token", "ab" counts 3 * (5 + 2) + 2 =
  // 23.
  for (const auto& [n, v] : pairs)
    worst += 3 * (n.size() + v.size()) + 2;
  std::string out;
  out.reserve(worst);
  bool first = true;
  for (const auto& [n, v] : pairs) {
    if (!first)
      out.push_back('&');
    first = false;
    url::form_urlencode_append(out, n);
    out.push_back('=');
    url::form_urlencode_append(out, v);
  }
  core::SecretString body(out.data(), out.size());
  core::wipe(out);
  return body;
}

std::string endpoint_url(std::string_view endpoint) {
  if (auto u = url::parse(endpoint))
    return std::string(u->href());
  return std::string(endpoint);
}

// Reads `phase` through `this`, so the functor must outlive the wait; request_record keeps it in
// its own frame.
boost::asio::awaitable<core::LoginPhase> FailUnread::operator()(http::Response) const {
  co_return phase;
}

void log_status(std::string_view key, int status) {
  std::string line = "desktop-auth ";
  line += key;
  line += '=';
  line += std::to_string(status);
  core::log_line(line);
}

} // namespace auth::detail
