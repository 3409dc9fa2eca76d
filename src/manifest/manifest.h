#pragma once
// The program's compiled-in configuration for the window shell: product record, content
// security policy, the one capability and its grants, the command authority that the shell asks
// before any command call reaches the dispatcher, and the default window icon.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_source.h"

namespace manifest {

inline constexpr std::string_view kProductName = "corvinostrIA";
inline constexpr std::string_view kVersionText = "1.0.0";
inline constexpr std::string_view kIdentifier = "ai.corvinostria.desktop.poc";
inline constexpr std::string_view kPackageName = "corvinostria-desktop";
inline constexpr std::string_view kMainWindowLabel = "main";

inline constexpr std::string_view kPermissionDesktopAuth = "allow-desktop-auth";
inline constexpr std::string_view kCapabilityBootstrap = "bootstrap";

// The shell's own commands for subscribing a page to an event and ending that subscription, and
// the permissions that open them.
inline constexpr std::string_view kEventListenCommand = "event.listen";
inline constexpr std::string_view kEventUnlistenCommand = "event.unlisten";
inline constexpr std::string_view kPermissionEventListen = "event:allow-listen";
inline constexpr std::string_view kPermissionEventUnlisten = "event:allow-unlisten";

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// "MAJOR.MINOR.PATCH", digits only, no leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

struct DevServer {
  std::string host = "127.0.0.1";
  std::uint16_t port = 1420;
};

struct AppManifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;
  std::optional<std::string> dev_content_security_policy;         // none
  std::vector<std::pair<std::string, std::string>> asset_headers; // none
  bool shell_may_amend_policy = true;    // every directive: nonces and hashes are added when served
  std::vector<std::string> capabilities; // {"bootstrap"}
  std::vector<std::string> declared_windows; // none: "main" is built in code
  bool isolated_bridge = false;
  bool freeze_prototype = false;
  bool bridge_global_object = false;
  bool file_scheme_enabled = false;
  std::vector<std::string> file_scheme_scope; // empty
  bool identifier_as_app_id = false;
  bool tray_icon = false;
  // Build-only settings; nothing reads them at run time.
  DevServer dev_server;
  std::string frontend_dist = "../dist";
  std::vector<std::string> bundle_icons;
};

struct PackageRecord {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allow; // commands, in order
  std::vector<std::string> deny;
};

struct PermissionManifest {
  std::string key; // the name the manifest is registered under
  std::optional<std::string> default_permission;
  std::vector<Permission> permissions;
};

enum class OriginClass { Local, Remote };

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // label patterns
  std::vector<std::string> webviews; // label patterns
  OriginClass origins = OriginClass::Local;
  std::vector<std::string> permissions;
};

struct Grant {
  std::string command;
  OriginClass origin = OriginClass::Local;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

// One command call from a page, as the shell's bridge sees it.
struct CommandCall {
  std::string_view command;
  std::string_view window_label;
  std::string_view webview_label;
  OriginClass origin = OriginClass::Remote;
};

// The origin class of a page address: local only for the local asset origin (its custom scheme
// and host, no user info, no port); remote for everything else, the loopback origin included.
OriginClass origin_class_of(std::string_view page_url);

// Glob match of a label pattern ('*' any run, '?' one character); "main" matches only "main".
bool label_matches(std::string_view pattern, std::string_view label);

class CommandAuthority {
public:
  CommandAuthority(std::vector<PermissionManifest> manifests, std::vector<Grant> grants,
                   std::vector<Grant> denied, bool has_app_manifest);

  // Ok when the call may reach the dispatcher (or the shell's event subscription); otherwise
  // the refusal text that the page's call fails with, naming the command.
  std::expected<void, std::string> check_command_access(const CommandCall& call) const;

  const std::vector<PermissionManifest>& manifests() const noexcept { return manifests_; }
  const std::vector<Grant>& grants() const noexcept { return grants_; }
  const std::vector<Grant>& denied() const noexcept { return denied_; }
  bool has_app_manifest() const noexcept { return has_app_manifest_; }

private:
  std::vector<PermissionManifest> manifests_;
  std::vector<Grant> grants_;
  std::vector<Grant> denied_;
  bool has_app_manifest_;
};

// The default window icon: 32 x 32, RGBA8, rows top to bottom.
struct WindowIcon {
  static constexpr int kWidth = 32;
  static constexpr int kHeight = 32;
  std::array<std::uint8_t, kWidth * kHeight * 4> rgba;
};
const WindowIcon& window_icon() noexcept;

struct AppContext {
  AppManifest manifest;
  PackageRecord package;
  const WindowIcon* icon = nullptr;
  CommandAuthority authority;
  assets::AssetSource assets;
  std::vector<std::string> extra_page_scripts; // none
};

// Pieces of the context, also used on their own by tests and the shell.
AppManifest build_manifest();
PermissionManifest app_permission_manifest();
std::vector<PermissionManifest> shell_permission_manifests();
Capability bootstrap_capability();
std::vector<Grant> grant_table();

// Builds the whole context; reads no file and no environment variable.
AppContext generate_context(assets::AssetSource assets);

} // namespace manifest
