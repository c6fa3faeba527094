#pragma once
// The start page and icon, brotli-compressed in a perfect-hash table that a
// build-time generator emits. A lookup hashes the key once and compares at
// most one stored key; the entry is then decoded in full into a new buffer.

#include <cstdint>
#include <span>
#include <utility>

#include "lumivora/asset_provider.hpp"

namespace lumivora {

struct AssetTable {
    uint64_t hash_key;
    std::span<const std::pair<uint32_t, uint32_t>> displacements;
    std::span<const StoredAsset> entries;
};

// Pixels of the default window icon: RGBA, row by row from the top.
struct IconPixels {
    std::span<const uint8_t> rgba;
    uint32_t width;
    uint32_t height;
};

// Generated at build time from dist/ and icons/32x32.png.
const AssetTable& generated_asset_table();
IconPixels generated_window_icon();

class EmbeddedAssets final : public AssetProvider {
public:
    explicit EmbeddedAssets(const AssetTable& table) : table_(&table) {}

    std::optional<std::vector<uint8_t>> get(std::string_view key) const override;
    std::span<const StoredAsset> iterate() const override { return table_->entries; }
    // No content security policy is configured, so there are never any.
    std::vector<std::string> script_hashes(std::string_view) const override { return {}; }

private:
    const AssetTable* table_;
};

}  // namespace lumivora
