/*
 * Logs a broken invariant with its source position, then aborts the process.
 */
#include "core/fault.h"

#include <cstdlib>
#include <string>

#include "core/log.h"

namespace core {

void invariant_broken(std::string_view what, std::source_location where) {
  std::string_view file = where.file_name();
  // "src/core/secret.cpp" is logged as "secret.cpp".
  file.remove_prefix(file.find_last_of('/') + 1); // npos + 1 == 0: a bare name stays whole
  std::string line = "desktop-fault invariant=";
  line.append(what).append(" at=").append(file).append(":").append(std::to_string(where.line()));
  // Must come first: nothing runs after the abort.
  log_line(line);
  std::abort();
}

} // namespace core
