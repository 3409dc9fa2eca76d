// The descriptors open in the test's process, for the tests that check none of the program's
// reaches a child (every one it opens, or a library opens for it, is close-on-exec).
#pragma once

#include <algorithm>
#include <charconv>
#include <dirent.h>
#include <string_view>
#include <vector>

namespace support {

// In ascending order (empty when /proc is unreadable).
inline std::vector<int> open_descriptors() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return out;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    int fd = -1;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec == std::errc{} && end == name.data() + name.size() && fd != own)
      out.push_back(fd);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace support
