#pragma once
// The one way the program stops on a broken invariant of its own: a compiled-in constant that
// does not parse, a text that passed its checks and fails them later, a library call that cannot
// fail on this platform. None of these is a failure value: carrying on would only act on a state
// the code never meant to reach.
#include <source_location>
#include <string_view>

namespace core {

// Writes "desktop-fault invariant=<what> at=<file>:<line>" through `log_line` and aborts.
// `what` names the invariant in kebab-case ("loopback-origin-parses"); it never carries a value.
[[noreturn]] void invariant_broken(std::string_view what,
                                   std::source_location where = std::source_location::current());

} // namespace core
