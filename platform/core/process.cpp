/*
 * Linux process helpers: reading this process's own arguments from /proc, choosing the temporary
 * folder, getting the working directory, and checking and repairing UTF-8. UTF-8 validity is
 * decided one sequence at a time by sequence_length, which both is_valid_utf8 and to_valid_utf8
 * use.
 */
#include "lumivora/platform/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace lumivora::platform {

namespace {

// Length of the well-formed UTF-8 sequence that starts at `i`, or 0.
size_t sequence_length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned lead = byte(i);
    if (lead <= 0x7F) return 1;
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;
    // Lead bytes 0x80 to 0xC1 and 0xF5 and above fall to the final else: 0xC0 and 0xC1 could only
    // start overlong two-byte forms, and 0xF5 and above would exceed U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (i + length > text.size()) return 0;
    // Only the second byte has a narrowed range. For example, E0 80 80 fails here because a second
    // byte after E0 must be at least A0.
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::vector<std::string> split_argument_block(std::string_view block) {
    std::vector<std::string> arguments;
    while (!block.empty()) {
        size_t end = block.find('\0');
        if (end == std::string_view::npos) end = block.size();
        arguments.emplace_back(block.substr(0, end));
        // A trailing NUL ends the last argument without adding an empty one: "a\0b\0" gives "a"
        // and "b", while "a\0\0b" keeps an empty argument in the middle.
        block.remove_prefix(end == block.size() ? end : end + 1);
    }
    return arguments;
}

std::vector<std::string> process_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    if (!file) return {};
    std::string block((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return split_argument_block(block);
}

std::filesystem::path temporary_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    // Only an absolute TMPDIR is used; a relative or empty value falls back to /tmp.
    if (tmpdir && *tmpdir == '/') return tmpdir;
    return "/tmp";
}

std::string current_directory() {
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size())) {
            // getcwd wrote a NUL-terminated path into the larger buffer, so the string is cut at
            // that NUL.
            buffer.resize(buffer.find('\0'));
            return buffer;
        }
        // The buffer doubles while the path is too long, up to a last try with 2 MiB. Any other
        // error gives an empty string.
        if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t length = sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (size_t length = sequence_length(text, i)) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            // Each invalid byte becomes one U+FFFD and scanning resumes at the next byte, so a
            // broken multi-byte sequence can yield several replacements.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace lumivora::platform
