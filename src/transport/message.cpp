/*
 * Header lookup and path splitting copy nothing: they return views into the caller's strings,
 * which must outlive the results.
 */
#include "transport/message.h"

#include "core/ascii.h"

namespace transport {

bool name_equals(std::string_view a, std::string_view b) noexcept {
  return core::ascii_iequals(a, b);
}

std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (name_equals(n, name))
      return std::string_view(v);
  return std::nullopt;
}

std::string_view request_path(std::string_view target) {
  // Without a "?", find gives npos and substr keeps the whole target; "?a=1" leaves an empty path.
  std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

} // namespace transport
