/*
 * Pins the desktop app's built-in configuration and the access decisions that rest on it. Literal
 * values are compared with the manifest, its permission and its capability, then with the grant
 * table, and the authority inside a generated context is asked about single commands. Access
 * depends on command, window label and origin class together, so the address classifier and the
 * label matcher get tables of their own. The tests keep no state between them, so their order does
 * not matter.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

namespace {

using manifest::OriginClass;

TEST(Manifest, ValuesAndPolicyText) {
  const auto m = manifest::build_manifest();
  EXPECT_EQ(m.product_name, "corvinostrIA");
  EXPECT_EQ(m.version, "1.0.0");
  EXPECT_EQ(m.identifier, "ai.corvinostria.desktop.poc");
  // The length follows from the literal above: "ai." is 3, "corvinostria." 13, "desktop." 8 and
  // "poc" 3, which makes 27.
  EXPECT_EQ(m.identifier.size(), 27u);
  // The bridge is a script message handler: pages need no connection target at all.
  EXPECT_EQ(m.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'none'; object-src 'none'; base-uri 'none'; frame-src 'none'");
  EXPECT_FALSE(m.dev_content_security_policy.has_value());
  EXPECT_TRUE(m.asset_headers.empty());
  EXPECT_EQ(m.capabilities, std::vector<std::string>{"bootstrap"});
  EXPECT_TRUE(m.declared_windows.empty());
  // All six switches have to be off: one that turns true makes the whole expression true and fails
  // the check.
  EXPECT_FALSE(m.freeze_prototype || m.bridge_global_object || m.file_scheme_enabled ||
               m.identifier_as_app_id || m.tray_icon || m.isolated_bridge);
  EXPECT_TRUE(m.file_scheme_scope.empty());
  EXPECT_EQ(m.dev_server.port, 1420);
}

TEST(Manifest, SemverParsing) {
  // The whole text must be exactly three dot-separated numbers. A lone 0 is a valid part, but a
  // leading zero as in 01 is refused, and so are an empty part, a letter and a fourth part.
  const std::pair<std::string_view, std::optional<manifest::SemVer>> cases[] = {
      {"1.0.0", manifest::SemVer{1, 0, 0}},
      {"12.34.56", manifest::SemVer{12, 34, 56}},
      {"1.0", std::nullopt},
      {"1.0.0.0", std::nullopt},
      {"01.0.0", std::nullopt},
      {"1..0", std::nullopt},
      {"1.0.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(manifest::parse_semver(text), expected) << text;
  }
}

TEST(Manifest, PermissionAndCapability) {
  const auto own = manifest::app_permission_manifest();
  EXPECT_FALSE(own.default_permission.has_value());
  // ASSERT rather than EXPECT, because with an empty list the test must end here before it indexes
  // element 0.
  ASSERT_EQ(own.permissions.size(), 1u);
  const auto& p = own.permissions[0];
  EXPECT_EQ(p.identifier, "allow-desktop-auth");
  EXPECT_FALSE(p.description.has_value());
  EXPECT_EQ(p.allow, (std::vector<std::string>{"begin_login", "cancel_login", "desktop_status"}));
  EXPECT_TRUE(p.deny.empty());

  const auto cap = manifest::bootstrap_capability();
  EXPECT_EQ(cap.identifier, "bootstrap");
  EXPECT_EQ(cap.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(cap.webviews.empty());
  EXPECT_EQ(cap.origins, OriginClass::Local);
  EXPECT_EQ(cap.permissions.size(), 3u);
}

TEST(Manifest, GrantTableIsExactlyTheFiveLocalMainGrants) {
  const auto grants = manifest::grant_table();
  std::vector<std::string> commands;
  for (const auto& g : grants) {
    commands.push_back(g.command);
    EXPECT_EQ(g.origin, OriginClass::Local) << g.command;
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << g.command;
    EXPECT_TRUE(g.webviews.empty()) << g.command;
  }
  // Vectors compare by length and order too, so an extra, missing or reordered grant fails here
  // even when every name is known.
  EXPECT_EQ(commands, (std::vector<std::string>{"begin_login", "cancel_login", "desktop_status",
                                                std::string(manifest::kEventListenCommand),
                                                std::string(manifest::kEventUnlistenCommand)}));
}

TEST(Manifest, CheckCommandAccess) {
  const auto ctx = manifest::generate_context(assets::AssetSource::embedded());
  const auto& authority = ctx.authority;
  struct Case {
    std::string_view command, window;
    OriginClass origin;
    bool allowed;
  };
  // Refused rows vary the origin, the label or the command. "mainx" and the empty label rule out
  // prefix matching in either direction, while "Main" and "Begin_login" rule out ignoring case.
  const Case cases[] = {
      {"begin_login", "main", OriginClass::Local, true},
      {"cancel_login", "main", OriginClass::Local, true},
      {"desktop_status", "main", OriginClass::Local, true},
      {manifest::kEventListenCommand, "main", OriginClass::Local, true},
      {manifest::kEventUnlistenCommand, "main", OriginClass::Local, true},
      // The relayed web app on the loopback origin, even inside the window main.
      {"begin_login", "main", OriginClass::Remote, false},
      {"desktop_status", "main", OriginClass::Remote, false},
      {manifest::kEventListenCommand, "main", OriginClass::Remote, false},
      // Other windows, near-miss labels and commands nobody granted.
      {"begin_login", "other", OriginClass::Local, false},
      {"begin_login", "mainx", OriginClass::Local, false},
      {"begin_login", "Main", OriginClass::Local, false},
      {"begin_login", "", OriginClass::Local, false},
      {"event.emit", "main", OriginClass::Local, false},
      {"window.set_title", "main", OriginClass::Local, false},
      {"app.exit", "main", OriginClass::Local, false},
      {"no_such_command", "main", OriginClass::Local, false},
      {"Begin_login", "main", OriginClass::Local, false},
  };
  for (const Case& c : cases) {
    // The same label fills the second and third fields, so no row covers a request in which the
    // two differ.
    const auto r = authority.check_command_access({c.command, c.window, c.window, c.origin});
    EXPECT_EQ(r.has_value(), c.allowed) << c.command << " in " << c.window;
    if (!r) {
      // A refusal has to name the command it turned down. The error is read only in this branch,
      // where there is no value.
      EXPECT_NE(r.error().find(std::string(c.command)), std::string::npos) << r.error();
    }
  }
}

TEST(Manifest, OriginClassOfPageAddresses) {
  const std::pair<std::string_view, OriginClass> cases[] = {
      {"corvinostria://app/index.html", OriginClass::Local},
      {"corvinostria://app", OriginClass::Local},
      {"corvinostria://app?x#y", OriginClass::Local},
      {"CORVINOSTRIA://app/", OriginClass::Local},
      {"corvinostria://app:80/", OriginClass::Remote},
      {"corvinostria://user@app/", OriginClass::Remote},
      {"corvinostria://apps/", OriginClass::Remote},
      {"corvinostria://APP/", OriginClass::Remote},
      {"corvinostria:app/", OriginClass::Remote},
      {"http://127.0.0.1:41234/", OriginClass::Remote},
      {"http://app.corvinostria.localhost/index.html", OriginClass::Remote},
      {"https://app.corvinostria.ai/", OriginClass::Remote},
      {"about:blank", OriginClass::Remote},
      {"", OriginClass::Remote},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(manifest::origin_class_of(url), expected) << url;
  }
}

TEST(Manifest, LabelPatterns) {
  // A pattern has to cover the whole label; * takes any run, even an empty one, and ? stands for
  // the i in "m?in". In "a*b*c" against "axxbyyc" the stars take "xx" and "yy"; "axxbyy" fails
  // because no c is left for the end.
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"main", "main", true},     {"main", "mainx", false}, {"main", "xmain", false},
      {"main", "", false},        {"m*", "main", true},     {"*n", "main", true},
      {"m?in", "main", true},     {"*", "", true},          {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
  };
  for (const auto& [pattern, label, expected] : cases) {
    EXPECT_EQ(manifest::label_matches(pattern, label), expected) << pattern << " " << label;
  }
}

TEST(Manifest, GenerateContextAssemblesEverything) {
  const auto source = assets::AssetSource::embedded();
  const auto ctx = manifest::generate_context(source);
  EXPECT_EQ(ctx.manifest.identifier, manifest::kIdentifier);
  EXPECT_EQ(ctx.package.name, "corvinostrIA");
  EXPECT_EQ(ctx.package.version, (manifest::SemVer{1, 0, 0}));
  EXPECT_EQ(ctx.package.authors, "");
  EXPECT_EQ(ctx.package.description, "");
  EXPECT_EQ(ctx.package.package_name, "corvinostria-desktop");
  // Compares addresses, not pixels: the context must point at the one shared icon object.
  EXPECT_EQ(ctx.icon, &manifest::window_icon());
  EXPECT_TRUE(ctx.authority.has_app_manifest());
  EXPECT_TRUE(ctx.authority.denied().empty());
  EXPECT_EQ(ctx.authority.grants().size(), 5u);
  // Equal data pointers show that the context uses the source's own entry storage and not a copy
  // of the table.
  EXPECT_EQ(ctx.assets.entries().data(), source.entries().data());
  EXPECT_TRUE(ctx.extra_page_scripts.empty());
}

} // namespace
