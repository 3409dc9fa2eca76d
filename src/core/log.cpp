#include "core/log.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace core {

namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& log_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// The whole line in as few write calls as the kernel allows; the lock keeps other lines out
// even when a write comes back short.
void write_all_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return; // standard error is gone: nothing sensible is left to do with a diagnostic
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace

void log_line(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::lock_guard lock(log_mutex());
  if (auto& sink = log_sink()) {
    sink(line);
    return;
  }
  write_all_stderr(whole);
}

void set_log_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(log_mutex());
  log_sink() = std::move(sink);
}

} // namespace core
