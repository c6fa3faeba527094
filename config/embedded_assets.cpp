// Lookup in the table that lumivora_embed generates.
//
// The table holds a SipHash-1-3 key, ceil(n / 5) displacement pairs and the
// n entries in slot order. A key hashes to (g, f1, f2); its pair (d0, d1) is
// displacements[g % len] and its slot (f2 + f1 * d0 + d1) % n (arithmetic in
// lumivora/asset_hash.hpp, shared with the generator). The generator chose
// the hash key and pairs so every stored key owns its slot; any other string
// lands on some occupied slot too, so the slot's key is compared in full
// before the entry is decoded.

#include "lumivora/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "lumivora/asset_hash.hpp"

namespace lumivora {

namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Decodes a complete brotli stream. A stream that is malformed, cut short or
// followed by stray bytes yields nothing: a partial page or icon would be
// worse than the caller's not-found path.
std::optional<std::vector<uint8_t>> decode_brotli(std::span<const uint8_t> stored) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;

    // Starting at the compressed size saves the first few doublings; the
    // decoded data is almost always larger.
    std::vector<uint8_t> out;
    out.reserve(stored.size());
    out.resize(stored.size());

    const uint8_t* next_in = stored.data();
    std::size_t available_in = stored.size();
    std::size_t produced = 0;
    for (;;) {
        uint8_t* next_out = out.data() + produced;
        std::size_t available_out = out.size() - produced;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        produced = out.size() - available_out;
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0) return std::nullopt;
                out.resize(produced);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                out.resize(std::max<std::size_t>(out.size() * 2, 256));
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input given: truncated
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

}  // namespace

std::optional<std::vector<uint8_t>> EmbeddedAssets::get(std::string_view key) const {
    const AssetTable& table = *table_;
    if (table.entries.empty() || table.displacements.empty()) return std::nullopt;

    const AssetHashes hashes = asset_hashes(table.hash_key, key);
    const auto displacement = table.displacements[asset_bucket(hashes, table.displacements.size())];
    const StoredAsset& entry = table.entries[asset_slot(hashes, displacement, table.entries.size())];
    if (entry.key != key) return std::nullopt;
    return decode_brotli(entry.stored);
}

}  // namespace lumivora
