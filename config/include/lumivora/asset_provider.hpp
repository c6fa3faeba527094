#pragma once
// The window shell's view of the files compiled into the program. The shell
// serves embedded pages from whatever implements this; the application's
// implementation is EmbeddedAssets.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumivora {

struct StoredAsset {
    std::string_view key;               // "/index.html"
    std::span<const uint8_t> stored;    // as compiled in (compressed)
};

class AssetProvider {
public:
    virtual ~AssetProvider() = default;

    // Decoded bytes of the entry whose key equals `key`, in a new buffer.
    virtual std::optional<std::vector<uint8_t>> get(std::string_view key) const = 0;
    // Every entry as stored, in table order; nothing is decoded or copied.
    virtual std::span<const StoredAsset> iterate() const = 0;
    // Content-security hashes for an HTML path (global ones first).
    virtual std::vector<std::string> script_hashes(std::string_view html_path) const = 0;
};

}  // namespace lumivora
