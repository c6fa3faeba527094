#pragma once
// The updater: its settings, the update manifest, the check for a newer
// version, and the download, verification and installation of an offer.
// Toolkit-free except for make_updater_service, which plugs in the
// desktop's proxy settings.
//
// Two libraries: lumivora_updater_base (settings, manifest, proxy choice,
// install folder, the service) needs nothing beyond the standard library,
// while Updater and what it calls (libcurl, OpenSSL, libsodium, libarchive)
// are lumivora_updater, which the app reaches only through the updater
// module (updater_module.hpp) on its first check.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumivora/app_context.hpp"
#include "lumivora/platform/http_client.hpp"
#include "lumivora/platform/service.hpp"
#include "lumivora/platform/update_package.hpp"
#include "lumivora/result.hpp"
#include "lumivora/semver.hpp"
#include "lumivora/url.hpp"

namespace lumivora::platform {

// The "updater" entry of the plugin settings.
struct UpdaterSettings {
    std::vector<Url> endpoints;
    std::string pubkey;
    std::optional<std::string> windows_install_mode;
    bool dangerous_insecure_transport_protocol = false;
    bool dangerous_accept_invalid_certs = false;
    bool dangerous_accept_invalid_hostnames = false;
    bool require_signed_version = false;
    bool allow_downgrades = false;
};

// Fails on a setting of the wrong shape, and on an endpoint that is not
// https while insecure transport is not allowed.
Result<UpdaterSettings> read_updater_settings(const Json* settings);

// What this build asks the update service for.
struct BuildTarget {
    std::string target;       // "linux", "darwin"
    std::string arch;         // "x86_64", "aarch64", …
    std::string bundle_type;  // "folder" on Linux, "app" on macOS
    // "<target>-<arch>-<bundle_type>", then "<target>-<arch>".
    std::vector<std::string> platform_keys() const;
};
BuildTarget build_target();

struct UrlVariables {
    Version current_version;
    BuildTarget target;
};
// The endpoint with "{{current_version}}", "{{target}}", "{{arch}}" and
// "{{bundle_type}}" replaced (percent-encoded forms first), parsed again.
Result<Url> endpoint_with_variables(const Url& endpoint, const UrlVariables& variables);

struct PlatformEntry {
    Url url;
    std::string signature;
};

struct UpdateManifest {
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // RFC 3339, as written
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<PlatformEntry> flat;  // url + signature at the top level
    Json raw;
};

// The JSON text of a manifest; white space around it allowed.
Result<UpdateManifest> read_manifest(std::string_view body);
// A date-time in RFC 3339 form with its offset (Z or ±hh:mm).
bool is_rfc3339_date_time(std::string_view text);

// The per-platform entry under the first key that exists, or the flat one.
Result<PlatformEntry> choose_package(const UpdateManifest& manifest, std::span<const std::string> platform_keys);

// Strictly newer (or, with downgrades allowed, different).
bool should_offer(const Version& offered, const Version& running, bool allow_downgrades = false);

struct UpdateOffer {
    std::string version;  // canonical, without a leading "v"
    std::optional<std::string> date;
    std::optional<std::string> notes;
    Url download_url;
    std::string signature;
    Json manifest;
    std::string current_version;
};

// Installation state shared by every updater of one process: two flows
// never install at once, and none starts after an installation succeeded
// (the restart is on its way) or once the application is exiting.
//
// Quitting never waits for an installation (a password prompt may stay open
// for minutes): `mutex` guards the two flags only and is never held across
// an installation, which `serial` orders instead. A process that ends during
// an installation leaves either the old folder or the new one, since the
// swap is a single step; the temporary folders go at the next start.
struct InstallGate {
    std::mutex mutex;
    bool installed = false;
    bool closing = false;
    std::mutex serial;
};

// How a download and installation that did not fail ended.
enum class InstallOutcome {
    installed,
    // Nothing done: another flow has installed an update already (its
    // restart is on its way), or the application is exiting. Nothing to
    // tell the user.
    skipped,
};

struct UpdaterEnvironment {
    std::filesystem::path executable;  // the running executable
    Version running_version;
    std::string product_name = "Lumivora";
    BuildTarget target = build_target();
    EnvironmentLookup environment;    // default: the process environment
    SystemProxyLookup system_proxy;   // default: direct
    std::string privileged_program = "pkexec";
    std::shared_ptr<InstallGate> gate;  // default: a gate of its own
    // Far above any real manifest or package: only a broken or hostile
    // server reaches them. The package goes to a file, never to memory.
    uint64_t manifest_size_limit = uint64_t{4} << 20;
    uint64_t package_size_limit = uint64_t{1} << 30;
};

// The folder the update replaces: in a macOS build, the bundle two levels
// above the executable when that sits in "Contents/MacOS"; otherwise the
// folder holding the executable, which must be the
// application's own, named after the product (any letter case). A binary
// run from anywhere else (the Downloads folder, /usr/bin, a build tree) has
// no install folder: replacing that folder would take everything in it.
Result<std::filesystem::path> install_folder_for(const std::filesystem::path& executable,
                                                 std::string_view product_name);

// An updater set up for one flow: the check, then the download and
// installation of what it offered. The app's come from the updater module.
class UpdateSession {
public:
    virtual ~UpdateSession() = default;
    // Nothing when no newer version is offered.
    virtual Result<std::optional<UpdateOffer>> check() = 0;
    virtual Result<InstallOutcome> download_and_install(const UpdateOffer& offer) = 0;
};

// What an updater is set up with (Updater::set_up).
struct UpdaterSetUp {
    UpdaterSettings settings;
    UpdaterEnvironment environment;
};

using UpdaterOpener = std::function<Result<std::unique_ptr<UpdateSession>>(UpdaterSetUp set_up)>;

class Updater {
public:
    // Fails without endpoints, without the executable's path, or when the
    // install folder cannot be determined. Clears what killed installs left
    // (remove_stale_update_folders).
    static Result<Updater> set_up(UpdaterSettings settings, UpdaterEnvironment environment);

    // Nothing when no newer version is offered.
    Result<std::optional<UpdateOffer>> check() const;

    using ChunkHandler = std::function<void(size_t chunk, std::optional<uint64_t> total)>;
    // The package is downloaded into an unnamed file beside the install
    // folder (else in the temporary folder) and installed from there
    // (install); the file goes with the call.
    Result<InstallOutcome> download_and_install(const UpdateOffer& offer, ChunkHandler on_chunk = {},
                                                std::function<void()> on_download_finished = {}) const;
    // The same, stopping at each PackageStep (tests only).
    Result<InstallOutcome> download_and_install(const UpdateOffer& offer, ChunkHandler on_chunk,
                                                std::function<void()> on_download_finished,
                                                const PackageStepHook& at_step) const;
    // The package checked against the offer's signature and installed into
    // the install folder. It is read once, by the extraction, and the
    // signature checked against that pass before anything is swapped (for
    // a legacy signature, a sealed copy of it), so that another process
    // writing to the file meanwhile can only make the update fail.
    Result<InstallOutcome> install(const PackageSource& package, const UpdateOffer& offer) const;
    // The same, stopping at each PackageStep (tests only).
    Result<InstallOutcome> install(const PackageSource& package, const UpdateOffer& offer,
                                   const PackageStepHook& at_step) const;

    const std::filesystem::path& install_folder() const { return install_folder_; }
    std::string user_agent() const;

private:
    Updater() = default;
    HttpRequest request(const Url& url, std::string accept) const;
    bool install_skipped() const;

    UpdaterSettings settings_;
    UpdaterEnvironment environment_;
    std::filesystem::path install_folder_;
};

// Updater::set_up behind a session, with the updater linked into the
// calling program (lumivora_updater); the updater module's own opener.
Result<std::unique_ptr<UpdateSession>> open_linked_updater(UpdaterSetUp set_up);

// The platform service "updater": reads its settings while the application
// is built (a wrong shape or a non-https endpoint stops the start-up) and
// sets up an updater for each update flow.
class UpdaterService : public Service {
public:
    // `open` sets up the updater; by default the updater module's
    // (open_updater_module).
    explicit UpdaterService(SystemProxyLookup system_proxy = {}, UpdaterOpener open = {});

    std::string_view name() const override { return "updater"; }
    Result<void> initialise(App& app, const Json* settings) override;
    // Waits for an installation under way, and lets no other begin: an exit
    // in the middle of the swap would leave no application behind.
    void on_exit(App& app) override;

    // What a flow's updater would be set up with. Fails, without loading
    // anything, where Updater::set_up would: the service not initialised,
    // the executable's path unknown, no endpoint, or no install folder (a
    // binary run from outside its application folder).
    Result<UpdaterSetUp> prepare() const;
    // The updater for one flow, from what prepare gave.
    Result<std::unique_ptr<UpdateSession>> open(UpdaterSetUp set_up) const;

private:
    SystemProxyLookup system_proxy_;
    UpdaterOpener open_;
    std::optional<UpdaterSettings> settings_;
    Version running_version_;
    std::string product_name_;
    std::shared_ptr<InstallGate> gate_ = std::make_shared<InstallGate>();
};

// The updater service with the desktop's proxy settings (GIO) behind it.
std::unique_ptr<Service> make_updater_service();

}  // namespace lumivora::platform
