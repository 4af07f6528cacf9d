/*
 * Keeps one program-wide set of pill links behind a single mutex. `install_pill_links` runs an
 * editor on the set while the mutex is held, and `pill_links` returns a copy, so callers use the
 * functions without holding the lock. `missing_pill_links` names each link that is still empty.
 * `note_missing_link` logs a missing link once per name, and `reset_pill_links_for_tests` clears
 * both the links and the names already logged.
 */
#include "surfaces/pill_links.hpp"

#include <mutex>
#include <set>

#include "base/log.hpp"

namespace vexo::surfaces {
namespace {

std::mutex g_lock;
PillLinks g_links;
std::set<std::string, std::less<>> g_noted;

}  // namespace

void install_pill_links(const std::function<void(PillLinks&)>& edit) {
    std::lock_guard guard(g_lock);
    edit(g_links);
}

PillLinks pill_links() {
    std::lock_guard guard(g_lock);
    return g_links;
}

std::vector<std::string> missing_pill_links() {
    // The check works on a copy, so links installed while it runs are not seen.
    const PillLinks l = pill_links();
    std::vector<std::string> out;
    // A link counts as set when its function converts to true; each empty one adds its name, in
    // the order checked.
    auto check = [&](bool set, const char* name) {
        if (!set) out.emplace_back(name);
    };
    check(bool(l.stop_dictation), "stop_dictation");
    check(bool(l.start_hands_free), "start_hands_free");
    check(bool(l.toggle_hands_free), "toggle_hands_free");
    check(bool(l.cancel_writing), "cancel_writing");
    check(bool(l.dismiss_ghost), "dismiss_ghost");
    check(bool(l.claim_overlay), "claim_overlay");
    check(bool(l.start_ghost_preview), "start_ghost_preview");
    check(bool(l.show_ghost_words), "show_ghost_words");
    check(bool(l.refresh_resting_pill), "refresh_resting_pill");
    check(bool(l.resting_pill_wanted), "resting_pill_wanted");
    check(bool(l.rest_reason), "rest_reason");
    check(bool(l.set_rest_open), "set_rest_open");
    check(bool(l.resting_pill_anchor), "resting_pill_anchor");
    check(bool(l.turn_off_resting_pill), "turn_off_resting_pill");
    check(bool(l.show_tray_panel), "show_tray_panel");
    check(bool(l.start_upgrade), "start_upgrade");
    check(bool(l.start_sign_in), "start_sign_in");
    check(bool(l.notify_once), "notify_once");
    return out;
}

void note_missing_link(std::string_view name) {
    {
        std::lock_guard guard(g_lock);
        // `emplace` fails for a name already noted, so each name is logged at most once until a
        // reset; the log line is written after the lock is released.
        if (!g_noted.emplace(name).second) return;
    }
    log_line("dictation", "the pill cannot reach " + std::string(name) + ": not connected");
}

void reset_pill_links_for_tests() {
    std::lock_guard guard(g_lock);
    g_links = {};
    g_noted.clear();
}

}  // namespace vexo::surfaces
