#include "core/login_phase.h"

#include <array>

namespace core {

namespace {

struct PhaseTexts {
  LoginPhase phase;
  std::string_view wire;
  std::string_view name;
};

// One row per phase, in declaration order, so the index is the enum value.
constexpr std::array<PhaseTexts, 9> kPhases{{
    {LoginPhase::Idle, "idle", "Idle"},
    {LoginPhase::Waiting, "waiting", "Waiting"},
    {LoginPhase::Verifying, "verifying", "Verifying"},
    {LoginPhase::Loading, "loading", "Loading"},
    {LoginPhase::Failed, "failed", "Failed"},
    {LoginPhase::Timeout, "timeout", "Timeout"},
    {LoginPhase::Expired, "expired", "Expired"},
    {LoginPhase::Cancelled, "cancelled", "Cancelled"},
    {LoginPhase::NotAuthorized, "not_authorized", "NotAuthorized"},
}};

const PhaseTexts& row(LoginPhase p) {
  const auto i = static_cast<std::size_t>(p);
  // An out-of-range value can only come from a cast gone wrong: report it as a failure phase.
  return i < kPhases.size() ? kPhases[i] : kPhases[static_cast<std::size_t>(LoginPhase::Failed)];
}

} // namespace

std::string_view wire_text(LoginPhase p) {
  return row(p).wire;
}

std::string_view name(LoginPhase p) {
  return row(p).name;
}

std::optional<LoginPhase> phase_from_wire(std::string_view wire) {
  for (const auto& r : kPhases) {
    if (r.wire == wire)
      return r.phase;
  }
  return std::nullopt;
}

} // namespace core
