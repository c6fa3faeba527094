// Deciding page requests: every command a page asks for goes through this,
// on the main thread.

#include <benchmark/benchmark.h>

#include "lumivora/access_control.hpp"
#include "lumivora/platform/page_requests.hpp"
#include "capability.hpp"

namespace {

using namespace lumivora;

AccessControl app_tables() {
    AccessControl access(build_permission_catalog());
    auto rule = shell::title_bar_capability("https://hoc.lumivora.vn");
    if (!rule || !access.add_rule(*rule)) std::abort();
    return access;
}

const UrlParts service_page{"https", "", "", "hoc.lumivora.vn", "", "/workspace", "tab=1", ""};
const UrlParts video_page{"https", "", "", "player.vimeo.com", "", "/video/1", "", ""};

void decide(benchmark::State& state, const char* key, const UrlParts& page, bool expect_allowed) {
    const AccessControl access = app_tables();
    const PageOrigin origin = PageOrigin::remote(page);
    for (auto _ : state) {
        auto grants = access.decide(key, "main", "main", origin);
        if (grants.has_value() != expect_allowed) std::abort();
        benchmark::DoNotOptimize(grants);
    }
}

void BM_DecideGranted(benchmark::State& state) {
    decide(state, "plugin:window|set_background_color", service_page, true);
}
// A granted command from another origin: the grants are found and their
// patterns matched, then refused.
void BM_DecideRefusedOtherOrigin(benchmark::State& state) {
    decide(state, "plugin:window|set_background_color", video_page, false);
}
// A command no rule grants: refused at the table lookup.
void BM_DecideRefusedUngranted(benchmark::State& state) { decide(state, "plugin:window|close", service_page, false); }

// The bridge's whole decision, with the page address parsed.
void BM_AdmitPageRequest(benchmark::State& state) {
    const AccessControl access = app_tables();
    const platform::PageRequest request{"main", "https://hoc.lumivora.vn/workspace?tab=1",
                                        "plugin:window|set_background_color", Json::object()};
    for (auto _ : state) {
        auto admission = platform::admit_page_request(access, request);
        if (admission.refusal) std::abort();
        benchmark::DoNotOptimize(admission);
    }
}

}  // namespace

BENCHMARK(BM_DecideGranted);
BENCHMARK(BM_DecideRefusedOtherOrigin);
BENCHMARK(BM_DecideRefusedUngranted);
BENCHMARK(BM_AdmitPageRequest);
BENCHMARK_MAIN();
