/*
 * Lists the open descriptors from /proc/self/fd and marks those missing from an earlier list
 * close-on-exec.
 */
#include "core/descriptors.h"

#include <algorithm>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>

namespace core {

std::vector<int> open_descriptors() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return out;
  // The directory stream has a descriptor of its own, which appears in the listing but is closed
  // before the return.
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    int fd = -1;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    // "." and ".." do not parse as numbers and drop out here.
    if (ec == std::errc{} && end == name.data() + name.size() && fd != own)
      out.push_back(fd);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

void close_on_exec_since(const std::vector<int>& before) {
  for (const int fd : open_descriptors()) {
    // Needs `before` in ascending order.
    if (std::binary_search(before.begin(), before.end(), fd))
      continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

} // namespace core
