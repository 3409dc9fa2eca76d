#pragma once
// Diagnostic lines on standard error. Each call writes one whole line (a line feed is added)
// while holding a process-wide lock, so lines written from many threads never interleave.
#include <functional>
#include <string_view>

namespace core {

void log_line(std::string_view line);

// Tests capture lines instead of (not in addition to) standard error. Pass an empty function to
// restore standard error. The sink is called under the same lock.
void set_log_sink(std::function<void(std::string_view)> sink);

} // namespace core
