/*
 * Keeps dictated texts in one sealed file and gives the operations on it. Each DictationHistory
 * operation first asks the enabled port, then runs kept_entries_cycle: read the clock and the
 * days, take the lock, get path and key, open and parse the file, let a lambda change the list,
 * and rewrite or delete the file only when the set of stamps changed. The free functions do the
 * pure steps the cycle strings together: sealing and opening, JSON in and out, pruning by age and
 * cap, and picking a page. The constructor fills every empty port with the program's own source,
 * so all later calls can invoke the ports without checks.
 */
#include "account/dictation_history.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "base/unicode_case.hpp"
#include "shared/org_config.hpp"
#include "shared/prefs.hpp"
#include "shared/process_values.hpp"

namespace vexo {
namespace {

bool own_enabled() {
    // Both switches must allow it: the preference, and the organisation's config when one exists;
    // only a dictationHistory equal to false turns it off there.
    if (!prefs_snapshot().history) return false;
    auto config = assist_config_snapshot();
    return !config || config->dictationHistory != false;
}

std::uint16_t own_days() { return prefs_snapshot().historyDays; }

HistoryPorts with_own_sources(HistoryPorts p) {
    if (!p.enabled) p.enabled = own_enabled;
    if (!p.path) p.path = program_history_path;
    // The key's decision whether sealed data is kept looks at this history's own file.
    if (!p.key) p.key = [path = p.path] { return history_key(path); };
    if (!p.days) p.days = own_days;
    if (!p.now) p.now = now_ms;
    return p;
}

// A view over the text's bytes, not a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void remove_file(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

std::vector<std::uint64_t> stamps_of(const std::vector<Entry>& entries) {
    std::vector<std::uint64_t> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e.at);
    return out;
}

void drop_beyond_cap(std::vector<Entry>& entries) {
    // Erases from the front, where the oldest are: with 2003 entries the first 3 go.
    if (entries.size() > history_cap)
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - history_cap));
}

}  // namespace

std::optional<std::filesystem::path> program_history_path() { return kept_path(platform::KeptFile::History); }

std::optional<HistoryKey> history_key() { return history_key(program_history_path); }

DictationHistory::DictationHistory(HistoryPorts ports) : ports_(with_own_sources(std::move(ports))) {}

// One read-change-write cycle. `change` edits the list read from the file and gives the answer;
// the file is rewritten only when the list changed, and deleted when it became empty.
template <typename Answer, typename Change>
Answer DictationHistory::kept_entries_cycle(Answer empty, Change change, std::string* write_error) {
    std::uint64_t now = ports_.now();
    std::uint16_t days = ports_.days();
    std::lock_guard lock(lock_);
    auto path = ports_.path();
    // With no path or no key the change never runs and nothing is written; the caller gets
    // `empty`.
    if (!path) return empty;
    auto key = ports_.key();
    if (!key) return empty;

    std::vector<Entry> entries;
    // A missing, unreadable or unopenable file is read as an empty list.
    if (auto bytes = read_whole(*path)) {
        if (auto history = load_history(*key, as_bytes(*bytes))) entries = std::move(history->entries);
    }
    // A change only adds and removes entries, and stamps are unique: the stamps alone tell
    // whether the list changed, without a copy of every text.
    const std::vector<std::uint64_t> stamps_read = stamps_of(entries);

    Answer answer = change(entries, now, days);

    // Pruning inside the change counts as a change, so even a page or a count can rewrite the
    // file; a delete of a stamp that is not there leaves the stamps equal and writes nothing.
    if (stamps_of(entries) != stamps_read) {
        if (entries.empty()) {
            remove_file(*path);
        } else if (auto sealed = seal_history(*key, entries)) {
            auto written = write_atomic(*path, std::string_view(reinterpret_cast<const char*>(sealed->data()),
                                                                sealed->size()));
            if (!written) {
                log_line("history", "the kept dictations could not be written: " + written.error());
                // Only callers that passed a pointer learn of the failure; the others rely on the
                // log line.
                if (write_error) *write_error = written.error();
            }
        }
    }
    return answer;
}

bool DictationHistory::history_enabled() const { return ports_.enabled(); }

void DictationHistory::clear_history() {
    // The path is looked up before the lock, as the cycle does with its clock and days.
    auto path = history_path();
    std::lock_guard lock(lock_);
    if (!path) return;
    remove_file(*path);
    // A write cut short leaves the sealed words in the ".new" sibling; they go too.
    remove_file(path->string() + ".new");
}

std::optional<History> read_history_json(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto list = parsed->find("entries");
    if (list == parsed->end() || !list->is_array()) return std::nullopt;
    History history;
    history.entries.reserve(list->size());
    // Any malformed item rejects the whole file rather than keeping the items read so far.
    for (auto& item : *list) {
        if (!item.is_object()) return std::nullopt;
        auto text_it = item.find("text");
        auto at_it = item.find("at");
        if (text_it == item.end() || at_it == item.end() || !text_it->is_string()) return std::nullopt;
        auto at = json_u64(*at_it);
        if (!at) return std::nullopt;
        // The text is moved out of the parsed tree, which is discarded after this loop.
        history.entries.push_back(Entry{std::move(text_it->get_ref<std::string&>()), *at});
    }
    return history;
}

std::optional<History> load_history(const HistoryKey& key, std::span<const std::uint8_t> bytes) {
    auto plain = open_sealed(key, bytes);
    if (!plain) return std::nullopt;
    return read_history_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

std::string history_json(const std::vector<Entry>& entries) {
    // Only a capacity guess (16 plus 40 per entry beyond its text); the appends grow the string if
    // it is short.
    std::size_t size = 16;
    for (const auto& e : entries) size += e.text.size() + 40;
    std::string out;
    out.reserve(size);
    out += "{\"entries\":[";
    bool first = true;
    for (const auto& e : entries) {
        if (!first) out += ',';
        first = false;
        out += "{\"text\":";
        append_json_text(out, e.text);
        out += ",\"at\":";
        out += std::to_string(e.at);
        out += '}';
    }
    out += "]}";
    return out;
}

std::optional<Bytes> seal_history(const HistoryKey& key, const std::vector<Entry>& entries) {
    std::string json = history_json(entries);
    return seal_bytes(key, as_bytes(json));
}

void prune_history(std::vector<Entry>& entries, std::uint64_t t, std::uint16_t days) {
    // Days 30 gives 2,592,000,000 ms. With days 1 and t 100,000,000: a stamp of 13,600,000 is
    // exactly 86,400,000 old and goes, 13,600,001 stays; a stamp of 186,400,000 is exactly the
    // window ahead and stays, 186,400,001 goes.
    const std::uint64_t window = std::uint64_t{days == 0 ? 1u : days} * history_day_ms;
    std::erase_if(entries, [&](const Entry& e) { return e.at <= t ? t - e.at >= window : e.at - t > window; });
    drop_beyond_cap(entries);
}

void DictationHistory::prune_history(std::vector<Entry>& entries, std::uint64_t t) const {
    vexo::prune_history(entries, t, ports_.days());
}

Result<void> DictationHistory::record_to_history(std::string_view text) {
    // Recording while turned off deletes what was kept, so switching the history off empties the
    // file at the next dictation.
    if (!history_enabled()) {
        clear_history();
        return {};
    }
    std::string_view kept = trim(text);
    if (kept.empty()) return {};  // nothing to keep: no cycle, nothing written
    std::string write_error;
    kept_entries_cycle(0, [&](std::vector<Entry>& entries, std::uint64_t now, std::uint16_t days) {
        // Pruned against the clock first, so an entry stamped far ahead cannot carry the new
        // stamp (and itself) along.
        vexo::prune_history(entries, now, days);
        // Stamps stay unique and increasing even within one millisecond or after the clock went back.
        std::uint64_t stamp = entries.empty() ? now : std::max(now, entries.back().at + 1);
        entries.push_back(Entry{std::string(kept), stamp});
        drop_beyond_cap(entries);
        return 0;
    }, &write_error);
    if (!write_error.empty()) return fail(write_error);
    return {};
}

std::optional<std::string> DictationHistory::latest_kept_text() {
    // Like record_to_history, asking while turned off deletes the file.
    if (!history_enabled()) {
        clear_history();
        return std::nullopt;
    }
    return kept_entries_cycle(std::optional<std::string>{},
                              [](std::vector<Entry>& entries, std::uint64_t now, std::uint16_t days) {
                                  vexo::prune_history(entries, now, days);
                                  return entries.empty() ? std::nullopt : std::optional(entries.back().text);
                              });
}

std::uint64_t DictationHistory::kept_count() {
    // Unlike the two above, turned off answers 0 and leaves the file alone.
    if (!history_enabled()) return 0;
    return kept_entries_cycle(std::uint64_t{0}, [](std::vector<Entry>& entries, std::uint64_t now, std::uint16_t days) {
        vexo::prune_history(entries, now, days);
        return std::uint64_t{entries.size()};
    });
}

std::uint64_t DictationHistory::delete_kept_entry(std::uint64_t at) {
    if (!history_enabled()) return 0;
    // Answers how many entries remain after the prune and the delete; a stamp not in the list only
    // costs the prune.
    return kept_entries_cycle(std::uint64_t{0}, [at](std::vector<Entry>& entries, std::uint64_t now, std::uint16_t days) {
        vexo::prune_history(entries, now, days);
        std::erase_if(entries, [at](const Entry& e) { return e.at == at; });
        return std::uint64_t{entries.size()};
    });
}

Result<std::uint64_t> DictationHistory::take_in_history(const std::filesystem::path& other) {
    // Checks run in this order: switch, the other file's bytes, key, then whether it opens; each
    // failure leaves the other file in place.
    if (!history_enabled()) return fail("the history is turned off");
    auto bytes = read_whole(other);
    if (!bytes) return fail(bytes.error());
    const auto key = ports_.key();
    if (!key) return fail("this computer's key cannot be had");
    auto theirs = load_history(*key, as_bytes(*bytes));
    if (!theirs) return fail("it does not open under this computer's key");
    // Taking in this profile's own file would delete it below: the same path answers 0 and nothing
    // is touched.
    if (ports_.path() == other) return std::uint64_t{0};
    std::string write_error;
    // None when this profile's history could not be reached: the other file then stays.
    const std::optional<std::uint64_t> added = kept_entries_cycle(
        std::optional<std::uint64_t>{},
        [&](std::vector<Entry>& entries, std::uint64_t now, std::uint16_t days) -> std::optional<std::uint64_t> {
            std::uint64_t count = 0;
            for (auto& entry : theirs->entries) {
                // An entry counts as already here only when both its stamp and its text match, so
                // the same dictation taken in twice is added once.
                const bool here = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
                    return e.at == entry.at && e.text == entry.text;
                });
                if (here) continue;
                entries.push_back(std::move(entry));
                ++count;
            }
            std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.at < b.at; });
            // Stamps stay unique and increasing: two profiles may have kept a dictation in the same
            // millisecond.
            for (std::size_t i = 1; i < entries.size(); ++i)
                if (entries[i].at <= entries[i - 1].at) entries[i].at = entries[i - 1].at + 1;
            // The count was taken before this prune, so it can include taken-in entries that the
            // prune then drops.
            vexo::prune_history(entries, now, days);
            return count;
        },
        &write_error);
    // None means the cycle never ran its change, for want of a path or a key.
    if (!added) return fail("this profile's history cannot be reached");
    if (!write_error.empty()) return fail(write_error);
    // Reached only after the cycle reported no write error.
    remove_file(other);
    return *added;
}

std::uint64_t count_words(std::string_view text) {
    std::uint64_t words = 0;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // decode_utf8 advances pos past one character per call; "  two  words " gives 2.
        bool space = is_white_space(decode_utf8(text, pos));
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

HistoryPage select_page(const std::vector<Entry>& entries, std::optional<std::uint64_t> before,
                        std::optional<std::uint64_t> limit, std::optional<std::string_view> query) {
    // An empty or blank query filters nothing; matching compares lower-cased texts.
    std::string search = query ? to_lower(trim(*query)) : std::string();
    std::uint64_t n = limit.value_or(history_page_default_limit);
    // A limit of 0 becomes 1 and one above 200 becomes 200.
    n = std::clamp<std::uint64_t>(n, 1, history_page_max_limit);

    HistoryPage page;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        // `before` is exclusive, so the previous page's `next` is not returned again.
        if (before && it->at >= *before) continue;
        if (!search.empty() && to_lower(it->text).find(search) == std::string::npos) continue;
        // Checked before the push, so `next` is set only when one more match exists. With limit 2
        // and matches 9, 7, 4, the page is 9, 7 with next 7; before 7 then gives 4 and no next.
        if (page.items.size() == n) {
            page.next = page.items.back().at;  // an older match exists
            break;
        }
        // The stamp serves as both id and time, as stamps are unique in the list.
        page.items.push_back(HistoryItem{it->at, it->text, it->at, count_words(it->text)});
    }
    return page;
}

HistoryPage DictationHistory::page_of_kept_entries(std::optional<std::uint64_t> before,
                                                   std::optional<std::uint64_t> limit,
                                                   std::optional<std::string_view> query) {
    // Turned off gives no items and a null next.
    if (!history_enabled()) return {};
    return kept_entries_cycle(HistoryPage{}, [&](std::vector<Entry>& entries, std::uint64_t now, std::uint16_t days) {
        vexo::prune_history(entries, now, days);
        return select_page(entries, before, limit, query);
    });
}

Json history_page_json(const HistoryPage& page) {
    Json items = Json::array();
    for (const auto& item : page.items)
        items.push_back(Json{{"id", item.id}, {"text", item.text}, {"at", item.at}, {"words", item.words}});
    Json out = Json::object();
    out["items"] = std::move(items);
    out["next"] = page.next ? Json(*page.next) : Json(nullptr);
    return out;
}

}  // namespace vexo

namespace vexo {

Json DictationHistory::history_page(std::optional<std::uint64_t> before, std::optional<std::uint64_t> limit,
                                    std::optional<std::string_view> query) {
    return history_page_json(page_of_kept_entries(before, limit, query));
}

Json DictationHistory::history_delete(std::uint64_t at) { return Json(delete_kept_entry(at)); }

}  // namespace vexo
