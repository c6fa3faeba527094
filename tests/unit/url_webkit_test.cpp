// The engine is the oracle for host names: every URL that WebKit's own parser
// on this system writes must parse here with the same host, or a page could
// reach a URL the shell cannot place. The table (tests/data/webkit-urls.tsv)
// comes from tests/tools/webkit_url_table.c, which sends generated host names
// through WebKitURIRequest; regenerate it with
//   <build>/tests/tools/lumivora_webkit_url_table 1 100000 > tests/data/webkit-urls.tsv
// LUMIVORA_WEBKIT_URL_TABLE names another table (the live check in ctest
// makes a fresh one).

#include "lumivora/url.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace lumivora {
namespace {

std::string table_path() {
    if (const char* path = std::getenv("LUMIVORA_WEBKIT_URL_TABLE"); path && *path) return path;
    return std::string(LUMIVORA_TEST_DATA_DIR) + "/webkit-urls.tsv";
}

TEST(WebKitUrls, EveryUrlWebKitWritesParsesWithTheSameHost) {
    std::ifstream in(table_path());
    ASSERT_TRUE(in) << "cannot read " << table_path();
    size_t rows = 0, refused = 0, other_host = 0, other_href = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t tab1 = line.find('\t');
        const size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        ASSERT_NE(tab2, std::string::npos) << "bad row: " << line;
        const std::string input = line.substr(0, tab1);
        const std::string href = line.substr(tab1 + 1, tab2 - tab1 - 1);
        const std::string host = line.substr(tab2 + 1);
        ++rows;
        auto url = parse_url(href);
        if (!url.ok()) {
            ++refused;
            ADD_FAILURE() << href << " (from " << input << ") is refused: " << url.error().message;
            continue;
        }
        if (url.value().host() != host) {
            ++other_host;
            ADD_FAILURE() << href << " (from " << input << ") parses with host "
                          << url.value().host().value_or("<none>") << ", WebKit's is " << host;
        } else if (url.value().href() != href) {
            // Not the point of the table, but worth knowing.
            ++other_href;
            ADD_FAILURE() << href << " (from " << input << ") serialises as " << url.value().href();
        }
    }
    std::printf("%zu WebKit URLs: %zu refused, %zu with another host, %zu written otherwise\n", rows,
                refused, other_host, other_href);
    EXPECT_GT(rows, 1000u);
}

}  // namespace
}  // namespace lumivora
