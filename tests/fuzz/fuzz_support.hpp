#pragma once
// Shared by the harnesses: splitting one input into several texts, and a
// check that stops the run with a message, so that a broken property is a
// finding like a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace lumivora::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at `separator` into at most `count` pieces; the last piece
// keeps the rest. Missing pieces are empty.
inline std::vector<std::string_view> fields(std::string_view text, size_t count, char separator = '\n') {
    std::vector<std::string_view> out;
    while (out.size() + 1 < count) {
        size_t at = text.find(separator);
        if (at == std::string_view::npos) break;
        out.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    out.push_back(text);
    out.resize(count);
    return out;
}

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "property broken: %s\n", what);
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
    if (!ok) fail(what, detail);
}

}  // namespace lumivora::fuzz
