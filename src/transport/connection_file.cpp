/*
 * Reads the two connection strings through the shared JSON record reader, turning any reader
 * failure into the one empty error type.
 */
#include "transport/connection_file.h"

#include <array>

#include "core/json_record.h"

namespace transport {

std::expected<Connection, ConnectionFileError> parse_connection_file(std::string_view bytes) {
  static constexpr std::array<core::json::Field, 2> kFields{{
      {"localToken", core::json::FieldKind::Text},
      {"apiOrigin", core::json::FieldKind::Text},
  }};
  auto record = core::json::parse_json_record(bytes, kFields);
  if (!record)
    return std::unexpected(ConnectionFileError{});
  // Values are picked by position, so these indexes must follow the order of kFields.
  return Connection{std::get<std::string>(std::move((*record)[0])),
                    std::get<std::string>(std::move((*record)[1]))};
}

} // namespace transport
