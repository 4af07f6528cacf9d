#include "surfaces/pill_ports.hpp"

#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/seams.hpp"

namespace vexo::surfaces {
namespace {

std::mutex g_lock;
PillPorts g_ports;
std::set<std::string, std::less<>> g_noted;

}  // namespace

void install_pill_ports(const std::function<void(PillPorts&)>& edit) {
    std::lock_guard guard(g_lock);
    edit(g_ports);
}

PillPorts pill_ports() {
    std::lock_guard guard(g_lock);
    return g_ports;
}

std::vector<std::string> missing_pill_ports() {
    const PillPorts l = pill_ports();
    UnjoinedNames unjoined;
    unjoined.check(l.stop_dictation, "stop_dictation");
    unjoined.check(l.start_hands_free, "start_hands_free");
    unjoined.check(l.toggle_hands_free, "toggle_hands_free");
    unjoined.check(l.cancel_writing, "cancel_writing");
    unjoined.check(l.dismiss_ghost, "dismiss_ghost");
    unjoined.check(l.claim_overlay, "claim_overlay");
    unjoined.check(l.start_ghost_preview, "start_ghost_preview");
    unjoined.check(l.show_ghost_words, "show_ghost_words");
    unjoined.check(l.refresh_resting_pill, "refresh_resting_pill");
    unjoined.check(l.resting_pill_wanted, "resting_pill_wanted");
    unjoined.check(l.rest_reason, "rest_reason");
    unjoined.check(l.set_rest_open, "set_rest_open");
    unjoined.check(l.resting_pill_anchor, "resting_pill_anchor");
    unjoined.check(l.turn_off_resting_pill, "turn_off_resting_pill");
    unjoined.check(l.show_tray_panel, "show_tray_panel");
    unjoined.check(l.start_upgrade, "start_upgrade");
    unjoined.check(l.start_sign_in, "start_sign_in");
    unjoined.check(l.notify_once, "notify_once");
    return unjoined.take();
}

void note_missing_pill_port(std::string_view name) {
    {
        std::lock_guard guard(g_lock);
        if (!g_noted.emplace(name).second) return;
    }
    log_line("dictation", "the pill cannot reach " + std::string(name) + ": not connected");
}

void reset_pill_ports_for_tests() {
    std::lock_guard guard(g_lock);
    g_ports = {};
    g_noted.clear();
}

}  // namespace vexo::surfaces
