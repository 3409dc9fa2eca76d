#pragma once
// Descriptors that a library opens without close-on-exec. Ours are opened with the flag from
// the start; a program we or the web view start must never hold a socket of ours (a listener
// it could accept on, a connection that would never end).
#include <vector>

namespace core {

// The descriptors open in this process, in ascending order (empty when /proc is unreadable).
std::vector<int> open_descriptors();

// Gives close-on-exec to every descriptor open now that was not open in `before` (a list from
// `open_descriptors`): what a library call in between opened for itself.
void close_on_exec_since(const std::vector<int>& before);

} // namespace core
