/*
 * Turns raw key events, global-shortcut presses and timer ticks into fired actions for three
 * features: Dictate, Ask and Draw. Every entry point writes into a caller's StepOutput. Each entry
 * point first updates PairState: held modifier bits, held ordinary keys, and per-feature slots. It
 * then asks on_chord_press, on_chord_release, spoil_hold and tick_holds for actions. finish then
 * sends the queued ready and retract actions ahead of that step's own actions. Timing rules depend
 * on the constants below and on the two modes the caller passes in each step: ctrl_alone and
 * single_modifier.
 */
#include "hotkeys/engine.hpp"

#include <algorithm>

namespace vexo::hotkeys {
namespace {

constexpr std::uint64_t kHoldMs = 250;
constexpr std::uint64_t kAskHoldMs = 300;
constexpr std::uint64_t kDoubleTapMs = 400;
constexpr std::uint64_t kCtrlTapMs = 500;
constexpr std::uint64_t kSecondPressMs = 650;
constexpr std::uint64_t kAfterLockMs = 700;
constexpr std::uint64_t kHandsFreeLetGoMs = 300;
constexpr std::uint64_t kDrawTapMs = 700;

// Never goes below zero, so a clock reading earlier than `then` counts as no time: since(100, 150)
// is 0.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

std::size_t index(HotkeyFeature f) { return static_cast<std::size_t>(f); }

}  // namespace

// The bits are mod::ctrl, alt, shift, super and right. Each pair of codes is the left and right
// key of one modifier, so right Ctrl alone reads as 0x21 (mod::right_ctrl).
std::uint8_t held_modifiers(KeyStateReader& keys) {
    std::uint8_t bits = 0;
    if (keys.key_down(0xA2) || keys.key_down(0xA3)) bits |= 0x01;
    if (keys.key_down(0xA4) || keys.key_down(0xA5)) bits |= 0x02;
    if (keys.key_down(0xA0) || keys.key_down(0xA1)) bits |= 0x04;
    if (keys.key_down(0x5B) || keys.key_down(0x5C)) bits |= 0x08;
    if (keys.key_down(0xA3)) bits |= 0x20;
    return bits;
}

// Runs at the start of raw_step and shortcut_event, so the flags are cleared on the first step
// after the pipeline stops.
void KeyEngine::note_recording(bool recording) {
    // Only a falling edge means the pipeline ended a dictation on its own. A start that was just
    // asked for has not set `recording` yet, and must not wipe the hands-free lock.
    if (recording) {
        state_.saw_recording = true;
    } else if (state_.saw_recording) {
        state_.saw_recording = false;
        state_.dictating = false;
        state_.locked = false;
    }
}

// Clears the flags unconditionally, and also clears saw_recording so the next not-recording step
// does not clear them a second time.
void KeyEngine::recording_ended() {
    state_.saw_recording = false;
    state_.dictating = false;
    state_.locked = false;
}

// `blocked` is set when a pair is spoiled by another key or modifier. It lasts until every
// modifier and ordinary key is up, so letting go of only the spoiling key does not start the pair
// again.
void KeyEngine::clear_blocked_when_all_up() {
    if (state_.held == 0 && state_.keys_down.empty()) state_.blocked = false;
}

// A retract is queued only when the ready flag was set, so each shown ready dot is retracted at
// most once.
void KeyEngine::retract_ready(HotkeyFeature f) {
    if (state_.ready[index(f)]) {
        state_.ready[index(f)] = false;
        state_.queued.push_back(FiredAction::retract(f));
    }
}

// Bindings are tried in order and the first match wins. Without the right bit, the right side is
// ignored: a Ctrl binding matches right Ctrl held (0x21 masked to 0x01). With the right bit, held
// must match exactly and no left-side copy may be down. A RightCtrl binding matches held 0x21 with
// held_plain 0, but not once left Ctrl adds 0x01 to held_plain.
std::optional<HotkeyFeature> KeyEngine::find_pair_binding(std::uint8_t held, std::uint8_t held_plain) const {
    for (const PairBinding& b : state_.bindings) {
        std::uint8_t m = b.mods;
        if (!(m & 0x20)) {
            if (m == (held & ~0x20)) return b.feature;
        } else if (m == held && (held_plain & m) == 0) {
            return b.feature;
        }
    }
    return std::nullopt;
}

FiredList KeyEngine::on_chord_press(HotkeyFeature f, std::uint64_t now, bool with_key, StepOutput& out) {
    FiredList fired;
    FeatureSlot& slot = state_.slots[index(f)];
    // A second press while the slot is still pressed, such as a repeat, changes nothing.
    if (slot.pressed_at) return fired;
    slot = FeatureSlot{now, false, false, with_key, false};
    switch (f) {
        case HotkeyFeature::Draw:
            // With a key the drawing starts at once; a modifier-only Draw waits for a short
            // release.
            if (with_key) {
                slot.started = true;
                fired.push_back(FiredAction::draw());
            }
            break;
        case HotkeyFeature::Ask:
            state_.ready[index(f)] = true;
            state_.queued.push_back(FiredAction::ready(f));
            break;
        case HotkeyFeature::Dictate:
            if (state_.single_modifier && !state_.locked) {
                // A second press within 650 ms of the last tap starts dictation and marks lock_at.
                // Example: tap recorded at 1000, press at 1400, gap 400, so dictation starts.
                // Releasing this press quickly then locks hands-free.
                if (!state_.dictating && state_.last_tap && since(now, *state_.last_tap) <= kSecondPressMs) {
                    std::uint64_t gap = since(now, *state_.last_tap);
                    slot.started = true;
                    slot.second_press = true;
                    state_.dictating = true;
                    state_.last_tap.reset();
                    state_.lock_at = now;
                    out.logs.push_back("ctrl press 2 after " + std::to_string(gap) + " ms: start");
                    fired.push_back(FiredAction::start());
                }
                // Single-modifier mode never shows the ready dot.
            } else if (!state_.locked && !state_.dictating) {
                state_.ready[index(f)] = true;
                state_.queued.push_back(FiredAction::ready(f));
            }
            break;
    }
    return fired;
}

FiredList KeyEngine::tick_holds(std::uint64_t now) {
    FiredList fired;
    FeatureSlot& d = state_.slots[index(HotkeyFeature::Dictate)];
    // A hold never starts dictation when ctrl_alone is set; in that mode only the second-press
    // path starts it. Example: pressed at 1000, a tick at 1250 reaches kHoldMs and starts.
    if (d.pressed_at && !state_.ctrl_alone && !d.spoiled && !d.started && since(now, *d.pressed_at) >= kHoldMs &&
        !state_.locked) {
        d.started = true;
        state_.dictating = true;
        state_.ready[index(HotkeyFeature::Dictate)] = false;  // the pill moves on to listening
        state_.last_tap.reset();
        fired.push_back(FiredAction::start());
    }
    FeatureSlot& a = state_.slots[index(HotkeyFeature::Ask)];
    // Ask fires its hold at 300 ms. Example: pressed at 1000, a tick at 1300 fires Hold.
    if (a.pressed_at && !a.spoiled && since(now, *a.pressed_at) >= kAskHoldMs && !a.started) {
        a.started = true;
        state_.ready[index(HotkeyFeature::Ask)] = false;
        fired.push_back(FiredAction::ask(HotkeyTrigger::Hold));
    }
    return fired;
}

FiredList KeyEngine::on_chord_release(HotkeyFeature f, std::uint64_t now, StepOutput& out) {
    FiredList fired;
    // The slot is copied and cleared first, so a repeated release finds no pressed_at and fires
    // nothing.
    FeatureSlot slot = state_.slots[index(f)];
    state_.slots[index(f)] = FeatureSlot{};
    if (!slot.pressed_at) return fired;
    const std::uint64_t held = since(now, *slot.pressed_at);
    switch (f) {
        case HotkeyFeature::Ask:
            // An unstarted, unspoiled Ask let go before 300 ms is a tap. Its ready flag is dropped
            // without queuing a retract.
            if (!slot.started && held < kAskHoldMs && !slot.spoiled) {
                state_.ready[index(f)] = false;
                fired.push_back(FiredAction::ask(HotkeyTrigger::Tap));
            } else {
                retract_ready(f);
                if (slot.started && !slot.spoiled) fired.push_back(FiredAction::ask(HotkeyTrigger::Release));
            }
            return fired;
        case HotkeyFeature::Draw:
            retract_ready(f);
            // Only a modifier-only Draw held at most 700 ms fires here; a Draw with a key already
            // fired on press.
            if (!slot.with_key && !slot.spoiled && held <= kDrawTapMs) fired.push_back(FiredAction::draw());
            return fired;
        case HotkeyFeature::Dictate: break;
    }
    retract_ready(f);
    if (slot.spoiled) return fired;
    if (state_.locked && !state_.single_modifier) {
        // In pair mode any press and release while hands-free stops it.
        state_.dictating = false;
        state_.locked = false;
        fired.push_back(FiredAction::stop());
        return fired;
    }
    if (state_.locked) {
        // In single-modifier mode, presses that begin within 700 ms of the lock are ignored; a
        // later tap under 500 ms stops. Example: locked at 2000, a press at 2500 (after_lock 500)
        // is ignored, while a press at 3000 released after 200 ms stops.
        std::uint64_t after_lock = state_.lock_at ? since(*slot.pressed_at, *state_.lock_at) : *slot.pressed_at;
        if (after_lock < kAfterLockMs) {
            out.logs.push_back("ctrl press ignored " + std::to_string(after_lock) + " ms after lock");
        } else if (held < kCtrlTapMs) {
            out.logs.push_back("ctrl tap: stop");
            state_.dictating = false;
            state_.locked = false;
            fired.push_back(FiredAction::stop());
        }
        return fired;
    }
    if (slot.started) {
        // A second press let go within 300 ms locks hands-free. Any longer hold, or a started
        // plain hold, ends as hold to talk. Example: second press at 1400, released at 1600, held
        // 200, so it locks.
        if (held < kHandsFreeLetGoMs && slot.second_press) {
            state_.locked = true;
            out.logs.push_back("ctrl let go after " + std::to_string(held) + " ms: hands-free");
            fired.push_back(FiredAction::lock());
        } else {
            state_.dictating = false;
            if (state_.single_modifier)
                out.logs.push_back("ctrl let go after " + std::to_string(held) + " ms: hold to talk, stop");
            fired.push_back(FiredAction::stop());
        }
        return fired;
    }
    // A press held past the tap limit (500 ms with ctrl_alone, else 250 ms) that never started is
    // neither a tap nor a hold.
    const std::uint64_t limit = state_.ctrl_alone ? kCtrlTapMs : kHoldMs;
    if (held >= limit) return fired;
    if (state_.single_modifier || !state_.last_tap) {
        state_.last_tap = now;
        if (state_.single_modifier) out.logs.push_back("ctrl tap 1");
    } else if (since(now, *state_.last_tap) <= kDoubleTapMs) {
        state_.last_tap.reset();
        state_.lock_at = now;
        state_.dictating = true;
        state_.locked = true;
        fired.push_back(FiredAction::lock());
    } else {
        state_.last_tap = now;  // the first tap of a new pair
    }
    return fired;
}

FiredList KeyEngine::spoil_hold(HotkeyFeature f) {
    FiredList fired;
    FeatureSlot& slot = state_.slots[index(f)];
    // Spoiling happens once per press; a later spoil or release sees `spoiled` and fires no hold
    // actions.
    if (!slot.pressed_at || slot.spoiled) return fired;
    retract_ready(f);
    slot.spoiled = true;
    if (f == HotkeyFeature::Ask) {
        if (slot.started) fired.push_back(FiredAction::ask(HotkeyTrigger::Release));
    } else if (f == HotkeyFeature::Dictate) {
        // A spoiled press no longer counts toward a double tap. Dictation started by this hold is
        // cancelled rather than stopped, but a locked dictation is left running.
        state_.last_tap.reset();
        if (slot.started && state_.dictating && !state_.locked) {
            state_.dictating = false;
            fired.push_back(FiredAction::cancel());
        }
    }
    return fired;
}

FiredList KeyEngine::find_missed_releases(std::uint8_t sys, std::uint8_t ev, std::uint64_t now, StepOutput& out) {
    FiredList fired;
    // The event's own modifier counts as held. Example: held is 0x05 (Ctrl+Shift) and the system
    // reports only 0x01, so held becomes 0x01 and the held pair is released through the normal
    // path.
    const std::uint8_t b = sys | ev;
    state_.held_plain &= b;
    if (state_.held & ~b) {
        state_.held &= b;
        std::optional<HotkeyFeature> f = state_.pair_slot;
        state_.pair_slot.reset();
        if (f) fired = on_chord_release(*f, now, out);
        clear_blocked_when_all_up();
    }
    return fired;
}

// Ready and retract actions queued by press or release go out before the actions this step added.
void KeyEngine::finish(StepOutput& out, const FiredList& added) {
    out.fired.append(state_.queued);
    state_.queued.clear();
    out.fired.append(added);
}

void KeyEngine::raw_step(const KeyEvent& event, bool down, const StepInput& in, StepOutput& out) {
    const std::uint64_t now = in.now;
    note_recording(in.recording);
    state_.ctrl_alone = in.ctrl_alone;
    state_.single_modifier = in.single_modifier;
    // In single-modifier mode an ordinary key pressed between taps breaks the double tap, so Ctrl,
    // a letter, then Ctrl does not start dictation.
    if (!event.is_modifier() && down && state_.single_modifier) state_.last_tap.reset();

    // Reconcile releases that never arrived: modifiers by the system's modifier state (the event's
    // own modifier counts as held, its release is handled below), ordinary keys by their key state.
    out.fired.append(find_missed_releases(in.sys, event.is_modifier() ? event.bits : 0, now, out));
    if (in.keys && !state_.keys_down.empty()) {
        std::erase_if(state_.keys_down, [&](const HeldKey& k) {
            // Keys with an unknown code cannot be asked about, and the event's own key is settled
            // below, so both are kept.
            if (k.vk == 0 || (!event.is_modifier() && k.vk == event.vk)) return false;
            return !in.keys->key_down(k.vk);
        });
        clear_blocked_when_all_up();
    }

    FiredList added;
    if (event.is_modifier()) {
        const std::uint8_t b = event.bits;
        const std::uint8_t old_held = state_.held;
        const std::uint8_t old_plain = state_.held_plain;
        if (down) {
            state_.held |= b;
            if (!(b & 0x20)) state_.held_plain |= b;
        } else {
            state_.held &= static_cast<std::uint8_t>(~b);
            if (!(b & 0x20)) {
                state_.held_plain &= static_cast<std::uint8_t>(~b);
                // Releasing left Ctrl while right Ctrl is down would clear the shared Ctrl bit, so
                // it is put back.
                if (b == 0x01 && (old_held & 0x20)) state_.held |= 0x01;  // right Ctrl still down
            } else if (state_.held_plain & 0x01) {
                state_.held |= 0x01;  // left Ctrl still down
            }
        }
        if (state_.held != old_held || state_.held_plain != old_plain) {
            // Any change of modifiers ends a held pair. A further modifier pressed spoils it and
            // blocks new pairs until all keys are up; a modifier let go is a normal release.
            if (state_.pair_slot) {
                HotkeyFeature f = *state_.pair_slot;
                state_.pair_slot.reset();
                if (down) {
                    added.append(spoil_hold(f));
                    added.append(on_chord_release(f, now, out));
                    state_.blocked = true;
                } else {
                    added.append(on_chord_release(f, now, out));
                }
            } else if (down && state_.keys_down.empty() && !state_.blocked) {
                if (auto f = find_pair_binding(state_.held, state_.held_plain)) {
                    state_.pair_slot = f;
                    added.append(on_chord_press(*f, now, false, out));
                    // Tells the caller to inject the mask key after a pair press begins.
                    out.mask = true;
                }
            }
            clear_blocked_when_all_up();
        }
    } else if (!down) {
        std::erase_if(state_.keys_down, [&](const HeldKey& k) { return k.name == event.name; });
        clear_blocked_when_all_up();
    } else {
        // A key already in keys_down is an auto-repeat and changes nothing.
        bool repeat = std::any_of(state_.keys_down.begin(), state_.keys_down.end(),
                                  [&](const HeldKey& k) { return k.name == event.name; });
        if (!repeat) {
            state_.keys_down.push_back(HeldKey{event.name, event.vk});
            std::optional<HotkeyFeature> f = state_.pair_slot;
            state_.pair_slot.reset();
            // An ordinary key pressed during a pair spoils the pair and ends it, and blocks pairs
            // until everything is up.
            if (f) {
                added.append(spoil_hold(*f));
                added.append(on_chord_release(*f, now, out));
                state_.blocked = true;
            }
        }
    }
    added.append(tick_holds(now));
    finish(out, added);
    // Any press still waiting for its hold asks the caller to wake the hold timer.
    for (const FeatureSlot& slot : state_.slots)
        if (slot.pressed_at && !slot.started && !slot.spoiled) out.pending = true;
}

void KeyEngine::shortcut_event(HotkeyFeature feature, bool pressed, std::uint64_t now, bool recording,
                               StepOutput& out) {
    note_recording(recording);
    FiredList added = pressed ? on_chord_press(feature, now, true, out) : on_chord_release(feature, now, out);
    added.append(tick_holds(now));
    finish(out, added);
    // A chord with a key that is pressed keeps the timer awake; its release lets the timer rest.
    out.pending = pressed;
}

void KeyEngine::tick(std::uint64_t now, StepOutput& out) {
    FiredList added = tick_holds(now);
    finish(out, added);
}

void KeyEngine::set_bindings(std::vector<PairBinding> bindings, std::uint64_t now, StepOutput& out) {
    // Equal bindings leave the held keys and any running pair untouched.
    if (bindings == state_.bindings) return;
    FiredList added;
    if (state_.pair_slot) {
        HotkeyFeature f = *state_.pair_slot;
        state_.pair_slot.reset();
        added = on_chord_release(f, now, out);
    }
    state_.bindings = std::move(bindings);
    // Everything counts as up afterwards, so a pair whose modifiers are still down starts only
    // after a new modifier press.
    state_.keys_down.clear();
    state_.blocked = false;
    state_.held = 0;
    state_.held_plain = 0;
    finish(out, added);
}

}  // namespace vexo::hotkeys
