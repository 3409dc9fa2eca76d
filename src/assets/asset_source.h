#pragma once
// The web assets compiled into the program: every file of the built web directory as one brotli
// stream, keyed by its absolute path, with the script hash sources the page policy needs.
// Lookups are exact (byte for byte, case-sensitive) over tables sorted at build time, so a
// lookup allocates nothing and touches no file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace assets {

// One stored file: its key ("/index.html") and its complete brotli stream.
struct StoredAsset {
  std::string_view path;
  std::span<const std::uint8_t> stream;
};

// The inline-script hash sources of one HTML page, in document order.
struct PageScriptHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

// The static tables, as the build generates them. `assets` and `pages` are sorted by path
// (byte-wise); `script_hashes` is sorted by its text.
struct AssetTables {
  std::span<const StoredAsset> assets;
  std::span<const std::string_view> script_hashes;
  std::span<const PageScriptHashes> pages;
};

// The tables generated from the web directory at build time.
const AssetTables& embedded_tables() noexcept;

class AssetSource {
public:
  explicit AssetSource(const AssetTables& tables) noexcept : tables_(tables) {}
  // The compiled-in tables.
  static AssetSource embedded() noexcept { return AssetSource(embedded_tables()); }

  // The decompressed file of the exact key; nothing when the path is no key or its stream does
  // not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  // The stored entry of the exact key, still compressed; no allocation.
  const StoredAsset* find(std::string_view path) const noexcept;
  // `script_hashes` followed by the page's own inline-script hashes (none for other paths).
  std::vector<std::string_view> hashes_for_page(std::string_view path) const;
  std::span<const StoredAsset> entries() const noexcept { return tables_.assets; }
  std::span<const std::string_view> script_hashes() const noexcept { return tables_.script_hashes; }
  std::span<const PageScriptHashes> page_script_hashes() const noexcept { return tables_.pages; }

private:
  AssetTables tables_;
};

} // namespace assets
