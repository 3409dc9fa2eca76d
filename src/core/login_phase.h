#pragma once
// The phase of a sign-in. It is also the failure value of every sign-in step, so it lives at the
// bottom of the module graph where auth, transport and desktop can all name it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace core {

enum class LoginPhase : std::uint8_t {
  Idle,
  Waiting,
  Verifying,
  Loading,
  Failed,
  Timeout,
  Expired,
  Cancelled,
  NotAuthorized,
};

// "idle", "waiting", ..., "not_authorized": the JSON form.
std::string_view wire_text(LoginPhase p);
// "Idle", ..., "NotAuthorized": the form written in the phase log line.
std::string_view name(LoginPhase p);
std::optional<LoginPhase> phase_from_wire(std::string_view wire);

} // namespace core
