// The folder an update replaces, told from the executable's path alone.

#include <cctype>

#include "lumivora/platform/updater.hpp"

namespace lumivora::platform {

namespace fs = std::filesystem;

namespace {

// Compares byte by byte after tolower, so strings of different length are never equal; "Lumivora"
// and "LUMIVORA" match.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The path must be absolute. On Apple systems, an executable inside Contents/MacOS gives the
// bundle two levels up. Otherwise the executable's own folder is the answer only if its name
// matches product_name, case ignored: /opt/Foo/foo with product "foo" gives /opt/Foo.
Result<fs::path> install_folder_for(const fs::path& executable, std::string_view product_name) {
    if (executable.empty() || !executable.is_absolute()) return Error{"the running executable's path is unknown"};
    const fs::path folder = executable.parent_path();
#ifdef __APPLE__
    // Name.app/Contents/MacOS/executable: the update replaces Name.app.
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
        return folder.parent_path().parent_path();
    }
#endif
    if (!same_ignoring_case(folder.filename().string(), product_name)) {
        return Error{"the install folder cannot be determined: " + folder.string() + " is not a folder named " +
                     std::string(product_name)};
    }
    return folder;
}

}  // namespace lumivora::platform
