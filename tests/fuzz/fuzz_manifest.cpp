// The update manifest as the update service sends it. A manifest that reads
// gives a package choice or a clear refusal, and its version compares with
// the running one; the date check reads any text.

#include "fuzz_support.hpp"
#include "lumivora/platform/updater.hpp"

using namespace lumivora;
using namespace lumivora::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    (void)is_rfc3339_date_time(text);
    auto manifest = read_manifest(text);
    if (!manifest) {
        fuzz::check(!manifest.error().message.empty(), "a refused manifest without a reason");
        return 0;
    }
    fuzz::check(manifest->platforms.has_value() != manifest->flat.has_value(),
                "a manifest with both or neither of per-platform and flat entries");
    if (manifest->pub_date) fuzz::check(is_rfc3339_date_time(*manifest->pub_date), "an accepted date that is not RFC 3339");
    static const std::vector<std::string> keys = build_target().platform_keys();
    auto entry = choose_package(*manifest, keys);
    if (entry) {
        auto again = parse_url(entry->url.href());
        fuzz::check(again.ok(), "a package URL that does not parse again", entry->url.href());
    }
    static const Version running = *parse_version("0.2.1");
    (void)should_offer(manifest->version, running);
    (void)should_offer(manifest->version, running, true);
    (void)to_string(manifest->version);
    return 0;
}
