#include "transport/message.h"

namespace transport {

bool name_equals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (name_equals(n, name))
      return std::string_view(v);
  return std::nullopt;
}

std::string_view request_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

} // namespace transport
