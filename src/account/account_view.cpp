#include "account/account_view.hpp"

#include "account/session_tokens.hpp"
#include "account/token_refresh.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "shared/helpers.hpp"
#include "shared/http_client.hpp"

namespace vexo {
namespace {

template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

std::optional<std::string> text_at(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? std::nullopt : json_text(*it);
}
std::optional<bool> bool_at(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? std::nullopt : json_bool(*it);
}
// A text that is not only white space, kept as it came.
std::optional<std::string> shown_text_at(const Json& object, const char* key) {
    auto text = text_at(object, key);
    if (!text || trim(*text).empty()) return std::nullopt;
    return text;
}

// The plan part of the view as the offline copy keeps it, with the account it belongs to, so
// that another person signing in on this computer never sees it.
Json offline_copy(const AccountView& view) {
    Json copy = Json::object();
    copy["account"] = or_null(view.email);
    copy["limited"] = or_null(view.limited);
    copy["plan"] = or_null(view.plan);
    copy["words"] = view.words ? *view.words : Json(nullptr);
    return copy;
}

void store_in_cache(AccountViewCache& cache, std::uint64_t now, const AccountView& view) {
    cache.lock().slot = CachedAccountView{now, view};
}

// Steps that need the service; the view as built from the sign-in state comes in.
Task<AccountView> ask_service(std::shared_ptr<AccountViewCache> cache, AccountView view, const AccountViewPorts& sources) {
    auto token = co_await access_token_for_request(sources.api_origin);
    if (!token) co_return account_from_cache(std::move(view));  // the getter logged its error
    view.email = email_from_access_token();                      // the token may just have been refreshed

    auto client = http_client();
    if (!client) co_return account_from_cache(std::move(view));
    HttpRequest request;
    request.url = api_url(sources.api_origin, "/api/v1/dictation/me");
    request.header("Authorization", "Bearer " + *token);
    request.timeout = timeouts::account;
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return account_from_cache(std::move(view));

    // A refused or unreadable answer gives the view without plan, kept for its minute like any
    // other so that a failing service is not asked at every opening of a page. A session put
    // right is a new sign-in, which empties the cache.
    auto body = answer->success() ? answer->json() : std::nullopt;
    if (!body || !body->is_object()) {
        store_in_cache(*cache, sources.now_ms(), view);
        co_return view;
    }

    fill_from_answer(view, *body);
    if (auto path = account_cache_path()) write_json_file(*path, offline_copy(view));
    if (auto settings = body->find("settings"); settings != body->end())
        if (auto path = settings_cache_path()) write_json_file(*path, json_sorted_keys(*settings));
    store_in_cache(*cache, sources.now_ms(), view);
    co_return view;
}

}  // namespace

Json account_view_json(const AccountView& view) {
    Json out = Json::object();
    out["signedIn"] = view.signedIn;
    out["email"] = or_null(view.email);
    out["plan"] = or_null(view.plan);
    out["words"] = view.words ? *view.words : Json(nullptr);
    out["off"] = or_null(view.off);
    out["limited"] = or_null(view.limited);
    out["planId"] = or_null(view.planId);
    out["status"] = or_null(view.status);
    out["renewsAt"] = or_null(view.renewsAt);
    out["ending"] = or_null(view.ending);
    out["plansOpen"] = or_null(view.plansOpen);
    out["managed"] = or_null(view.managed);
    out["announcement"] = or_null(view.announcement);
    out["offline"] = view.offline;
    if (view.thisRunOnly) out["thisRunOnly"] = true;
    return out;
}

std::string write_account_view(const AccountView& view) { return json_compact(account_view_json(view)); }

void fill_from_answer(AccountView& view, const Json& answer) {
    view.plan = shown_text_at(answer, "planLabel");
    if (auto words = answer.find("words"); words != answer.end()) view.words = *words;
    view.limited = bool_at(answer, "limited");
    // A plan without a word limit carries no label: the pages show the label only as a limit.
    if (view.limited == false) view.plan.reset();
    view.planId = text_at(answer, "plan");
    view.status = text_at(answer, "status");
    if (auto renews = answer.find("renewsAt"); renews != answer.end()) view.renewsAt = json_u64(*renews);
    view.ending = bool_at(answer, "ending");
    view.plansOpen = bool_at(answer, "canPay");
    view.managed = bool_at(answer, "managed");
    view.announcement = shown_text_at(answer, "announcement");
}

AccountCacheGuard AccountViewCache::lock() {
    std::unique_lock lock(mutex_);
    if (const auto reloads = follow_ups_->settings_page_reloads(); reloads != reloads_) {
        cached_.reset();
        reloads_ = reloads;
    }
    return AccountCacheGuard{std::move(lock), cached_};
}

std::pair<std::optional<std::string>, std::optional<Json>> AccountViewCache::plan_and_words() {
    auto cache = lock();
    if (!cache.slot) return {};
    return {cache.slot->view.plan, cache.slot->view.words};
}

void AccountViewCache::clear() { lock().slot.reset(); }

bool cached_view_current(const CachedAccountView& cached, std::uint64_t now_ms, bool signed_in,
                         const std::optional<std::string>& email) {
    if (now_ms < cached.made_ms) return false;
    const auto age_s = (now_ms - cached.made_ms) / 1000;
    return age_s <= 59 && cached.view.signedIn == signed_in && cached.view.email == email;
}

// The two caches of what the service said last: fetched again when they are gone.
std::optional<std::filesystem::path> account_cache_path() { return kept_path(platform::KeptFile::AccountCache); }
std::optional<std::filesystem::path> settings_cache_path() { return kept_path(platform::KeptFile::WordSettingsCache); }

void write_json_file(const std::filesystem::path& path, const Json& value) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    (void)write_whole(path, json_compact(value));
}

AccountView account_from_cache(AccountView view) {
    view.offline = true;
    auto path = account_cache_path();
    auto file = path ? read_json_file(*path) : std::nullopt;
    if (!file || !file->is_object()) return view;
    // Only the same person's copy; a copy without an account (or a view without one) is nobody's.
    auto account = text_at(*file, "account");
    if (!account || !view.email || *account != *view.email) return view;
    view.plan = text_at(*file, "plan");
    if (auto words = file->find("words"); words != file->end() && !words->is_null()) view.words = *words;
    view.limited = bool_at(*file, "limited");
    return view;
}

Task<AccountView> account_view(std::shared_ptr<AccountViewCache> cache, bool fresh, AccountViewPorts sources) {
    const bool signed_in = is_signed_in();
    if (!fresh) {
        std::optional<CachedAccountView> cached = cache->lock().slot;
        if (cached && cached_view_current(*cached, sources.now_ms(), signed_in, email_from_access_token()))
            co_return std::move(cached->view);
    }

    AccountView view;
    view.signedIn = signed_in;
    view.thisRunOnly = signed_in && session_lasts_this_run_only();
    view.email = email_from_access_token();
    view.off = dictation_off_reason();
    if (!signed_in) {
        store_in_cache(*cache, sources.now_ms(), view);
        co_return view;
    }
    co_return co_await ask_service(std::move(cache), std::move(view), sources);
}

Result<void> emit_account_view(platform::AppHandle& app, const AccountView& view) {
    return app.emit_all(account_event, account_view_json(view));
}

void add_words_to_account_view(AccountViewCache& cache, platform::AppHandle& app, std::uint64_t words) {
    if (auto view = cache.add_words(words)) (void)emit_account_view(app, *view);
}

std::optional<AccountView> AccountViewCache::add_words(std::uint64_t words) {
    auto cache = lock();
    if (!cache.slot || !cache.slot->view.words || !cache.slot->view.words->is_object()) return std::nullopt;
    Json& counted = *cache.slot->view.words;
    auto used = counted.find("used");
    if (used == counted.end()) return std::nullopt;
    auto before = json_u64(*used);
    if (!before) return std::nullopt;
    *used = *before + words;
    return cache.slot->view;
}

}  // namespace vexo
