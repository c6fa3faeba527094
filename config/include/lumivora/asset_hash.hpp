#pragma once
// The hash behind the embedded-asset table, shared by the build-time generator
// (lumivora_embed) and the run-time lookup (EmbeddedAssets::get) so the two
// cannot place a key differently.
//
// A key string is hashed with SipHash-1-3 under the 128-bit key
// (table hash_key, 0). The 64-bit result is cut into three fields:
//   g  = bits 42..63   picks the displacement pair: displacements[g % len]
//   f1 = bits 21..41   scaled by the pair's first value
//   f2 = bits  0..20   offset
// and the entry's slot is (f2 + f1 * d0 + d1) % entry_count, computed in
// 64 bits (at most 2^21 + 2^53 + 2^32, so it never wraps).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace lumivora {

namespace detail {

struct SipState {
    uint64_t v0, v1, v2, v3;

    constexpr void round() {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
    constexpr void absorb(uint64_t m, int rounds) {
        v3 ^= m;
        for (int i = 0; i < rounds; ++i) round();
        v0 ^= m;
    }
};

}  // namespace detail

// SipHash-c-d of `data` under the key (k0, k1). Templated on the round counts
// so the tests can check the construction against the published 2-4 vectors.
template <int CompressionRounds, int FinalRounds>
constexpr uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view data) {
    detail::SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                       k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        for (std::size_t b = 0; b < 8; ++b)
            m |= uint64_t{static_cast<unsigned char>(data[i + b])} << (8 * b);
        s.absorb(m, CompressionRounds);
    }
    uint64_t last = uint64_t{data.size() & 0xff} << 56;
    for (std::size_t b = 0; whole + b < data.size(); ++b)
        last |= uint64_t{static_cast<unsigned char>(data[whole + b])} << (8 * b);
    s.absorb(last, CompressionRounds);
    s.v2 ^= 0xff;
    for (int i = 0; i < FinalRounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

struct AssetHashes {
    uint32_t g;
    uint32_t f1;
    uint32_t f2;
};

constexpr AssetHashes asset_hashes(uint64_t hash_key, std::string_view key) {
    const uint64_t h = siphash<1, 3>(hash_key, 0, key);
    return {static_cast<uint32_t>(h >> 42), static_cast<uint32_t>((h >> 21) & 0x1fffff),
            static_cast<uint32_t>(h & 0x1fffff)};
}

// Index of the displacement pair; bucket_count must not be 0.
constexpr std::size_t asset_bucket(const AssetHashes& h, std::size_t bucket_count) {
    return h.g % bucket_count;
}

// Slot of the entry; entry_count must not be 0.
constexpr std::size_t asset_slot(const AssetHashes& h, std::pair<uint32_t, uint32_t> displacement,
                                 std::size_t entry_count) {
    const uint64_t mixed = uint64_t{h.f2} + uint64_t{h.f1} * displacement.first + displacement.second;
    return static_cast<std::size_t>(mixed % entry_count);
}

}  // namespace lumivora
