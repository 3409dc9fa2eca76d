/*
 * Finds stored assets by exact path with a binary search over tables that must already be sorted,
 * and decompresses a brotli stream only when get asks for the bytes.
 */
#include "assets/asset_source.h"

#include <algorithm>

#include "assets/brotli.h"

namespace assets {

namespace {

// The tables are sorted by std::string_view's ordering (byte-wise, unsigned), the same ordering
// the build tool sorts with.
template <class T> const T* find_sorted(std::span<const T> items, std::string_view key) noexcept {
  const auto it = std::lower_bound(items.begin(), items.end(), key,
                                   [](const T& item, std::string_view k) { return item.path < k; });
  // lower_bound gives the first entry not below the key, which may be another path: with "/a" and
  // "/c" stored, "/b" lands on "/c", so equality is checked as well.
  if (it == items.end() || it->path != key)
    return nullptr;
  return &*it;
}

} // namespace

const StoredAsset* AssetSource::find(std::string_view path) const noexcept {
  return find_sorted(tables_.assets, path);
}

std::optional<std::vector<std::uint8_t>> AssetSource::get(std::string_view path) const {
  const StoredAsset* entry = find(path);
  if (!entry)
    return std::nullopt;
  return brotli_decode(entry->stream);
}

std::vector<std::string_view> AssetSource::hashes_for_page(std::string_view path) const {
  std::vector<std::string_view> out(tables_.script_hashes.begin(), tables_.script_hashes.end());
  if (const PageScriptHashes* page = find_sorted(tables_.pages, path)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

} // namespace assets
