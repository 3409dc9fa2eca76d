// The address checks in front of the launch: only https links with a host and no credentials
// ever reach the opener.
#include "browser/browser.h"
#include "url/url.h"

namespace browser {

bool is_openable(const url::Url& u) {
  return u.scheme() == "https" && u.has_host() && u.username().empty() && !u.has_password();
}

std::expected<void, LaunchError>
open_in_system_browser(const url::Url& u, const core::Settings& settings, const Environment& env) {
  if (!is_openable(u))
    return std::unexpected(LaunchError::NotOpenable);
  return launch_opener(settings.browser_opener, std::string(u.href()), child_environment(env));
}

std::expected<void, LaunchError> open_in_system_browser(const url::Url& u,
                                                        const core::Settings& settings) {
  return open_in_system_browser(u, settings, current_environment());
}

} // namespace browser
