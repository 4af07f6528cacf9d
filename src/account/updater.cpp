/*
 * Checks an update feed, downloads and verifies the announced package, and hands it to the
 * platform to install. `build` rejects bad endpoints and an unparsable running version, so `check`
 * can rely on both. `check` tries each expanded endpoint in turn and reports a strictly newer
 * release. `download` verifies the signature on the bytes in memory before anything reaches disk,
 * then writes them into a freshly made folder. `install` reads that file back and verifies it
 * again before it consults `may_launch` and starts the installer.
 */
#include "account/updater.hpp"

#include <stdlib.h>

#include <array>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/url.hpp"
#include "shared/http_client.hpp"

namespace vexo {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // Searching resumes after the inserted text, so a value that itself contains the placeholder
    // is not expanded again. For example, "/{{arch}}/x" with "x64" finds "{{arch}}" at 1, writes
    // "x64" there and searches again from 4.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    // A view over the string's own bytes with no copy; it is valid only while that string lives.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Earlier downloads that were never installed (the program ended while one waited).
void remove_old_packages(const std::filesystem::path& folder) {
    // The error_code forms keep a missing or unreadable folder, or a file that cannot be removed,
    // from throwing; such failures are skipped.
    std::error_code ec;
    // Only entries starting with "pkg-" are removed, the prefix that fresh_package_folder gives
    // its folders.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename().string().starts_with("pkg-")) std::filesystem::remove_all(entry.path(), ec);
}

// A fresh folder of its own inside the private folder, so no earlier file can stand in the way.
Result<std::filesystem::path> fresh_package_folder(const std::filesystem::path& folder) {
#ifdef _WIN32
    // No mkdtemp here: a random name, made only if nothing stands there yet.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Six random bytes become twelve hex digits, so byte 0xA7 adds "a7".
        std::array<std::uint8_t, 6> bytes{};
        // If the random source fails, the loop stops early and the call fails instead of using a
        // predictable name.
        if (!random_source().fill(bytes)) break;
        std::string name = "pkg-";
        for (auto b : bytes) name += "0123456789abcdef"[b >> 4], name += "0123456789abcdef"[b & 15];
        std::error_code ec;
        // create_directory returns false when something already has that name, which leads to
        // another attempt; after 16 attempts the call fails.
        if (std::filesystem::create_directory(folder / name, ec)) return folder / name;
    }
    return fail("cannot make a folder in " + folder.string());
#else
    // mkdtemp replaces the trailing six X's in place, so `pattern` holds the created folder's
    // path. The folder is made with owner-only permissions.
    std::string pattern = (folder / "pkg-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail("cannot make a folder in " + folder.string());
    return std::filesystem::path(pattern);
#endif
}

}  // namespace

std::string expand_endpoint(std::string_view endpoint, std::string_view current_version) {
    // Each of the four names is replaced in three spellings: literal braces, and percent-encoded
    // braces with upper-case or lower-case hex, since an encoded URL may use either.
    std::string out(endpoint);
    const std::pair<std::string_view, std::string_view> values[] = {
        {"current_version", current_version},
        {"target", update_target.os},
        {"arch", update_target.arch},
        {"bundle_type", update_target.bundle_type}};
    for (const auto& [name, value] : values) {
        std::string key(name);
        replace_all(out, "{{" + key + "}}", value);
        replace_all(out, "%7B%7B" + key + "%7D%7D", value);
        replace_all(out, "%7b%7b" + key + "%7d%7d", value);
    }
    return out;
}

Result<MinisignSignature> verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                                         std::span<const std::uint8_t> bytes, std::string_view version) {
    // The steps run in a fixed order: read the key, read the signature, check the signature over
    // the bytes, then compare versions. The first failure is returned.
    auto key = read_minisign_key_base64(pubkey_base64);
    if (!key) return fail("the update key: " + key.error());
    auto signature = read_minisign_signature_base64(signature_base64);
    if (!signature) return fail(signature.error());
    if (auto verified = verify_minisign(*key, *signature, bytes); !verified) return fail(verified.error());
    // The trusted comment names the version that was signed, so an older signed package cannot
    // be announced as a newer one.
    auto named = trusted_comment_field(signature->trusted_comment, "version");
    // A signature whose trusted comment has no version field is refused rather than accepted
    // without a version check.
    if (!named) return fail("the signature names no version");
    auto named_version = parse_version(*named);
    auto announced = parse_version(version);
    // The versions are compared after parsing, and text that fails to parse on either side counts
    // as a mismatch.
    if (!named_version || !announced || !(*named_version == *announced))
        return fail("the signature is for version " + *named + ", not " + std::string(version));
    return std::move(*signature);
}

Result<Updater> Updater::build(UpdaterConfig config) {
    if (config.endpoints.empty()) return fail("the updater has no endpoint");
    for (const auto& endpoint : config.endpoints) {
        // Each endpoint is checked after expansion, so the placeholders do not make the URL
        // invalid, and each must use https.
        auto url = parse_url(expand_endpoint(endpoint, config.current_version));
        if (!url) return fail("the update endpoint is not a URL: " + endpoint);
        if (url->scheme != "https") return fail("the update endpoint is not https: " + endpoint);
    }
    // `check` dereferences this parse without testing it, so it must be rejected here.
    if (auto current = parse_version(config.current_version); !current)
        return fail("the running version: " + current.error());
    HttpClientOptions options;
    options.user_agent = std::string(updater_user_agent);
    options.extra_roots_pem = config.extra_roots_pem;
    auto http = HttpClient::create(std::move(options));
    if (!http) return fail("the updater's HTTP client: " + http.error());
    return Updater(std::move(config), std::move(*http));
}

Task<Result<std::optional<AvailableUpdate>>> Updater::check() const {
    // Safe to dereference, because `build` refused any current_version that does not parse.
    const Version current = *parse_version(config_.current_version);
    std::string last_error;
    for (const auto& endpoint : config_.endpoints) {
        HttpRequest request;
        request.url = expand_endpoint(endpoint, config_.current_version);
        request.header("Accept", "application/json");
        request.timeout = config_.feed_timeout;
        request.body_limit = feed_size_limit;
        // A transport error, a failing status or an unreadable feed records its text and moves on
        // to the next endpoint.
        auto answer = co_await http_->send(std::move(request));
        if (!answer) {
            last_error = "the feed could not be read: " + answer.error().text;
            continue;
        }
        // A 204 answer means there is nothing to install, and no further endpoint is asked.
        if (answer->status == 204) co_return std::optional<AvailableUpdate>();
        if (!answer->success()) {
            last_error = "the feed answered " + status_text(answer->status);
            continue;
        }
        auto release = read_feed(answer->body);
        if (!release) {
            last_error = release.error();
            continue;
        }
        // A release equal to or older than the running version also counts as no update.
        if (compare_versions(release->version, current) <= 0) co_return std::optional<AvailableUpdate>();
        AvailableUpdate update;
        update.current_version = config_.current_version;
        update.version = release->version_text;
        update.url = release->url;
        update.signature = release->signature;
        update.release = std::move(*release);
        co_return std::optional(std::move(update));
    }
    // Reached only when every endpoint failed. `build` guarantees at least one endpoint, so
    // `last_error` holds the last failure's text.
    co_return fail(last_error);
}

Task<std::expected<VerifiedPackage, DownloadError>> Updater::download(const AvailableUpdate& update) const {
    auto transfer = [](std::string text) { return std::unexpected(DownloadError{DownloadFailure::Transfer, std::move(text)}); };
    HttpRequest request;
    request.url = update.url;
    request.header("Accept", "application/octet-stream");
    // Only a stall ends a download; the whole-request limit is a backstop for a host that keeps
    // trickling bytes.
    request.timeout = std::chrono::hours(12);
    request.stall_timeout = config_.download_stall;
    request.body_limit = package_size_limit;
    auto answer = co_await http_->send(std::move(request));
    if (!answer) co_return transfer(answer.error().text);
    if (!answer->success()) co_return transfer("the package host answered " + status_text(answer->status));

    // The check runs on the bytes in memory, so a package with a bad signature never reaches disk.
    auto checked = verify_package(config_.pubkey, update.signature, bytes_of(answer->body), update.version);
    if (!checked) co_return std::unexpected(DownloadError{DownloadFailure::Signature, checked.error()});

    if (auto made = ensure_private_folder(config_.package_folder); !made) co_return transfer(made.error());
    // Leftover packages are removed before the new folder is made, so the new folder is never
    // among those removed.
    remove_old_packages(config_.package_folder);
    auto folder = fresh_package_folder(config_.package_folder);
    if (!folder) co_return transfer(folder.error());
    VerifiedPackage package;
    // The name is ours, not the URL's: nothing the host sends chooses a path.
    package.file = *folder / std::string(update_target.package_name);
    package.version = update.version;
    package.signature = update.signature;
    // If the write fails, the download reports a Transfer failure and no package is returned.
    if (auto kept = write_new_private_file(package.file, answer->body); !kept) co_return transfer(kept.error());
    co_return package;
}

Result<Launch> Updater::install(platform::AppHandle& app, const VerifiedPackage& package,
                                const std::function<bool()>& may_launch) const {
    // The file is read back and verified again, because it sat on disk between download and
    // install.
    auto bytes = read_whole(package.file);
    if (!bytes) return fail("the downloaded package cannot be read: " + bytes.error());
    if (auto checked = verify_package(config_.pubkey, package.signature, bytes_of(*bytes), package.version); !checked)
        return fail("the downloaded package no longer matches its signature: " + checked.error());
    // `may_launch` is asked only after the check passes. A false answer returns Postponed and
    // leaves the file in place.
    if (!may_launch()) return Launch::Postponed;
    if (auto started = app.install_update(package.file, installer_args()); !started) return fail(started.error());
    return Launch::Started;
}

std::vector<std::string> Updater::installer_args() const {
    // Passive: the installer shows its progress, asks nothing and starts the program again. (The
    // window shell knows which installer takes them: a system package is given none.)
    if (config_.install_mode == "passive") return {"/P", "/R"};
    return {};
}

}  // namespace vexo
