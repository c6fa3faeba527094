/*
 * Tests resolve_asset, which turns a request path into a stored key and a media type through a
 * chain of fallbacks that ends at the start page, and asset_url, which builds the address of an
 * embedded page. MapAssets serves bytes from an in-memory map. Its iterate and script_hashes
 * return nothing, so only get supplies data to the resolver.
 */
#include <gtest/gtest.h>

#include <map>

#include "lumivora/embedded_assets.hpp"
#include "lumivora/platform/asset_resolver.hpp"

namespace lumivora::platform {
namespace {

// A provider with more files than the application embeds, so that every
// fallback step can be told apart.
class MapAssets final : public AssetProvider {
public:
    explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
    // Lookup is an exact key match that copies the stored text into a new byte vector, or gives
    // nullopt when the key is absent. "/about" therefore never matches "/about.html", and the
    // resolver has to try each candidate key itself.
    std::optional<std::vector<uint8_t>> get(std::string_view key) const override {
        auto found = files_.find(std::string(key));
        if (found == files_.end()) return std::nullopt;
        return std::vector<uint8_t>(found->second.begin(), found->second.end());
    }
    std::span<const StoredAsset> iterate() const override { return {}; }
    std::vector<std::string> script_hashes(std::string_view) const override { return {}; }

private:
    std::map<std::string, std::string> files_;
};

TEST(AssetResolver, FallsBackInOrder) {
    MapAssets assets({{"/index.html", "start"},
                      {"/about.html", "about page"},
                      {"/guide/index.html", "guide"},
                      {"/a b.png", "spaced"},
                      {"/icon.png", "icon"}});
    struct Case {
        const char* path;
        const char* key;
        const char* type;
    };
    // Each row is a request path, the key it should land on, and the media type. Traced through
    // the map above: "/about" misses, so ".html" is appended; "/guide" misses, so "/index.html" is
    // appended; "%20" is decoded to a space; a path that finds nothing falls back to
    // "/index.html".
    const Case cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/icon.png", "/icon.png", "image/png"},
        {"/icon.png/", "/icon.png", "image/png"},  // one trailing slash is dropped
        {"/about", "/about.html", "text/html"},
        {"/guide", "/guide/index.html", "text/html"},
        {"/guide/", "/guide/index.html", "text/html"},
        {"/a%20b.png", "/a b.png", "image/png"},
        {"/nothing/here", "/index.html", "text/html"},  // any unknown path yields the start page
    };
    for (const auto& c : cases) {
        auto found = resolve_asset(assets, c.path);
        // The path is streamed into every check so that a failure names its case. ASSERT stops the
        // loop so that found is never dereferenced when empty.
        ASSERT_TRUE(found) << c.path;
        EXPECT_EQ(found->key, c.key) << c.path;
        EXPECT_EQ(found->media_type, c.type) << c.path;
    }
}

TEST(AssetResolver, NothingWhenEvenTheStartPageIsMissing) {
    MapAssets assets(std::map<std::string, std::string>{{"/icon.png", "icon"}});
    // With no "/index.html" there is nothing to fall back to, so an unknown path yields nothing,
    // while an exact key still resolves.
    EXPECT_FALSE(resolve_asset(assets, "/missing"));
    EXPECT_TRUE(resolve_asset(assets, "/icon.png"));
}

// Resolves against the real generated table, so the fallback serves the start page that is
// actually embedded, checked by its doctype and one fixed line of its text.
TEST(AssetResolver, ServesTheEmbeddedStartPage) {
    EmbeddedAssets assets(generated_asset_table());
    auto page = resolve_asset(assets, "/no-such-file");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->key, "/index.html");
    std::string text(page->bytes.begin(), page->bytes.end());
    EXPECT_TRUE(text.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(text.find("Chưa kết nối được Lumivora"), std::string::npos);
}

TEST(AssetResolver, AddressOfAnEmbeddedPage) {
    // A leading slash is optional: both forms give exactly one slash after the host.
    EXPECT_EQ(asset_url("index.html"), "lumivora-app://lumivora.localhost/index.html");
    EXPECT_EQ(asset_url("/icon.png"), "lumivora-app://lumivora.localhost/icon.png");
}

}  // namespace
}  // namespace lumivora::platform
