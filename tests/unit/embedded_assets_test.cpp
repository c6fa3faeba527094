/*
 * Tests the embedded asset table. A key is hashed with the table's hash key, a bucket's
 * displacement pair picks its slot, and the whole key is then compared before the stored bytes are
 * decoded. The table also has to reproduce the source files exactly, turn away near-miss keys and
 * damaged streams, and keep its SipHash matching published vectors. Hand-built one-entry tables
 * isolate the key comparison and the decoder from the hashing.
 */
#include "lumivora/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lumivora/asset_hash.hpp"

namespace lumivora {
namespace {

using namespace std::string_view_literals;

// Recomputes a key's slot the same way lookup does. The bucket is chosen among
// displacements.size() buckets, and that bucket's pair maps the hash into entries.size() slots.
std::size_t slot_of(const AssetTable& table, std::string_view key) {
    const AssetHashes h = asset_hashes(table.hash_key, key);
    return asset_slot(h, table.displacements[asset_bucket(h, table.displacements.size())],
                      table.entries.size());
}

// Returns an entry's raw stored (still encoded) bytes so that hand-built tables can reuse them. A
// missing key is logged as a failure and gives an empty span.
std::span<const uint8_t> stored_bytes(std::string_view key) {
    for (const StoredAsset& e : generated_asset_table().entries)
        if (e.key == key) return e.stored;
    ADD_FAILURE() << "no stored entry " << key;
    return {};
}

uint32_t big_endian32(const std::vector<uint8_t>& b, std::size_t at) {
    // PNG stores integers big-endian: for example bytes 00 00 02 00 give 512.
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Published SipHash-2-4 vectors (key 00..0f); 1-3 differs only in round counts.
TEST(AssetHash, SipHashMatchesReferenceVectors) {
    // These two words are the key bytes 00..0f read little-endian, so byte 00 is the low byte of
    // k0.
    constexpr uint64_t k0 = 0x0706050403020100ULL;
    constexpr uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    // A static_assert checks that siphash can be evaluated at compile time, here for the empty
    // message.
    static_assert(siphash<2, 4>(k0, k1, "") == 0x726fdb47dd0e0e31ULL);
    // Fifteen bytes make one full 8-byte block plus a 7-byte tail, which exercises the final
    // partial-block path.
    constexpr std::array<char, 15> message{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const uint64_t hash = siphash<2, 4>(k0, k1, std::string_view(message.data(), message.size()));
    EXPECT_EQ(hash, 0xa129ca6149be45e5ULL);
}

TEST(EmbeddedAssets, ServesTheIconAsA512PixelRgbPng) {
    const EmbeddedAssets assets(generated_asset_table());
    const auto icon = assets.get("/icon.png");
    ASSERT_TRUE(icon.has_value());
    // 33 bytes is the 8-byte signature plus the IHDR chunk: 4 for the length, 4 for the type, 13
    // of data and 4 of CRC.
    ASSERT_GE(icon->size(), 33u);
    const std::array<uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), icon->begin()));
    // Bytes 8 to 11 hold the chunk length and bytes 12 to 15 its type.
    EXPECT_EQ(std::string(icon->begin() + 12, icon->begin() + 16), "IHDR");
    EXPECT_EQ(big_endian32(*icon, 16), 512u);  // width
    EXPECT_EQ(big_endian32(*icon, 20), 512u);  // height
    EXPECT_EQ((*icon)[24], 8);                 // bit depth
    EXPECT_EQ((*icon)[25], 2);                 // colour type: RGB, no alpha
    EXPECT_EQ((*icon)[28], 0);                 // not interlaced
}

TEST(EmbeddedAssets, ServesTheStartPage) {
    const EmbeddedAssets assets(generated_asset_table());
    const auto page = assets.get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(page->data()), page->size())
                    .starts_with("<!DOCTYPE html>"));
}

// Compression and decoding together must give back the source files exactly.
TEST(EmbeddedAssets, DecodedEntriesEqualTheSourceFiles) {
    // The source root is two directories above this file. When the files are not at that path the
    // test is skipped rather than failed.
    const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path() / ".." / "..";
    const EmbeddedAssets assets(generated_asset_table());
    for (const auto& [key, file] : {std::pair{"/index.html", "dist/index.html"}, {"/icon.png", "dist/icon.png"}}) {
        std::ifstream in(root / file, std::ios::binary);
        if (!in) GTEST_SKIP() << "source tree not reachable from " << __FILE__;
        // Reads the whole file as raw bytes so that the comparison is byte for byte.
        const std::vector<uint8_t> expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const auto decoded = assets.get(key);
        ASSERT_TRUE(decoded.has_value()) << key;
        EXPECT_EQ(*decoded, expected) << key;
    }
}

TEST(EmbeddedAssets, KeysThatAreNotStoredYieldNothing) {
    const EmbeddedAssets assets(generated_asset_table());
    // These are near misses of the stored keys: no leading slash, a shorter extension, a trailing
    // slash, different case, a doubled slash, an embedded NUL (the "sv" literal keeps the NUL in
    // its length) and the empty key.
    for (const std::string_view key : {""sv, "/"sv, "index.html"sv, "icon.png"sv, "/index.htm"sv,
                                       "/index.html/"sv, "/INDEX.HTML"sv, "//index.html"sv,
                                       "/index.html\0"sv, "/missing.js"sv}) {
        EXPECT_FALSE(assets.get(key).has_value()) << '"' << key << '"';
    }
}

// Every string lands on some occupied slot; only the full key comparison
// tells a stranger from the entry that owns it.
TEST(EmbeddedAssets, KeyHashingToAnOccupiedSlotYieldsNothing) {
    const AssetTable& table = generated_asset_table();
    const EmbeddedAssets assets(table);
    for (const StoredAsset& owner : table.entries) {
        const std::size_t slot = slot_of(table, owner.key);
        std::string stranger;
        // Appends "?v=0", "?v=1" and so on to the owner's key until a candidate hashes to the
        // owner's slot, giving up after 10000 tries.
        for (int i = 0; i < 10000 && stranger.empty(); ++i) {
            const std::string candidate = std::string(owner.key) + "?v=" + std::to_string(i);
            if (slot_of(table, candidate) == slot) stranger = candidate;
        }
        ASSERT_FALSE(stranger.empty()) << "no probe key shares the slot of " << owner.key;
        EXPECT_FALSE(assets.get(stranger).has_value()) << stranger;
    }
}

TEST(EmbeddedAssets, IterateListsTheStoredEntriesInSlotOrder) {
    const AssetTable& table = generated_asset_table();
    const EmbeddedAssets assets(table);
    const auto entries = assets.iterate();
    // Two entries need a single displacement bucket, since there is one bucket for every five
    // entries, rounded up.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.data(), table.entries.data());  // the table itself, not a copy
    EXPECT_EQ(table.displacements.size(), 1u);        // ceil(2 / 5)
    std::set<std::string_view> keys;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Entry i sits in the slot its own key hashes to, so a lookup needs only one key
        // comparison.
        EXPECT_EQ(slot_of(table, entries[i].key), i) << entries[i].key;
        EXPECT_FALSE(entries[i].stored.empty());
        keys.insert(entries[i].key);
    }
    EXPECT_EQ(keys, (std::set<std::string_view>{"/icon.png", "/index.html"}));
}

TEST(EmbeddedAssets, WindowIconIs32PixelRgbaWithTransparentCorners) {
    const IconPixels icon = generated_window_icon();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 by 32 pixels at 4 bytes each makes 4096 bytes, stored row by row with alpha at offset 3
    // of each pixel.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    const auto alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 0), 0);
    EXPECT_EQ(alpha(0, 31), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 0), 255);  // the tile itself is opaque
    EXPECT_EQ(alpha(16, 16), 255);
}

// A one-entry table: every key lands on slot 0, so only the comparison and
// the decoder decide.
AssetTable single_entry_table(const StoredAsset& entry) {
    // A single bucket with a zero displacement pair over a single entry.
    static constexpr std::pair<uint32_t, uint32_t> kPairs[] = {{0, 0}};
    return AssetTable{0x1234, kPairs, std::span<const StoredAsset>(&entry, 1)};
}

TEST(EmbeddedAssets, HandBuiltTableComparesTheWholeKey) {
    // The start page's encoded bytes are stored under another key, and decoding succeeds under
    // that key too.
    const StoredAsset entry{"/a/page.html", stored_bytes("/index.html")};
    const AssetTable table = single_entry_table(entry);
    const EmbeddedAssets assets(table);
    EXPECT_TRUE(assets.get("/a/page.html").has_value());
    // A shorter key, a longer one, another directory and the empty key all miss even though each
    // lands on slot 0.
    for (const std::string_view key : {"/a/page.htm"sv, "/a/page.html5"sv, "/b/page.html"sv, ""sv})
        EXPECT_FALSE(assets.get(key).has_value()) << '"' << key << '"';
}

TEST(EmbeddedAssets, CorruptStreamYieldsNothing) {
    const std::span<const uint8_t> good = stored_bytes("/index.html");
    // More than 8 bytes means the truncated cases are non-empty and differ from one another.
    ASSERT_GT(good.size(), 8u);
    std::vector<uint8_t> trailing(good.begin(), good.end());
    trailing.push_back(0);
    // Four bytes whose header declares a reserved window size.
    const std::vector<uint8_t> reserved_window{0x11, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> noise(64, 0xff);

    const struct {
        const char* what;
        std::span<const uint8_t> stored;
    } cases[] = {
        {"empty", {}},
        {"last byte missing", good.first(good.size() - 1)},
        {"cut in half", good.first(good.size() / 2)},
        {"bytes after the end", trailing},
        {"reserved window size", reserved_window},
        {"noise", noise},
    };
    // Each damaged stream is placed in a one-entry table so that lookup reaches the decoder.
    // Truncation, extra bytes after the end, a bad header and noise all give nothing rather than
    // partial output.
    for (const auto& c : cases) {
        const StoredAsset entry{"/index.html", c.stored};
        const AssetTable table = single_entry_table(entry);
        EXPECT_FALSE(EmbeddedAssets(table).get("/index.html").has_value()) << c.what;
    }
}

TEST(EmbeddedAssets, EmptyTableYieldsNothing) {
    const StoredAsset entry{"/index.html", stored_bytes("/index.html")};
    // no_entries keeps real buckets but has zero entries, and no_pairs has an entry but zero
    // buckets. Either size being zero must make get yield nothing.
    const AssetTable no_entries{0, generated_asset_table().displacements, {}};
    const AssetTable no_pairs{0, {}, std::span<const StoredAsset>(&entry, 1)};
    EXPECT_FALSE(EmbeddedAssets(no_entries).get("/index.html").has_value());
    EXPECT_FALSE(EmbeddedAssets(no_pairs).get("/index.html").has_value());
    // With no entries, iterate gives an empty span.
    EXPECT_TRUE(EmbeddedAssets(no_entries).iterate().empty());
}

}  // namespace
}  // namespace lumivora
