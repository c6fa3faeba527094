#include "lumivora/platform/updater.hpp"

#include <cctype>

#include "lumivora/platform/app.hpp"
#include "lumivora/platform/relaunch.hpp"
#include "lumivora/platform/update_package.hpp"
#include "package_file.hpp"

namespace lumivora::platform {

namespace fs = std::filesystem;

namespace {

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

Result<Updater> Updater::set_up(UpdaterSettings settings, UpdaterEnvironment environment) {
    if (settings.endpoints.empty()) return Error{"the updater has no endpoint"};
    auto folder = install_folder_for(environment.executable, environment.product_name);
    if (!folder) return folder.error();
    // What an install that was killed left behind goes at the next start.
    remove_stale_update_folders(*folder);
    Updater updater;
    if (!environment.gate) environment.gate = std::make_shared<InstallGate>();
    updater.settings_ = std::move(settings);
    updater.environment_ = std::move(environment);
    updater.install_folder_ = std::move(*folder);
    return updater;
}

std::string Updater::user_agent() const { return "lumivora-updater/" + to_string(environment_.running_version); }

HttpRequest Updater::request(const Url& url, std::string accept) const {
    HttpRequest request{.url = url, .accept = std::move(accept), .user_agent = user_agent()};
    request.verify_certificates = !settings_.dangerous_accept_invalid_certs;
    request.verify_host_names = !settings_.dangerous_accept_invalid_hostnames;
    request.environment = environment_.environment;
    request.system_proxy = environment_.system_proxy;
    return request;
}

Result<std::optional<UpdateOffer>> Updater::check() const {
    const UrlVariables variables{environment_.running_version, environment_.target};
    std::optional<Error> remembered;
    std::optional<UpdateManifest> manifest;
    for (const Url& endpoint : settings_.endpoints) {
        auto url = endpoint_with_variables(endpoint, variables);
        if (!url) return url.error();
        HttpRequest get = request(*url, "application/json");
        get.max_body = environment_.manifest_size_limit;
        auto response = http_get(get);
        if (!response) {
            remembered = response.error();
            continue;
        }
        if (response->status < 200 || response->status > 299) continue;
        if (response->status == 204) return std::optional<UpdateOffer>{};
        auto read = read_manifest(std::string_view(reinterpret_cast<const char*>(response->body.data()),
                                                   response->body.size()));
        if (!read) {
            remembered = read.error();
            continue;
        }
        remembered.reset();
        manifest = std::move(*read);
        break;
    }
    if (remembered) return *remembered;
    if (!manifest) return Error{"no release found at the update endpoints"};

    auto entry = choose_package(*manifest, environment_.target.platform_keys());
    if (!entry) return entry.error();
    if (!should_offer(manifest->version, environment_.running_version, settings_.allow_downgrades)) {
        return std::optional<UpdateOffer>{};
    }
    return std::optional<UpdateOffer>(UpdateOffer{to_string(manifest->version), manifest->pub_date, manifest->notes,
                                                  std::move(entry->url), std::move(entry->signature),
                                                  std::move(manifest->raw), to_string(environment_.running_version)});
}

bool Updater::install_skipped() const {
    std::lock_guard lock(environment_.gate->mutex);
    return environment_.gate->installed || environment_.gate->closing;
}

Result<InstallOutcome> Updater::download_and_install(const UpdateOffer& offer, ChunkHandler on_chunk,
                                                     std::function<void()> on_download_finished) const {
    // A second flow whose user also said yes has nothing left to fetch.
    if (install_skipped()) return InstallOutcome::skipped;

    // Beside the install folder the package is on the disk it goes to; a
    // temporary folder may be memory.
    auto file = PackageFile::create(install_folder_.parent_path());
    if (!file) return file.error();
    HttpRequest get = request(offer.download_url, "application/octet-stream");
    get.on_chunk = std::move(on_chunk);
    get.max_body = environment_.package_size_limit;
    get.write_body = [&file](std::span<const uint8_t> chunk) { return file->append(chunk); };
    auto response = http_get(get);
    if (!response) return response.error();
    if (response->status < 200 || response->status > 299) {
        return Error{"Download request failed with status: " + std::to_string(response->status)};
    }
    if (on_download_finished) on_download_finished();

    // The extraction reads the very file the check read, through the same
    // descriptor; having no name, it cannot be replaced by another in between.
    const PackageSource package = file->source();
    auto verified = verify_package(package, settings_.pubkey, offer.signature, offer.version,
                                   settings_.require_signed_version);
    if (!verified) return verified.error();
    return install(package, offer);
}

Result<InstallOutcome> Updater::install(const PackageSource& package, const UpdateOffer&) const {
    InstallGate& gate = *environment_.gate;
    std::lock_guard one_at_a_time(gate.serial);
    if (install_skipped()) return InstallOutcome::skipped;

    InstallRequest request;
    request.install_folder = install_folder_;
    request.executable_in_bundle = environment_.executable.lexically_relative(install_folder_);
    const std::string program = environment_.privileged_program;
    request.moves.privileged_replace = [program](const fs::path& install_folder, const fs::path& extracted,
                                                 const std::string& tree_digest) {
        return run_privileged_replace(program, install_folder, extracted, tree_digest);
    };
    auto installed = install_package(package, request);
    if (!installed) return installed.error();
    std::lock_guard lock(gate.mutex);
    gate.installed = true;
    return InstallOutcome::installed;
}

UpdaterService::UpdaterService(SystemProxyLookup system_proxy) : system_proxy_(std::move(system_proxy)) {}

Result<void> UpdaterService::initialise(App& app, const Json* settings) {
    auto read = read_updater_settings(settings);
    if (!read) return read.error();
    settings_ = std::move(*read);
    running_version_ = app.package_info().version;
    product_name_ = app.config().product_name;
    return {};
}

void UpdaterService::on_exit(App&) {
    std::lock_guard lock(gate_->mutex);
    gate_->closing = true;
}

Result<Updater> UpdaterService::updater() const {
    if (!settings_) return Error{"the updater service has not been initialised"};
    auto executable = running_executable();
    if (!executable) return executable.error();
    UpdaterEnvironment environment;
    environment.executable = std::move(*executable);
    environment.running_version = running_version_;
    environment.product_name = product_name_;
    environment.system_proxy = system_proxy_;
    environment.gate = gate_;
    return Updater::set_up(*settings_, std::move(environment));
}

}  // namespace lumivora::platform
