// lumivora_embed: compiles files into the program as a brotli-compressed,
// perfect-hash table, plus the default window icon as raw RGBA.
//
//   lumivora_embed --out <file.cpp> --icon32 <png> --asset <key>=<path> [...]
//
// Table layout (lookup side: config/embedded_assets.cpp; hash and slot
// arithmetic: lumivora/asset_hash.hpp):
//   - hash_key: 64-bit SipHash-1-3 key chosen here;
//   - displacements: ceil(n / 5) pairs (d0, d1);
//   - entries: n (key, brotli stream) in slot order.
// A key hashes to (g, f1, f2); its pair is displacements[g % len] and its slot
// (f2 + f1 * d0 + d1) % n. Construction hashes every key, groups the keys by
// pair index, and places the fullest groups first, trying (d0, d1) in order
// until the whole group lands on distinct free slots. A group that fits
// nowhere means a bad hash key: the next one from a fixed sequence is tried,
// so the same inputs always give the same output file.
//
// The output is written through a temporary file and renamed into place, and
// is left untouched when its content would not change, so builds that do not
// touch the inputs do not recompile it.

#include <brotli/encode.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "lumivora/asset_hash.hpp"

namespace {

namespace fs = std::filesystem;

// Average number of keys that share one displacement pair; 12 assets give (12 + 4) / 5 = 3 pairs.
constexpr std::size_t kKeysPerPair = 5;
constexpr uint32_t kIconSide = 32;
// Upper bound on the candidate hash keys build_table tries before giving up.
constexpr int kMaxHashKeyTries = 10000;

// Every error the tool reports on purpose; main prints its message and exits with status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct AssetArg {
    std::string key;
    fs::path path;
};

struct Options {
    fs::path out;
    fs::path icon32;
    std::vector<AssetArg> assets;
};

// raw_size is the length of the file before compression; stored holds the brotli stream that is
// emitted.
struct Asset {
    std::string key;
    std::size_t raw_size = 0;
    std::vector<uint8_t> stored;
};

// slot_to_asset maps each slot to an index into the assets vector; displacements is indexed by
// bucket.
struct Table {
    uint64_t hash_key = 0;
    std::vector<std::pair<uint32_t, uint32_t>> displacements;
    std::vector<std::size_t> slot_to_asset;
};

constexpr const char* kUsage =
    "usage: lumivora_embed --out <file.cpp> --icon32 <png> --asset <key>=<path> [--asset ...]";

// Every flag takes exactly one value, so a flag at the end of argv is an error rather than being
// ignored.
Options parse_args(int argc, char** argv) {
    Options opt;
    bool have_out = false;
    bool have_icon = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg != "--out" && arg != "--icon32" && arg != "--asset")
            throw Failure("unknown argument '" + std::string(arg) + "'\n" + kUsage);
        if (i + 1 >= argc) throw Failure(std::string(arg) + " needs a value\n" + kUsage);
        const std::string_view value = argv[++i];
        if (arg == "--out") {
            if (have_out) throw Failure("--out given twice");
            opt.out = value;
            have_out = true;
        } else if (arg == "--icon32") {
            if (have_icon) throw Failure("--icon32 given twice");
            opt.icon32 = value;
            have_icon = true;
        } else {
            // The value is split at the first '=', so a key can never contain '=' but a path can;
            // an empty path after '=' is rejected.
            const auto eq = value.find('=');
            if (eq == std::string_view::npos || eq + 1 == value.size())
                throw Failure("--asset '" + std::string(value) + "' is not <key>=<path>");
            const std::string key(value.substr(0, eq));
            // Keys are URL paths; one without the slash could never be asked for.
            if (key.empty() || key.front() != '/')
                throw Failure("asset key '" + key + "' must start with '/'");
            opt.assets.push_back({key, fs::path(value.substr(eq + 1))});
        }
    }
    // An empty path counts as missing, so "--out ''" fails just like leaving the flag out.
    if (!have_out || opt.out.empty()) throw Failure(std::string("--out is required\n") + kUsage);
    if (!have_icon || opt.icon32.empty()) throw Failure(std::string("--icon32 is required\n") + kUsage);
    if (opt.assets.empty()) throw Failure(std::string("at least one --asset is required\n") + kUsage);

    // The views point into opt.assets, which is not modified while the set is in use; duplicates
    // are checked only after all flags are parsed.
    std::set<std::string_view> seen;
    for (const AssetArg& a : opt.assets)
        if (!seen.insert(a.key).second) throw Failure("asset key '" + a.key + "' given twice");
    return opt;
}

std::vector<uint8_t> read_file(const fs::path& path) {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into the Failure below rather
    // than a filesystem exception.
    if (!fs::is_regular_file(path, ec))
        throw Failure("cannot read '" + path.string() + "': not an existing file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot open '" + path.string() + "'");
    std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reaching the end sets eof and fail, which is normal here; only badbit indicates a real read
    // error.
    if (in.bad()) throw Failure("error while reading '" + path.string() + "'");
    return data;
}

std::vector<uint8_t> brotli_compress(const std::vector<uint8_t>& raw, const fs::path& path) {
    // This is a worst-case bound used to size the buffer; a return of 0 means the input is beyond
    // what the encoder accepts.
    std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
    if (size == 0) throw Failure("'" + path.string() + "' is too large to compress");
    std::vector<uint8_t> out(size);
    // size is both input and output: the buffer capacity going in, the real compressed length
    // coming out, which the resize below trims to.
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC,
                               raw.size(), raw.data(), &size, out.data()))
        throw Failure("brotli could not compress '" + path.string() + "'");
    out.resize(size);
    return out;
}

std::vector<uint8_t> decode_icon(const fs::path& path) {
    const std::vector<uint8_t> file = read_file(path);
    // The PNG signature is checked before libpng is involved, so any non-PNG file gets a plain
    // message.
    if (file.size() < 8 || png_sig_cmp(file.data(), 0, 8) != 0)
        throw Failure("'" + path.string() + "' is not a PNG file");
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size()))
        throw Failure("'" + path.string() + "' is not a readable PNG: " + image.message);
    if (image.width != kIconSide || image.height != kIconSide) {
        const std::string size = std::to_string(image.width) + "x" + std::to_string(image.height);
        // begin_read has already allocated state, so it is released before throwing on a wrong
        // size.
        png_image_free(&image);
        throw Failure("'" + path.string() + "' is " + size + " pixels; the window icon must be 32x32");
    }
    // The simplified API expands palette, grey and missing alpha for us.
    image.format = PNG_FORMAT_RGBA;
    // The format must be set first, because PNG_IMAGE_SIZE depends on it: 32 × 32 × 4 channels =
    // 4096 bytes. A stride of 0 below means rows are packed at width × 4.
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
        throw Failure("'" + path.string() + "' could not be decoded: " + image.message);
    if (rgba.size() != std::size_t{kIconSide} * kIconSide * 4)
        throw Failure("'" + path.string() + "' decoded to an unexpected " + std::to_string(rgba.size()) +
                      " bytes");
    return rgba;
}

// splitmix64: a fixed, well-spread sequence of candidate hash keys.
uint64_t next_candidate(uint64_t& state) {
    // state advances on every call; build_table starts it at 0, so the candidates come in the same
    // order on every run.
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::optional<Table> try_hash_key(const std::vector<Asset>& assets, uint64_t hash_key) {
    const std::size_t n = assets.size();
    // Each bucket gets one displacement pair; a bucket can end up empty when no key's g lands on
    // it.
    const std::size_t bucket_count = (n + kKeysPerPair - 1) / kKeysPerPair;

    std::vector<lumivora::AssetHashes> hashes;
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
        hashes.push_back(lumivora::asset_hashes(hash_key, assets[i].key));
        buckets[lumivora::asset_bucket(hashes.back(), bucket_count)].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
    // The fullest groups are placed first, while the most slots are still free; stable_sort keeps
    // ties in bucket order so the result is deterministic.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    Table table;
    table.hash_key = hash_key;
    table.displacements.assign(bucket_count, {0, 0});
    // Sentinel for an unfilled slot; no asset index can reach the maximum size_t.
    constexpr std::size_t kFree = static_cast<std::size_t>(-1);
    table.slot_to_asset.assign(n, kFree);

    std::vector<std::size_t> slots;
    for (const std::size_t b : order) {
        // An empty bucket keeps the pair {0, 0}; no key looks it up, so its value does not matter.
        if (buckets[b].empty()) continue;
        bool placed = false;
        // Pairs are tried in order: all d1 for d0 = 0, then d0 = 1, and so on, giving at most n ×
        // n tries per group before this hash key is abandoned.
        for (uint32_t d0 = 0; d0 < n && !placed; ++d0) {
            for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
                slots.clear();
                bool fits = true;
                for (const std::size_t a : buckets[b]) {
                    // Example with n = 12: f2 = 7, f1 = 3, pair (2, 1) gives 7 + 3·2 + 1 = 14, and
                    // 14 % 12 = slot 2.
                    const std::size_t s = lumivora::asset_slot(hashes[a], {d0, d1}, n);
                    // A slot is refused if an earlier group owns it, or if another key of this
                    // same group already took it in this try.
                    if (table.slot_to_asset[s] != kFree ||
                        std::find(slots.begin(), slots.end(), s) != slots.end()) {
                        fits = false;
                        break;
                    }
                    slots.push_back(s);
                }
                if (!fits) continue;
                // Slots are committed only once the whole group fits; slots[k] belongs to
                // buckets[b][k] because both were filled in the same order.
                for (std::size_t k = 0; k < slots.size(); ++k) table.slot_to_asset[slots[k]] = buckets[b][k];
                table.displacements[b] = {d0, d1};
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    // All n keys went into distinct slots out of n, so every slot is filled and render can index
    // assets through it without checking.
    return table;
}

Table build_table(const std::vector<Asset>& assets) {
    uint64_t state = 0;
    for (int attempt = 0; attempt < kMaxHashKeyTries; ++attempt)
        if (auto table = try_hash_key(assets, next_candidate(state))) return *std::move(table);
    throw Failure("no collision-free hash key found after " + std::to_string(kMaxHashKeyTries) + " tries");
}

// Octal escapes take at most three digits, so unlike \x they cannot swallow
// a following character.
std::string cpp_string_literal(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // A '?' is escaped too, so no trigraph sequence can form in the emitted literal.
        if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += c;
        } else {
            // The buffer holds a backslash, three octal digits and the terminator; 255 is 377 in
            // octal, so three digits are always enough.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", u);
            out += buf;
        }
    }
    return out + "\"";
}

// A key shown in a // comment must not break the line or continue it onto
// the next one.
std::string comment_safe(std::string_view s) {
    std::string out;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // Control characters and backslashes become '?'; a trailing backslash would splice the
        // next generated line into the comment.
        out += (u < 0x20 || u == 0x7f || c == '\\') ? '?' : c;
    }
    return out;
}

void write_bytes(std::ostringstream& out, const char* name, const std::vector<uint8_t>& bytes) {
    out << "static constexpr unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // 24 values go on each line; the unsigned conversion prints a number rather than a
        // character.
        if (i % 24 == 0) out << "\n   ";
        out << ' ' << unsigned{bytes[i]} << ',';
    }
    out << "\n};\n\n";
}

std::string render(const std::vector<Asset>& assets, const Table& table, const std::vector<uint8_t>& icon) {
    std::ostringstream out;
    out << "// Generated by lumivora_embed; edit the inputs, not this file.\n"
           "// Lookup scheme: lumivora/asset_hash.hpp.\n\n"
           "#include \"lumivora/embedded_assets.hpp\"\n\n"
           "namespace lumivora {\n\n";
    // Blobs are emitted and named in slot order, so kStored<slot> matches the entry at the same
    // index of kEntries.
    for (std::size_t slot = 0; slot < table.slot_to_asset.size(); ++slot) {
        const Asset& a = assets[table.slot_to_asset[slot]];
        out << "// " << comment_safe(a.key) << ": " << a.raw_size << " bytes, " << a.stored.size()
            << " stored\n";
        write_bytes(out, ("kStored" + std::to_string(slot)).c_str(), a.stored);
    }
    out << "// Window icon: " << kIconSide << "x" << kIconSide << " RGBA\n";
    write_bytes(out, "kIconRgba", icon);

    out << "static constexpr std::pair<uint32_t, uint32_t> kDisplacements[] = {\n";
    for (const auto& [d0, d1] : table.displacements) out << "    {" << d0 << "u, " << d1 << "u},\n";
    out << "};\n\n";

    out << "static constexpr StoredAsset kEntries[] = {\n";
    for (std::size_t slot = 0; slot < table.slot_to_asset.size(); ++slot) {
        const Asset& a = assets[table.slot_to_asset[slot]];
        // The length is passed explicitly, so the view's length is the key's byte count and is not
        // taken from the literal's terminator.
        out << "    {std::string_view(" << cpp_string_literal(a.key) << ", " << a.key.size()
            << "), std::span<const uint8_t>(kStored" << slot << ")},\n";
    }
    out << "};\n\n";

    // "0x" + 16 hex digits + "ULL" + terminator is 22 bytes, which fits.
    char key_hex[32];
    std::snprintf(key_hex, sizeof key_hex, "0x%016llxULL", static_cast<unsigned long long>(table.hash_key));
    out << "static constexpr AssetTable kTable{" << key_hex << ", kDisplacements, kEntries};\n\n"
        << "const AssetTable& generated_asset_table() { return kTable; }\n\n"
        << "IconPixels generated_window_icon() { return {kIconRgba, " << kIconSide << ", " << kIconSide
        << "}; }\n\n"
        << "}  // namespace lumivora\n";
    return out.str();
}

void write_if_changed(const fs::path& path, const std::string& content) {
    {
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) {
            std::ifstream in(path, std::ios::binary);
            const std::string current{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            // If reading fails, or the content differs, the file is rewritten; on a match the file
            // and its timestamp are left alone.
            if (in && current == content) return;
        }
    }
    fs::path temp = path;
    // The pid suffix keeps concurrent runs from writing to the same temporary file.
    temp += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        // close flushes the data, so a write error shows up in the stream state checked here; the
        // partial temporary file is then removed.
        if (!out) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            throw Failure("cannot write '" + temp.string() + "'");
        }
    }
    std::error_code ec;
    // Renaming replaces the target in one step, so readers see either the old file or the complete
    // new one.
    fs::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw Failure("cannot replace '" + path.string() + "': " + ec.message());
    }
}

int run(int argc, char** argv) {
    const Options opt = parse_args(argc, argv);
    std::vector<Asset> assets;
    // Every input is read and compressed, the icon decoded and the table built before anything is
    // written, so any failure leaves the output file as it was.
    for (const AssetArg& arg : opt.assets) {
        const std::vector<uint8_t> raw = read_file(arg.path);
        assets.push_back({arg.key, raw.size(), brotli_compress(raw, arg.path)});
    }
    const std::vector<uint8_t> icon = decode_icon(opt.icon32);
    const Table table = build_table(assets);
    write_if_changed(opt.out, render(assets, table, icon));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumivora_embed: %s\n", e.what());
        return 1;
    }
}
