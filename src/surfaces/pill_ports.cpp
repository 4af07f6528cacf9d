/*
 * Does the same port bookkeeping as the program-wide links, but for each pill, in its `ports_`
 * slot, whose mutex guards both the ports and the names already reported. `install_ports` runs an
 * editor on the ports while the mutex is held, and `ports` returns a copy so calls through it run
 * unlocked. `missing_ports` hands each port with its name to `UnjoinedNames` and returns what its
 * `take` gives. `note_missing_port` logs an unreached port once per pill.
 */
#include "surfaces/pill_ports.hpp"

#include "base/log.hpp"
#include "base/seams.hpp"

namespace vexo::surfaces {

void Pill::install_ports(const std::function<void(PillPorts&)>& edit) {
    std::lock_guard guard(ports_->lock);
    edit(ports_->ports);
}

PillPorts Pill::ports() const {
    std::lock_guard guard(ports_->lock);
    return ports_->ports;
}

std::vector<std::string> Pill::missing_ports() const {
    const PillPorts l = ports();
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
    unjoined.check(l.open_settings, "open_settings");
    unjoined.check(l.notify_once, "notify_once");
    return unjoined.take();
}

void Pill::note_missing_port(std::string_view name) {
    {
        std::lock_guard guard(ports_->lock);
        // A name already in `noted` returns before logging; the log line is written outside the
        // lock.
        if (!ports_->noted.emplace(name).second) return;
    }
    log_line("dictation", "the pill cannot reach " + std::string(name) + ": not connected");
}

}  // namespace vexo::surfaces
