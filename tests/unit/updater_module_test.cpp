// The updater module's loader: where it looks, what it refuses, and the
// real module set up and run across the boundary.

#include <gtest/gtest.h>

#include "lumivora/build_settings.hpp"
#include "lumivora/platform/updater_module.hpp"
#include "update_test_support.hpp"

namespace lumivora::platform {
namespace {

namespace fs = std::filesystem;

TEST(UpdaterModule, LooksBesideTheExecutableFirstThenInTheInstallLibraryFolder) {
    // The build tree is laid out as an application folder.
    auto built = updater_module_paths(LUMIVORA_TEST_APP);
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[0], fs::path(LUMIVORA_TEST_UPDATER_MODULE));

    auto installed = updater_module_paths("/opt/Lumivora/lumivora");
    EXPECT_EQ(installed[0], "/opt/Lumivora/liblumivora-updater.so");
    EXPECT_EQ(installed[1].filename(), "liblumivora-updater.so");
    EXPECT_EQ(installed[1].parent_path().filename(), "lumivora");
    EXPECT_EQ(installed[1], installed[1].lexically_normal());
}

TEST(UpdaterModule, EntryMustHaveThisInterfaceAndVersion) {
    auto open = [](UpdaterSetUp) -> Result<std::unique_ptr<UpdateSession>> { return Error{"unused"}; };
    struct Case {
        const char* what;
        UpdaterModuleEntry entry;
        std::string error;  // empty: fits
    };
    const Case cases[] = {
        {"this build's", {updater_module_interface, build::version, open}, ""},
        {"another interface", {updater_module_interface + 1, build::version, open}, "interface"},
        {"another version", {updater_module_interface, "0.0.0-other", open}, "version 0.0.0-other"},
        {"no version", {updater_module_interface, nullptr, open}, "version (none)"},
        {"nothing to open with", {updater_module_interface, build::version, nullptr}, "opens nothing"},
    };
    for (const auto& c : cases) {
        auto fits = check_updater_module_entry(c.entry);
        if (c.error.empty()) {
            EXPECT_TRUE(fits) << c.what;
        } else {
            ASSERT_FALSE(fits) << c.what;
            EXPECT_NE(fits.error().message.find(c.error), std::string::npos) << c.what << ": " << fits.error().message;
        }
    }
}

TEST(UpdaterModule, AnythingButTheRightModuleIsAFailureNamingTheFile) {
    test::TempDir dir;
    const fs::path text = dir / "liblumivora-updater.so";
    test::write_file(text, "not a shared object\n");
    const fs::path absent = dir / "absent.so";
    struct Case {
        const char* what;
        std::vector<fs::path> paths;
        std::string error;
    };
    const Case cases[] = {
        {"none of the places holds it", {absent, dir / "lib/absent.so"}, "missing"},
        {"nowhere to look", {}, "missing"},
        {"not a shared object", {text}, "cannot be loaded"},
        {"a library without the entry", {LUMIVORA_TEST_MODULE_NO_ENTRY}, "has no entry"},
        {"a module of another interface", {LUMIVORA_TEST_MODULE_OTHER}, "interface 0"},
        // The first file that exists is the module: a broken one is not
        // passed over for another found further on.
        {"a broken one before the real one", {absent, text, LUMIVORA_TEST_UPDATER_MODULE}, "cannot be loaded"},
    };
    for (const auto& c : cases) {
        auto loaded = load_updater_module(c.paths);
        ASSERT_FALSE(loaded) << c.what;
        const std::string& message = loaded.error().message;
        EXPECT_NE(message.find(c.error), std::string::npos) << c.what << ": " << message;
        for (const auto& path : c.paths) {
            if (fs::exists(path)) {
                EXPECT_NE(message.find(path.string()), std::string::npos) << c.what << ": " << message;
                break;
            }
        }
    }
}

TEST(UpdaterModule, RealModuleSetsUpAndChecksAcrossTheBoundary) {
    auto loaded = load_updater_module({"/nonexistent/liblumivora-updater.so", LUMIVORA_TEST_UPDATER_MODULE});
    ASSERT_TRUE(loaded) << loaded.error().message;
    const UpdaterModuleEntry& entry = **loaded;

    // Updater::set_up's refusal comes back as a value.
    UpdaterSetUp no_endpoint;
    no_endpoint.environment.executable = "/opt/Lumivora/lumivora";
    auto refused = entry.open(no_endpoint);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the updater has no endpoint");

    // A check goes through libcurl inside the module: nothing listens on
    // port 1, so it fails as a value too.
    test::TempDir dir;
    fs::create_directories(dir / "Lumivora");
    UpdaterSetUp set_up;
    set_up.settings.endpoints.push_back(*parse_url("https://127.0.0.1:1/latest.json"));
    set_up.environment.executable = dir / "Lumivora" / "lumivora";
    set_up.environment.running_version = *parse_version(build::version);
    auto session = entry.open(set_up);
    ASSERT_TRUE(session) << session.error().message;
    auto checked = (*session)->check();
    EXPECT_FALSE(checked);
}

}  // namespace
}  // namespace lumivora::platform
