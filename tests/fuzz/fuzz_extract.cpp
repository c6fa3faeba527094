// Extraction of an update package into a fresh folder. The first byte
// chooses: bit 0 clear, the rest is the package as downloaded; set, the rest
// is a tar that the harness compresses with gzip first, so that the fuzzer
// reaches the tar reading and the writing. Whatever the outcome, nothing
// appears, changes or disappears beside the folder; after a success every
// symbolic link in it resolves inside it, and the digest the extraction
// took is that of the whole package.

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "lumivora/platform/update_package.hpp"

using namespace lumivora;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> gzipped(std::string_view tar) {
    std::vector<uint8_t> out(tar.size() + 1024);
    size_t used = 0;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_raw(a);
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) std::abort();
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, static_cast<la_int64_t>(tar.size()));
    if (archive_write_header(a, entry) != ARCHIVE_OK) std::abort();
    if (!tar.empty() && archive_write_data(a, tar.data(), tar.size()) < 0) std::abort();
    archive_entry_free(entry);
    if (archive_write_close(a) != ARCHIVE_OK) std::abort();
    archive_write_free(a);
    out.resize(used);
    return out;
}

// Names in a folder, without following links.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) names.insert(item.path().filename().string());
    return names;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives back the rights an archive may have taken from its folders, then
// removes the tree.
void remove_tree(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);
        for (const auto& name : names_in(path)) remove_tree(path / name);
    }
    ::remove(path.c_str());
}

void check_links_inside(const fs::path& folder, const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        if (!it->is_symlink(ec)) continue;
        fs::path resolved = fs::weakly_canonical(it->path(), ec);
        if (ec) continue;  // a loop of links inside the folder leads nowhere
        auto rel = resolved.lexically_relative(root);
        fuzz::check(!rel.empty() && *rel.begin() != "..", "a link of an extracted package leads outside it",
                    it->path().string() + " -> " + resolved.string());
    }
}

struct Workspace {
    fs::path top;      // private to this process
    fs::path outer;    // top/a: holds a file that must stay
    fs::path parent;   // top/a/b: holds the fresh folder and a sibling
    fs::path folder;   // top/a/b/out
    std::string keep_text = "untouched\n";

    Workspace() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/fuzz-extract.XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        top = fs::canonical(pattern);
        outer = top / "a";
        parent = outer / "b";
        folder = parent / "out";
    }

    void prepare() const {
        remove_tree(outer);
        fs::create_directories(parent / "keep");
        std::ofstream(outer / "keep.txt") << keep_text;
        fs::create_directory(folder);
    }

    void check_untouched() const {
        fuzz::check(names_in(top) == std::set<std::string>{"a"}, "something was written beside the folders");
        fuzz::check(names_in(outer) == std::set<std::string>{"b", "keep.txt"}, "something was written two levels up");
        fuzz::check(read_file(outer / "keep.txt") == keep_text, "a file two levels up was changed");
        fuzz::check(names_in(parent) == std::set<std::string>{"keep", "out"}, "something was written beside the folder");
        fuzz::check(names_in(parent / "keep").empty(), "something was written into a sibling folder");
        struct stat st {};
        fuzz::check(::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode), "the folder is no longer a folder");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const Workspace workspace;
    std::vector<uint8_t> package;
    if (data[0] & 1) {
        package = gzipped(fuzz::as_text(data + 1, size - 1));
    } else {
        package.assign(data + 1, data + size);
    }
    workspace.prepare();
    platform::PackageDigest read;
    auto result = platform::extract_package(package, workspace.folder, nullptr, &read);
    workspace.check_untouched();
    if (result) {
        check_links_inside(workspace.folder, workspace.folder);
        // The signature is checked against this digest: it must be that of
        // every byte, those after the archive's end included.
        std::array<uint8_t, 64> whole{};
        crypto_generichash(whole.data(), whole.size(), package.data(), package.size(), nullptr, 0);
        fuzz::check(read.size == package.size() && read.blake2b == whole,
                    "the extraction's digest is not that of the whole package");
    } else {
        fuzz::check(!result.error().message.empty(), "a refused package without a reason");
    }
    return 0;
}
