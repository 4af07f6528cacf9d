// The keys section of the settings page: view, check, set, reset, choices, clashes, and the chord
// recorder's commands.
#include <chrono>

#include "base/log.hpp"
#include "hotkeys/presets.hpp"
#include "hotkeys/service.hpp"

namespace vexo::hotkeys {

// A reference to one feature's saved hold chord inside `saved`; both uses here hold hotkeys_mutex_
// while writing through it.
std::optional<std::string>& saved_hold_field(Saved& saved, HotkeyFeature f);

namespace {

constexpr std::string_view kNotOurs = "That is not one of this app's keys.";

// A two-element array of the canonical text and the Windows caps, the form each entry of the
// choice lists takes.
Json pair_of(const Chord& chord) {
    Json pair = Json::array();
    pair.push_back(key_names_of(chord));
    pair.push_back(chord_caps(chord, HostOs::windows));
    return pair;
}

}  // namespace

Json Hotkeys::hotkeys_view() { return hotkeys_view_json(hotkey_rows()); }

Json Hotkeys::hotkeys_check(std::string_view action, std::string_view chord) {
    auto act = parse_action(action);
    // An action that is not recognised answers as a failed check with a reason, not as an error.
    if (!act) {
        ChordCheck check;
        check.reason = std::string(kNotOurs);
        return check.to_json();
    }
    CheckState cs = check_state();
    if (act->press) return check_press_chord(act->press_action, chord, cs, *deps_.input).to_json();
    return check_hold_chord(act->feature, chord, cs, *deps_.input).to_json();
}

Result<Json> Hotkeys::hotkeys_set(std::string_view action, std::string_view chord_text) {
    const auto started_at = std::chrono::steady_clock::now();
    // The lambda yields either a word for the log or the refusal, so both end in one timed log
    // line.
    auto outcome = [&]() -> Result<std::string> {
        auto act = parse_action(action);
        if (!act) return fail(std::string(kNotOurs));
        CheckState cs = check_state();
        if (act->press) {
            ChordCheck check = check_press_chord(act->press_action, chord_text, cs, *deps_.input);
            if (!check.ok) return fail(check.reason.value_or(""));
            auto chord = parse_chord(chord_text);
            if (!chord) return fail(chord.error());
            if (auto error = set_press_chord(act->press_action, *chord)) return fail(*error);
            return std::string("bound");
        }
        ChordCheck check = check_hold_chord(act->feature, chord_text, cs, *deps_.input);
        if (!check.ok) return fail(check.reason.value_or(""));
        {
            std::lock_guard lock(hotkeys_mutex_);
            // Chords the organisation set cannot be changed; the lock is let go before parsing and
            // choosing.
            if (state_ && state_->locked) {
                for (const Binding& b : state_->bindings)
                    if (b.feature == act->feature && b.source == ChordSource::Org)
                        return fail(std::string("Your organization set these keys, so they cannot be changed here."));
            }
        }
        auto chord = parse_chord(chord_text);
        if (!chord) return fail(chord.error());
        {
            std::lock_guard lock(hotkeys_mutex_);
            // The chord is saved before the chooser runs, so the chooser works from the new text.
            if (state_) saved_hold_field(state_->saved, act->feature) = key_names_of(*chord);
        }
        std::optional<ChooserResult> result = choose_hotkeys();
        std::string word = "not bound";
        {
            std::lock_guard lock(hotkeys_mutex_);
            if (state_)
                for (const Binding& b : state_->bindings)
                    if (b.feature == act->feature) {
                        // The chooser may bind a different chord. Example: asked for Ctrl+Super
                        // but bound to Ctrl, the log word is "fell back to Ctrl". It is "not
                        // bound" when the feature has no binding.
                        word = chords_equal(b.chord, *chord) ? "bound" : "fell back to " + key_names_of(b.chord);
                        break;
                    }
        }
        // Each set hands a new, higher generation to the background apply job.
        std::uint64_t generation = ++apply_generation_;
        spawn_job([this, result, generation](std::stop_token) { apply_saved_hotkeys(result, generation); });
        return word;
    }();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at).count();
    std::string head = "set " + log_peer(action) + " " + log_peer(chord_text) + ": ";
    if (!outcome) {
        log_line("hotkeys", head + "refused: " + outcome.error() + " (" + std::to_string(ms) + " ms)");
        return fail(outcome.error());
    }
    log_line("hotkeys", head + *outcome + " (" + std::to_string(ms) + " ms)");
    return hotkeys_view();
}

Json Hotkeys::hotkeys_reset(std::string_view action) {
    // An unrecognised action changes nothing but is still logged and answered with the current
    // view.
    if (auto act = parse_action(action)) {
        if (act->press) {
            (void)set_press_chord(act->press_action, std::nullopt);
        } else {
            {
                std::lock_guard lock(hotkeys_mutex_);
                if (state_) {
                    saved_hold_field(state_->saved, act->feature).reset();
                    save_locked(*state_);
                }
            }
            // The chord is applied after the lock is let go.
            apply_hotkeys(false);
        }
    }
    log_line("hotkeys", "reset " + log_peer(action));
    return hotkeys_view();
}

Json Hotkeys::hotkeys_choices() {
    Json out = Json::object();
    Json hold = Json::array();
    // These presets are fixed text; if one fails to parse, the process is stopped.
    for (std::string_view text : {"Ctrl+Super", "RightCtrl", "Ctrl", "Ctrl+Shift+Space"}) {
        auto chord = parse_chord(text);
        if (!chord) {
            log_line("hotkeys", "preset chords parse");
            std::abort();
        }
        hold.push_back(pair_of(*chord));
    }
    out["hold"] = std::move(hold);
    for (PressAction a : {PressAction::toggle, PressAction::pasteLast}) {
        std::string text;
        {
            std::lock_guard lock(hotkeys_mutex_);
            // The chord bound now, or the Windows default when none is saved; an unparsable text
            // gives an empty caps list.
            text = press_text(a).value_or(std::string(press_default(a, HostOs::windows)));
        }
        auto chord = parse_chord(text);
        out[std::string(press_action_text(a))] = chord ? Json(chord_caps(*chord, HostOs::windows)) : Json::array();
    }
    for (PressAction a : {PressAction::toggle, PressAction::pasteLast}) {
        Json choices = Json::array();
        auto presets = press_presets(a, HostOs::windows);
        std::size_t pos = 0;
        while (auto chord = first_parsable_chord(presets, &pos)) choices.push_back(pair_of(*chord));
        out[a == PressAction::toggle ? "toggleChoices" : "pasteChoices"] = std::move(choices);
    }
    return out;
}

Json Hotkeys::hotkeys_clashes() {
    Json out = Json::array();
    // Without a shell, or when the listing fails, no clashes are reported.
    if (!deps_.shell) return out;
    auto listing = deps_.shell->run_hidden("tasklist", {"/FI", "IMAGENAME eq PowerToys.exe", "/NH", "/FO", "CSV"});
    if (!listing) return out;
    std::string text = *listing;
    // The listing is lowered (ASCII only) so the process name matches whatever case it is printed
    // in.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (text.find("powertoys.exe") != std::string::npos) out.push_back("powertoys");
    return out;
}

void Hotkeys::stop_recording(bool restart) {
    std::lock_guard lock(hotkeys_mutex_);
    if (!state_) return;
    // A restart puts in a fresh recorder; a stop leaves none, so page keys are ignored.
    if (restart) state_->recorder = Recorder{};
    else state_->recorder.reset();
}

void Hotkeys::hotkeys_record(bool on, std::optional<std::string> action) {
    if (on) {
        log_line("hotkeys", "recording for " + log_peer(action.value_or("dictate")));
        stop_recording(true);
        chord_recording_ = true;
        // The new generation is the value after the increment. Example: with generation 4, a start
        // makes 5 and arms the limit with 5. A stop makes 6, so the limit finds 6 and does
        // nothing.
        std::uint64_t generation = record_generation_.fetch_add(1) + 1;
        cancel_recording_after_limit(generation);
    } else {
        stop_recording(false);
        chord_recording_ = false;
        record_generation_.fetch_add(1);
    }
}

void Hotkeys::cancel_recording_after_limit(std::uint64_t generation) {
    // A later start or stop moved the generation on: this recording's limit no longer counts.
    auto fire = [this, generation] {
        if (record_generation_ == generation && chord_recording_) emit_rec_step(RecStep{RecStep::Kind::Cancel, {}});
    };
    // An injected timer replaces the waiting job.
    if (deps_.record_timer) return deps_.record_timer(deps_.record_timeout, std::move(fire));
    spawn_job([limit = deps_.record_timeout, fire = std::move(fire)](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        {
            std::unique_lock lock(m);
            // The predicate is always false, so only the timeout or a stop request ends the wait.
            cv.wait_for(lock, stop, limit, [] { return false; });
        }
        if (!stop.stop_requested()) fire();
    });
}

void Hotkeys::emit_rec_step(const RecStep& step) {
    // A final step ends recording and drops the recorder before it is sent.
    if (step.final()) {
        chord_recording_.exchange(false);
        std::lock_guard lock(hotkeys_mutex_);
        if (state_) state_->recorder.reset();
    }
    // Nothing is sent before the service has started or when there is no shell.
    if (started_ && deps_.shell) deps_.shell->emit_to_settings("hotkeys:rec", step.to_json());
}

void Hotkeys::hotkeys_page_key(std::string_view code, bool down) {
    auto event = page_key_event(code);
    if (!event) return;
    std::optional<RecStep> step;
    {
        std::lock_guard lock(hotkeys_mutex_);
        if (!state_ || !state_->recorder) return;
        // The step is worked out under the lock. It is sent afterwards because emit_rec_step takes
        // hotkeys_mutex_ itself on a final step.
        step = recorder_step(*state_->recorder, *event, down);
    }
    if (step) emit_rec_step(*step);
}

void Hotkeys::hotkeys_trying(bool on, std::string_view caller_label) {
    // Only the settings window can turn trying on or off; calls from other windows are ignored.
    if (caller_label == "settings") keys_trying_ = on;
}

}  // namespace vexo::hotkeys
