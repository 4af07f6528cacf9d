#pragma once
// The updater facility of our own: reads the update feed, downloads the announced package,
// checks its minisign signature against the configured key, keeps it in a folder only this user
// can write, and hands that very file to the platform to start as the installer.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/minisign.hpp"
#include "account/update_feed.hpp"
#include "base/http.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/shell.hpp"

namespace vexo {

// The facility's own User-Agent, not the program's.
inline constexpr std::string_view updater_user_agent = "vexo-updater/1.0";
inline constexpr std::size_t feed_size_limit = 1024 * 1024;
inline constexpr std::size_t package_size_limit = 512 * 1024 * 1024;

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // standard base64 of a minisign public-key file
    std::string install_mode = "passive";
    std::string current_version;
    std::filesystem::path package_folder;
    // Extra trusted roots (PEM) beside the system's; tests trust their local update host with it.
    std::string extra_roots_pem;
    // A stalled host must not hold a run for ever: the feed has a time limit, the download may
    // not go without progress for longer than its stall limit.
    std::chrono::milliseconds feed_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds download_stall{std::chrono::seconds(60)};
};

struct AvailableUpdate {
    std::string current_version;
    std::string version;  // as the feed announces it
    std::string url;
    std::string signature;
    FeedRelease release;
};

enum class DownloadFailure { Transfer, Signature };

struct DownloadError {
    DownloadFailure kind;
    std::string text;
};

// A package that passed the signature check, kept in its private folder.
struct VerifiedPackage {
    std::filesystem::path file;
    std::string version;
    std::string signature;  // the feed's text, checked once more before the launch
};

enum class Launch { Started, Postponed };

class Updater {
public:
    // Refuses an endpoint that is not an https URL, a running version that is not a semantic
    // version, and an HTTP client that cannot be made.
    static Result<Updater> build(UpdaterConfig config);

    const UpdaterConfig& config() const { return config_; }

    // The endpoints in order until one answers: none when there is nothing newer than the running
    // version; the error text of the last endpoint when none answers.
    Task<Result<std::optional<AvailableUpdate>>> check() const;

    // Downloads the package and checks it; a signature failure is told apart from the others.
    Task<std::expected<VerifiedPackage, DownloadError>> download(const AvailableUpdate& update) const;

    // Checks the kept file once more and, when `may_launch` still agrees right before, starts it
    // as the installer through the platform (which then ends the process).
    Result<Launch> install(platform::AppHandle& app, const VerifiedPackage& package,
                           const std::function<bool()>& may_launch) const;

    // The installer's command line for the configured install mode.
    std::vector<std::string> installer_args() const;

private:
    explicit Updater(UpdaterConfig config, std::shared_ptr<HttpClient> http)
        : config_(std::move(config)), http_(std::move(http)) {}
    UpdaterConfig config_;
    std::shared_ptr<HttpClient> http_;
};

// The endpoint with "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}" (also
// percent-encoded) replaced.
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version);

// The whole signature check of a package: the key and the signature read, the signature made by
// that key over these bytes, and the version named in its trusted comment equal to `version`.
Result<MinisignSignature> verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                                         std::span<const std::uint8_t> bytes, std::string_view version);

}  // namespace vexo
