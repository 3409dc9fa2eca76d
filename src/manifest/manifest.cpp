/*
 * Assembles the configuration the window shell starts from and decides which page commands may
 * run. generate_context ties it together: the product record, the parsed version, the permission
 * manifests, the grants and the icon all go into one AppContext. The grants come from matching the
 * capability's permission names against the manifests, and check_command_access later tests a
 * call's command, origin and labels against them. The icon is computed from geometry by sampling
 * each pixel, then kept for the life of the program.
 */
#include "manifest/manifest.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "assets/policy.h"
#include "core/ascii.h"
#include "core/fault.h"
#include "core/local_origin.h"

namespace manifest {

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos)
      return std::nullopt;
    const std::string_view digits = text.substr(0, dot);
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0'))
      return std::nullopt;
    // For an unsigned type from_chars takes no sign and no leading blank, and it reports a number
    // beyond 64 bits through ec. The end check refuses trailing text such as "3-rc".
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *parts[i]);
    if (ec != std::errc{} || end != digits.data() + digits.size())
      return std::nullopt;
    // On the last part dot equals text.size(), and removing dot + 1 characters would go past the
    // end, which is undefined; hence the min.
    text.remove_prefix(std::min(text.size(), dot + 1));
  }
  return v;
}

AppManifest build_manifest() {
  AppManifest m;
  m.product_name = kProductName;
  m.version = kVersionText;
  m.identifier = kIdentifier;
  m.content_security_policy = assets::kContentSecurityPolicy;
  m.capabilities = {std::string(kCapabilityBootstrap)};
  m.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.png"};
  return m;
}

// A command the app's pages call has to be listed here: grant_table makes grants only from these
// allow lists, and a command without a grant is refused.
PermissionManifest app_permission_manifest() {
  return {"app",
          std::nullopt,
          {Permission{std::string(kPermissionDesktopAuth),
                      std::nullopt,
                      {"begin_login", "cancel_login", "desktop_status"},
                      {}}}};
}

std::vector<PermissionManifest> shell_permission_manifests() {
  // The shell's only built-in command group is the event bridge. Its permissions exist so the
  // capability can name them; nothing beyond listen and unlisten is ever granted.
  return {
      {"event",
       std::string("event:default"),
       {Permission{std::string(kPermissionEventListen),
                   std::nullopt,
                   {std::string(kEventListenCommand)},
                   {}},
        Permission{std::string(kPermissionEventUnlisten),
                   std::nullopt,
                   {std::string(kEventUnlistenCommand)},
                   {}},
        Permission{"event:allow-emit", std::nullopt, {"event.emit"}, {}},
        Permission{"event:deny-listen", std::nullopt, {}, {std::string(kEventListenCommand)}},
        Permission{"event:deny-unlisten", std::nullopt, {}, {std::string(kEventUnlistenCommand)}},
        Permission{"event:deny-emit", std::nullopt, {}, {"event.emit"}}}}};
}

// The webview list is empty, so the grants made from this match by window label alone. Each
// permission name has to equal an identifier in one of the manifests, or it yields no grant.
Capability bootstrap_capability() {
  return {std::string(kCapabilityBootstrap),
          {std::string(kMainWindowLabel)},
          {},
          OriginClass::Local,
          {std::string(kPermissionDesktopAuth), std::string(kPermissionEventListen),
           std::string(kPermissionEventUnlisten)}};
}

// With the present tables this gives five grants: the three desktop commands, then listen and
// unlisten. Only allow lists are read, and a permission name that no manifest defines is passed
// over without an error.
std::vector<Grant> grant_table() {
  // Resolve the capability's permissions to one grant per allowed command.
  const Capability cap = bootstrap_capability();
  std::vector<PermissionManifest> manifests = shell_permission_manifests();
  manifests.insert(manifests.begin(), app_permission_manifest());
  std::vector<Grant> grants;
  for (const std::string& wanted : cap.permissions) {
    for (const PermissionManifest& m : manifests) {
      for (const Permission& p : m.permissions) {
        if (p.identifier != wanted)
          continue;
        for (const std::string& command : p.allow) {
          grants.push_back({command, cap.origins, cap.windows, cap.webviews});
        }
      }
    }
  }
  return grants;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last '*'.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching restarts just after it.
      // For "a*c" against "abcc" the star first takes nothing, then "b", then "bc", and the final
      // "c" matches.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  // The label is used up, so what remains of the pattern may only be stars, each standing for
  // nothing.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

OriginClass origin_class_of(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos)
    return OriginClass::Remote;
  const std::string_view scheme = url.substr(0, colon);
  if (!core::ascii_iequals(scheme, core::kLocalScheme))
    return OriginClass::Remote;
  const std::string_view rest = url.substr(colon + 3);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  // The scheme was compared without regard to case, but the authority must equal the host exactly,
  // so a port or user info makes the address remote.
  return authority == core::kLocalHost ? OriginClass::Local : OriginClass::Remote;
}

CommandAuthority::CommandAuthority(std::vector<PermissionManifest> manifests,
                                   std::vector<Grant> grants, std::vector<Grant> denied,
                                   bool has_app_manifest)
    : manifests_(std::move(manifests)), grants_(std::move(grants)), denied_(std::move(denied)),
      has_app_manifest_(has_app_manifest) {}

namespace {

// Either label list is enough. An empty list matches nothing, so a grant with both lists empty
// never applies.
bool grant_applies(const Grant& g, const CommandCall& call) {
  if (g.command != call.command || g.origin != call.origin)
    return false;
  const auto matches = [](const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return label_matches(p, label); });
  };
  return matches(g.windows, call.window_label) || matches(g.webviews, call.webview_label);
}

} // namespace

std::expected<void, std::string>
CommandAuthority::check_command_access(const CommandCall& call) const {
  const std::string refusal = "command " + std::string(call.command) + " not allowed";
  // Denials come first and win over any grant. They compare command and origin only, so one denial
  // holds for every window.
  for (const Grant& d : denied_) {
    if (d.command == call.command && d.origin == call.origin)
      return std::unexpected(refusal);
  }
  for (const Grant& g : grants_) {
    if (grant_applies(g, call))
      return {};
  }
  return std::unexpected(refusal);
}

// ---- the window icon ----

namespace {

// The brand mark in its 64-unit square: two identical blocks, the second turned half a turn
// about (32, 32), parted by a lightning-bolt gap whose centre line runs from (44, 8) down to
// (20, 56). These are the numbers the brand SVGs are drawn with.
double gap_centre_x(double y) {
  // Three straight pieces: x falls from 44 to 29, steps back to 35 between y 31 and 33, then falls
  // to 20. Points half a turn apart add up to 64, which keeps the gap even for both blocks.
  if (y <= 31)
    return 44 - 15 * (y - 8) / 23;
  if (y <= 33)
    return 29 + 6 * (y - 31) / 2;
  return 35 - 15 * (y - 33) / 23;
}

bool in_left_block(double x, double y) {
  constexpr double kHalfGap = 3, kRadius = 8;
  if (x < 8 || y < 8 || y > 52)
    return false;
  if (x > gap_centre_x(y) - kHalfGap)
    return false;
  // Only the two outer corners are rounded. (9, 9) lies about 9.9 from (16, 16), beyond the radius
  // of 8, so it is outside.
  if (x < 16 && y < 16)
    return std::hypot(x - 16, y - 16) <= kRadius;
  if (x < 16 && y > 44)
    return std::hypot(x - 16, y - 44) <= kRadius;
  return true;
}

bool in_mark(double x, double y) {
  return in_left_block(x, y) || in_left_block(64 - x, 64 - y);
}

bool in_rounded_square(double x, double y, double size, double radius) {
  // Clamping finds the nearest point of the inner square. With size 32 and radius 6, (1, 16) is 5
  // away and inside, while (1, 1) is about 7.07 away and outside. The radius must not exceed half
  // the size, or clamp's bounds cross.
  const double cx = std::clamp(x, radius, size - radius);
  const double cy = std::clamp(y, radius, size - radius);
  return std::hypot(x - cx, y - cy) <= radius;
}

WindowIcon draw_icon() {
  constexpr int kSub = 4;
  constexpr double kSize = WindowIcon::kWidth;
  constexpr double kTile[3] = {16, 18, 20};
  constexpr double kBlue[3] = {40, 124, 255};
  // Zeroed here because pixels outside the tile are skipped below and must stay transparent.
  WindowIcon icon{};
  for (int py = 0; py < WindowIcon::kHeight; ++py) {
    for (int px = 0; px < WindowIcon::kWidth; ++px) {
      int tile = 0, mark = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const double x = px + (sx + 0.5) / kSub;
          const double y = py + (sy + 0.5) / kSub;
          if (!in_rounded_square(x, y, kSize, 6))
            continue;
          ++tile;
          // The mark's 8..56 span sits on the icon's 4..28.
          if (in_mark(x * 2, y * 2))
            ++mark;
        }
      }
      std::uint8_t* out = &icon.rgba[static_cast<std::size_t>(py * WindowIcon::kWidth + px) * 4];
      if (tile == 0)
        continue; // fully transparent
      // The colour is averaged over the samples inside the tile, not all 16, so edge pixels don't
      // darken; alpha alone carries the coverage. With 8 samples in the tile and 4 in the mark,
      // red is 28 and alpha 128.
      const double share = static_cast<double>(mark) / tile;
      for (int c = 0; c < 3; ++c) {
        out[c] = static_cast<std::uint8_t>(std::lround(kTile[c] + (kBlue[c] - kTile[c]) * share));
      }
      out[3] = static_cast<std::uint8_t>(std::lround(255.0 * tile / (kSub * kSub)));
    }
  }
  return icon;
}

} // namespace

const WindowIcon& window_icon() noexcept {
  // Drawn once, on the first call, with initialisation that is thread-safe by the language. The
  // context keeps a pointer to it, so it has to outlive every AppContext.
  static const WindowIcon icon = draw_icon();
  return icon;
}

AppContext generate_context(assets::AssetSource assets) {
  AppManifest manifest = build_manifest();
  const std::optional<SemVer> version = parse_semver(kVersionText);
  if (!version)
    core::invariant_broken("version-text-parses"); // a compiled-in constant
  PackageRecord package{std::string(kProductName), *version, "", "", std::string(kPackageName)};
  std::vector<PermissionManifest> manifests = shell_permission_manifests();
  manifests.insert(manifests.begin(), app_permission_manifest());
  CommandAuthority authority(std::move(manifests), grant_table(), {}, true);
  return AppContext{
      std::move(manifest), std::move(package), &window_icon(), std::move(authority), assets, {}};
}

} // namespace manifest
