/*
 * Finds a newer release at a list of endpoints and downloads, checks and installs it. set_up
 * refuses an empty endpoint list, resolves the install folder, clears folders left by killed
 * installs and gives the Updater an InstallGate. check asks each endpoint in turn until one yields
 * a manifest, then picks the package for the target and decides whether to offer it.
 * download_and_install streams the package into a file beside the install folder and passes it to
 * install, which checks the signature and runs install_package while holding the gate's serial
 * lock. The gate's installed and closing flags make any later or waiting install return skipped.
 */
#include "lumivora/platform/updater.hpp"

#include "lumivora/platform/update_package.hpp"
#include "package_file.hpp"

namespace lumivora::platform {

namespace fs = std::filesystem;

Result<Updater> Updater::set_up(UpdaterSettings settings, UpdaterEnvironment environment) {
    // With no endpoints, check could only ever end in the "no release found" error, so the set-up
    // is refused here instead.
    if (settings.endpoints.empty()) return Error{"the updater has no endpoint"};
    auto folder = install_folder_for(environment.executable, environment.product_name);
    if (!folder) return folder.error();
    // What an install that was killed left behind goes at the next start.
    remove_stale_update_folders(*folder);
    Updater updater;
    // The gate is held through a shared_ptr, so copies of this Updater, and updaters given the
    // same gate, share one serial lock and one installed flag.
    if (!environment.gate) environment.gate = std::make_shared<InstallGate>();
    updater.settings_ = std::move(settings);
    updater.environment_ = std::move(environment);
    updater.install_folder_ = std::move(*folder);
    return updater;
}

// For example "lumivora-updater/" followed by the running version's text.
std::string Updater::user_agent() const { return "lumivora-updater/" + to_string(environment_.running_version); }

HttpRequest Updater::request(const Url& url, std::string accept) const {
    HttpRequest request{.url = url, .accept = std::move(accept), .user_agent = user_agent()};
    // The two dangerous_ settings apply to every request the updater makes, for the manifest and
    // the package alike.
    request.verify_certificates = !settings_.dangerous_accept_invalid_certs;
    request.verify_host_names = !settings_.dangerous_accept_invalid_hostnames;
    request.environment = environment_.environment;
    request.system_proxy = environment_.system_proxy;
    return request;
}

// An empty optional means nothing to offer (a 204, or a version should_offer rejects); an error
// means no endpoint gave a usable manifest.
Result<std::optional<UpdateOffer>> Updater::check() const {
    const UrlVariables variables{environment_.running_version, environment_.target};
    // Holds the last transport or parse error. It is reset only when a manifest is read, so a
    // failure at an earlier endpoint doesn't hide a later good one.
    std::optional<Error> remembered;
    std::optional<UpdateManifest> manifest;
    for (const Url& endpoint : settings_.endpoints) {
        auto url = endpoint_with_variables(endpoint, variables);
        // A URL that cannot be built ends the whole check; the next endpoint is not tried.
        if (!url) return url.error();
        HttpRequest get = request(*url, "application/json");
        get.max_body = environment_.manifest_size_limit;
        auto response = http_get(get);
        if (!response) {
            remembered = response.error();
            continue;
        }
        // A non-2xx status records no error. If every endpoint answers 404 the result is "no
        // release found", but a transport error remembered from an earlier endpoint is still
        // returned.
        if (response->status < 200 || response->status > 299) continue;
        // A 204 from any endpoint means "no update" and stops the search.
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

    // The package is chosen before the versions are compared, so a manifest without an entry for
    // this target fails even when no update would be offered.
    auto entry = choose_package(*manifest, environment_.target.platform_keys());
    if (!entry) return entry.error();
    if (!should_offer(manifest->version, environment_.running_version, settings_.allow_downgrades)) {
        return std::optional<UpdateOffer>{};
    }
    // The running version is sent along as text, beside the manifest's raw form.
    return std::optional<UpdateOffer>(UpdateOffer{to_string(manifest->version), manifest->pub_date, manifest->notes,
                                                  std::move(entry->url), std::move(entry->signature),
                                                  std::move(manifest->raw), to_string(environment_.running_version)});
}

bool Updater::install_skipped() const {
    std::lock_guard lock(environment_.gate->mutex);
    // Either flag means another flow installed already, or the app is closing.
    return environment_.gate->installed || environment_.gate->closing;
}

Result<InstallOutcome> Updater::download_and_install(const UpdateOffer& offer, ChunkHandler on_chunk,
                                                     std::function<void()> on_download_finished) const {
    return download_and_install(offer, std::move(on_chunk), std::move(on_download_finished), {});
}

Result<InstallOutcome> Updater::download_and_install(const UpdateOffer& offer, ChunkHandler on_chunk,
                                                     std::function<void()> on_download_finished,
                                                     const PackageStepHook& at_step) const {
    // A second flow whose user also said yes has nothing left to fetch.
    if (install_skipped()) return InstallOutcome::skipped;

    // Beside the install folder the package is on the disk it goes to; a
    // temporary folder may be memory.
    auto file = PackageFile::create(install_folder_.parent_path());
    if (!file) return file.error();
    HttpRequest get = request(offer.download_url, "application/octet-stream");
    get.on_chunk = std::move(on_chunk);
    // The size limit applies to the package body, separate from the smaller manifest limit used in
    // check.
    get.max_body = environment_.package_size_limit;
    // Each chunk is appended to the file as it arrives, so the package is never held whole in
    // memory. The lambda refers to file only while http_get runs.
    get.write_body = [&file](std::span<const uint8_t> chunk) { return file->append(chunk); };
    auto response = http_get(get);
    if (!response) return response.error();
    // Unlike check, there is no other URL to fall back to, so any non-2xx status is an error.
    if (response->status < 200 || response->status > 299) {
        return Error{"Download request failed with status: " + std::to_string(response->status)};
    }
    // This runs only once the whole body is written and the status is accepted, before any
    // verification.
    if (on_download_finished) on_download_finished();
    return install(file->source(), offer, at_step);
}

Result<InstallOutcome> Updater::install(const PackageSource& package, const UpdateOffer& offer) const {
    return install(package, offer, {});
}

Result<InstallOutcome> Updater::install(const PackageSource& package, const UpdateOffer& offer,
                                        const PackageStepHook& at_step) const {
    // Each hook call also receives the package's descriptor, so a hook can act on the file at that
    // step.
    const auto reached = [&](PackageStep step) {
        if (at_step) at_step(step, package.fd());
    };
    reached(PackageStep::downloaded);
    // The key and the signature are matched before the package is read.
    // A prehashed signature is then checked against the digest of the
    // extraction's own pass (install_package); the bytes themselves, which a
    // legacy signature covers, come from a sealed copy that no process can
    // write to, so that the check and the extraction see the same ones.
    auto form = signed_form(settings_.pubkey, offer.signature);
    if (!form) return form.error();
    Fd sealed;
    PackageSource source = package;
    // Only a signature over the raw bytes, on a package kept in a file, needs the sealed copy. A
    // prehashed signature, or a package held in memory, is verified on the source as it stands.
    if (*form == SignedForm::bytes && package.in_file()) {
        auto copy = sealed_package_copy(package.fd());
        if (!copy) return copy.error();
        sealed = std::move(*copy);
        source = PackageSource::file(sealed.get());
    }

    InstallGate& gate = *environment_.gate;
    // A second install that got past the first check waits here for the whole of the first.
    std::lock_guard one_at_a_time(gate.serial);
    // Checked again under the lock, because another flow may have finished installing while this
    // one was downloading or waiting.
    if (install_skipped()) return InstallOutcome::skipped;

    InstallRequest request;
    request.install_folder = install_folder_;
    // For example, /opt/app/bin/app in the folder /opt/app gives bin/app.
    request.executable_in_bundle = environment_.executable.lexically_relative(install_folder_);
    const std::string program = environment_.privileged_program;
    // The program path is copied into the callback, so the callback does not read environment_
    // when it runs.
    request.moves.privileged_replace = [program](const fs::path& install_folder, const fs::path& extracted,
                                                 const std::string& tree_digest) {
        return run_privileged_replace(program, install_folder, extracted, tree_digest);
    };
    // Verification runs inside install_package on the digest its own pass computed. source may be
    // the sealed copy, which stays open until this function returns.
    request.verify = [&](const PackageDigest& read) {
        return verify_package(source, read, settings_.pubkey, offer.signature, offer.version,
                              settings_.require_signed_version);
    };
    request.at_step = at_step;
    auto installed = install_package(source, request);
    if (!installed) return installed.error();
    // installed is set under the same mutex that install_skipped reads it with.
    std::lock_guard lock(gate.mutex);
    gate.installed = true;
    return InstallOutcome::installed;
}

namespace {

class LinkedSession final : public UpdateSession {
public:
    explicit LinkedSession(Updater updater) : updater_(std::move(updater)) {}

    Result<std::optional<UpdateOffer>> check() override { return updater_.check(); }

    // Empty callbacks stand for the chunk and download-finished handlers, since this session
    // reports no progress.
    Result<InstallOutcome> download_and_install(const UpdateOffer& offer) override {
        // No progress is shown.
        return updater_.download_and_install(offer, [](size_t, std::optional<uint64_t>) {}, [] {});
    }

private:
    Updater updater_;
};

}  // namespace

// Any set-up error is returned as is, and no session is made.
Result<std::unique_ptr<UpdateSession>> open_linked_updater(UpdaterSetUp set_up) {
    auto updater = Updater::set_up(std::move(set_up.settings), std::move(set_up.environment));
    if (!updater) return updater.error();
    return std::unique_ptr<UpdateSession>(std::make_unique<LinkedSession>(std::move(*updater)));
}

}  // namespace lumivora::platform
