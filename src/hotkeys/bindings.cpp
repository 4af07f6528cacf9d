// Which chord each hold feature uses, and making it work: the chooser, registration of keyed chords
// as global shortcuts, the press chords, the view of the settings page and the notices.
#include <algorithm>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "hotkeys/presets.hpp"
#include "hotkeys/service.hpp"

namespace vexo::hotkeys {
namespace {

// Each enum value indexes the per-feature and per-action arrays: off, bound_ and press_shortcut_.
constexpr std::size_t idx(HotkeyFeature f) { return static_cast<std::size_t>(f); }
constexpr std::size_t idx(PressAction a) { return static_cast<std::size_t>(a); }

// The organisation's Dictate chord: one chord, or "platform: chord; ..." with a windows part.
std::optional<Chord> org_dictate_chord(const std::optional<std::string>& text) {
    // An absent or blank setting gives no org chord, so the chooser falls through to the saved or
    // preset chord.
    if (!text) return std::nullopt;
    std::string_view whole = trim(*text);
    if (whole.empty()) return std::nullopt;
    std::string_view chosen = whole;
    // Text with a colon is read as platform parts, and only the part named "windows" after
    // trimming is used. For example, "other: A; windows: Ctrl+Space" passes " Ctrl+Space" to
    // parse_chord.
    if (whole.find(':') != std::string_view::npos) {
        std::optional<std::string_view> found;
        std::size_t start = 0;
        // After a trailing ';', start equals whole.size() and gives one empty last part, after
        // which the loop breaks.
        while (start <= whole.size()) {
            std::size_t end = whole.find(';', start);
            std::string_view part = whole.substr(start, end == std::string_view::npos ? whole.npos : end - start);
            std::size_t colon = part.find(':');
            if (colon != std::string_view::npos && trim(part.substr(0, colon)) == "windows") {
                found = part.substr(colon + 1);
                break;
            }
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        // When parts exist but none is for windows, there is no org chord at all; the whole text
        // is not parsed.
        if (!found) return std::nullopt;
        chosen = *found;
    }
    auto chord = parse_chord(chosen);
    if (!chord) return std::nullopt;
    return std::move(*chord);
}

// The facility's text for a keyed chord: Ctrl, Alt, Shift, Super and the key (no Fn, no side).
std::string shortcut_text(const Chord& chord) {
    std::string out;
    auto add = [&](std::string_view s) {
        if (!out.empty()) out += '+';
        out += s;
    };
    // The fixed order Ctrl, Alt, Shift, Super gives one text per chord. For example, Shift and
    // Ctrl with key K give "Ctrl+Shift+K", and a chord with no modifiers and no key gives "".
    if (chord.mods & mod::ctrl) add("Ctrl");
    if (chord.mods & mod::alt) add("Alt");
    if (chord.mods & mod::shift) add("Shift");
    if (chord.mods & mod::super) add("Super");
    if (chord.key) add(*chord.key);
    return out;
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
    // Whitespace-only text counts as unset so callers fall back to a default; kept text is
    // returned untrimmed.
    if (!text || trim(*text).empty()) return std::nullopt;
    return text;
}

std::optional<std::string>& saved_press(Saved& saved, PressAction action) {
    // Any action other than toggle maps to pasteLast; the reference lets callers overwrite the
    // saved field.
    return action == PressAction::toggle ? saved.toggle : saved.pasteLast;
}

std::optional<std::string>& saved_hold(Saved& saved, HotkeyFeature f) {
    // Any feature other than Ask or Draw maps to dictate.
    return f == HotkeyFeature::Ask ? saved.ask : f == HotkeyFeature::Draw ? saved.draw : saved.dictate;
}

Json caps_json(const std::vector<std::string>& caps) { return Json(caps); }

}  // namespace

Json hotkeys_view_json(const HotkeysView& view) {
    Json rows = Json::array();
    for (const HotkeyRow& r : view.rows) {
        Json row = Json::object();
        row["action"] = r.action;
        row["label"] = r.label;
        row["how"] = r.how;
        row["caps"] = caps_json(r.caps);
        row["chord"] = r.chord;
        row["defaultCaps"] = caps_json(r.default_caps);
        row["source"] = r.source;
        row["locked"] = r.locked;
        // off is null for a row that is not turned off.
        row["off"] = r.off ? Json(*r.off) : Json(nullptr);
        rows.push_back(std::move(row));
    }
    Json out = Json::object();
    out["os"] = "windows";
    out["rows"] = std::move(rows);
    out["pairs"] = view.pairs;
    return out;
}

std::optional<HotkeyState> Hotkeys::state_copy() {
    std::lock_guard lock(hotkeys_mutex_);
    // Returns a copy made under the lock, so the caller can read it without holding
    // hotkeys_mutex_.
    return state_;
}

void Hotkeys::save_locked(HotkeyState& state) {
    // Every call in this file is made under hotkeys_mutex_; without a path nothing is written.
    if (!state.path) return;
    (void)write_saved(*state.path, state.saved);  // a failed write keeps the state in memory
}

std::optional<std::string> Hotkeys::press_text(PressAction action) {
    // Reads state_ without locking, because every caller here already holds hotkeys_mutex_.
    if (!state_) return std::nullopt;
    return non_blank(saved_press(state_->saved, action));
}

CheckState Hotkeys::check_state() {
    CheckState cs;
    std::lock_guard lock(hotkeys_mutex_);
    if (!state_) return cs;
    cs.bindings = state_->bindings;
    cs.pairs = state_->pairs;
    for (PressAction a : {PressAction::toggle, PressAction::pasteLast}) {
        // A blank or missing saved chord falls back to the windows default; text that fails to
        // parse leaves the current chord none.
        std::string text = press_text(a).value_or(std::string(press_default(a, HostOs::windows)));
        auto chord = parse_chord(text);
        std::optional<Chord> current = chord ? std::optional<Chord>(*chord) : std::nullopt;
        (a == PressAction::toggle ? cs.toggle_current : cs.paste_current) = current;
    }
    return cs;
}

std::optional<ChooserResult> Hotkeys::choose_hotkeys() {
    // Without an org getter, default org settings apply.
    OrgHotkeySettings org = deps_.org ? deps_.org() : OrgHotkeySettings{};
    // The program's own registrations: a keyed chord this program already holds for the same
    // feature is free for it, though the system's probe refuses it.
    std::vector<RegisteredShortcut> own;
    {
        std::lock_guard lock(shortcuts_mutex_);
        // Copied under shortcuts_mutex_ before hotkeys_mutex_ is taken, so this method never holds
        // both locks at once.
        own = registered_;
    }
    StepOutput released;
    ChooserResult result;
    {
        std::lock_guard lock(hotkeys_mutex_);
        // With no state, or with the keys handled elsewhere, nothing is chosen and the caller
        // registers nothing.
        if (!state_ || state_->keys_elsewhere) return std::nullopt;
        HotkeyState& s = *state_;
        // The org settings are written into the state on every choice, and Ask and Draw are always
        // off here with reason not_here.
        s.locked = org.hotkeys_locked;
        s.off[idx(HotkeyFeature::Dictate)] = org.dictation_off_reason;
        s.off[idx(HotkeyFeature::Ask)] = "not_here";
        s.off[idx(HotkeyFeature::Draw)] = "not_here";

        std::optional<Chord> org_chord = org_dictate_chord(org.dictate);
        std::optional<Binding> candidate;
        // Dictate's chord is chosen in this order: a locked org chord, the saved chord if it
        // parses, an unlocked org chord, and finally the first windows preset. For example, an
        // unlocked org chord plus a parseable saved chord gives Mine.
        if (s.locked && org_chord) candidate = Binding{HotkeyFeature::Dictate, *org_chord, ChordSource::Org};
        if (!candidate && s.saved.dictate)
            if (auto mine = parse_chord(*s.saved.dictate))
                candidate = Binding{HotkeyFeature::Dictate, *mine, ChordSource::Mine};
        if (!candidate && org_chord) candidate = Binding{HotkeyFeature::Dictate, *org_chord, ChordSource::Org};
        if (!candidate)
            candidate = Binding{HotkeyFeature::Dictate, preset_chords(HostOs::windows, HotkeyFeature::Dictate).front(),
                                ChordSource::Default};

        platform::Input& input = *deps_.input;
        // A chord this program already registered for Dictate counts as free; any other chord is
        // probed against the system.
        auto taken = [&](const Chord& chord) {
            for (const RegisteredShortcut& r : own)
                if (r.feature == HotkeyFeature::Dictate && chords_equal(r.chord, chord)) return false;
            return chord_taken_elsewhere(chord, input);
        };
        std::vector<Binding> chosen;
        std::vector<std::string> notes;
        // The candidate is kept only when the hold advice check answers nothing and the chord is
        // free. Otherwise the first free usable chord becomes a Fallback with a note, and with
        // none at all Dictate gets no binding.
        if (!check_hold_advice(HostOs::windows, HotkeyFeature::Dictate, candidate->chord, {}, s.pairs) &&
            !taken(candidate->chord)) {
            chosen.push_back(*candidate);
        } else if (auto usable = first_usable_chord(
                       HotkeyFeature::Dictate, [&](const Chord& c) { return !taken(c); }, s.pairs)) {
            chosen.push_back(Binding{HotkeyFeature::Dictate, *usable, ChordSource::Fallback});
            notes.push_back(caps_text(*usable, HostOs::windows) + " for Dictate");
        }
        for (const Binding& b : chosen)
            if (!s.off[idx(b.feature)]) result.engine_list.push_back(b);

        // Only keyless chords go to the engine, as pairs; keyed chords are registered as shortcuts
        // in register_hotkeys. Before the start, the engine is not touched.
        if (started_) {
            std::vector<PairBinding> pairs;
            for (const Binding& b : result.engine_list)
                if (!b.chord.key) pairs.push_back(PairBinding{b.feature, b.chord.mods});
            std::lock_guard engine_lock(engine_mutex_);
            // engine_mutex_ is taken inside hotkeys_mutex_, and released collects pairs the change
            // let go.
            engine_.set_bindings(std::move(pairs), engine_ms(), released);
        }
        bool ctrl_alone = false, single = false;
        for (const Binding& b : chosen) {
            if (b.feature != HotkeyFeature::Dictate || b.chord.key) continue;
            // ctrl_alone means plain Ctrl only; single also counts right Ctrl or right Alt alone.
            ctrl_alone = ctrl_alone || b.chord.mods == mod::ctrl;
            single = single || b.chord.mods == mod::ctrl || b.chord.mods == mod::right_ctrl ||
                     b.chord.mods == mod::right_alt;
        }
        ctrl_alone_ = ctrl_alone;
        single_modifier_ = single;
        s.bindings = chosen;

        if (!notes.empty()) {
            std::string joined;
            for (const std::string& n : notes) joined += (joined.empty() ? "" : " and ") + n;
            std::string text = "The usual keys are taken on this computer, so you got " + joined +
                               ". Change them in Vorlo's settings.";
            // The notice is saved and returned only when its text differs from the last saved one,
            // so the same fallback is announced once.
            if (s.saved.noticed != text) {
                s.saved.noticed = text;
                save_locked(s);
                result.notice = text;
            }
        }
    }
    // A pair held while the bindings changed was let go through its normal release.
    send_fired(released);
    return result;
}

void Hotkeys::register_hotkeys(const ChooserResult& result, bool show) {
    if (deps_.shell) {
        deps_.shell->on_shortcuts_thread([&] {
            std::lock_guard lock(shortcuts_mutex_);
            // Every earlier registration is dropped first, so a chord that is no longer chosen
            // stops firing.
            for (const RegisteredShortcut& r : registered_) deps_.shell->unregister_shortcut(r.text);
            registered_.clear();
            for (const Binding& b : result.engine_list) {
                if (!b.chord.key) continue;
                std::string text = shortcut_text(b.chord);
                // Text the shell cannot parse is skipped without a log line. A refused
                // registration is logged and left out of registered_, so the next choice probes
                // that chord like any other.
                if (!deps_.shell->shortcut_parses(text)) continue;
                HotkeyFeature feature = b.feature;
                bool ok = deps_.shell->register_shortcut(text, [this, feature](bool pressed) {
                    on_shortcut_event(feature, pressed);
                });
                if (ok) registered_.push_back(RegisteredShortcut{b.feature, b.chord, text});
                else log_line("hotkeys", text + " could not be bound");
            }
        });
    }
    // The notice appears only when the caller asks to show it and this choice produced a new one.
    if (show && result.notice) show_ready_notice(*result.notice);
    emit_hotkeys_view();
}

void Hotkeys::apply_hotkeys(bool show) {
    // Chosen where they are registered, so that of two applies the later choice is the one
    // registered last (one from another thread during the start waits until the start is done).
    auto apply = [&] {
        if (auto result = choose_hotkeys()) register_hotkeys(*result, show);
    };
    if (deps_.shell) deps_.shell->on_shortcuts_thread(apply);
    else apply();
}

void Hotkeys::apply_saved_hotkeys(std::optional<ChooserResult> result, std::uint64_t generation) {
    // Jobs of two quick changes may run in either order; a stale one must not register its
    // older chords over the newer ones, so only the job of the latest change applies.
    std::lock_guard apply(apply_mutex_);
    // Compared under apply_mutex_: a job that is not the latest does nothing, not even a save.
    if (generation != apply_generation_.load()) return;
    {
        std::lock_guard lock(hotkeys_mutex_);
        if (state_) save_locked(*state_);
    }
    // No chooser result (no state, or keys handled elsewhere): only the view is refreshed.
    if (!result) {
        emit_hotkeys_view();
        return;
    }
    register_hotkeys(*result, false);
}

bool Hotkeys::show_ready_notice(std::string_view text) {
    if (!deps_.shell) return false;
    HotkeysShell* shell = deps_.shell;
    // Tries a toast with a Change button that opens the keys settings; if the toast fails, a plain
    // notification is sent instead.
    if (shell->toast(deps_.app_id, "Vorlo is ready", text, "Change", "change", [shell] { shell->open_keys_settings(); }))
        return true;
    return shell->notify("Vorlo is ready", text);
}

HotkeysView Hotkeys::hotkey_rows() {
    HotkeysView view;
    std::lock_guard lock(hotkeys_mutex_);
    if (!state_) return view;
    const HotkeyState& s = *state_;
    view.pairs = s.pairs;
    // Rows list the chosen hold bindings first and then the two press actions.
    for (const Binding& b : s.bindings) {
        HotkeyRow row;
        row.action = std::string(feature_action_text(b.feature));
        switch (b.feature) {
            case HotkeyFeature::Dictate:
                row.label = "Dictate";
                row.how = "Hold to talk. Tap twice to keep going, tap again to stop.";
                break;
            case HotkeyFeature::Ask:
                row.label = "Pen";
                row.how = "Hold to talk. While holding, drag over what you mean. Tap to type.";
                break;
            case HotkeyFeature::Draw:
                row.label = "Draw";
                row.how = b.chord.key ? "Press to mark up your screen." : "Tap to mark up your screen.";
                break;
        }
        row.caps = chord_caps(b.chord, HostOs::windows);
        row.chord = key_names_of(b.chord);
        row.default_caps = chord_caps(preset_chords(HostOs::windows, b.feature).front(), HostOs::windows);
        row.source = std::string(chord_source_text(b.source));
        row.locked = s.locked;
        const auto& off = s.off[idx(b.feature)];
        // Any reason other than self_off is shown as the organization's.
        if (off) row.off = *off == "self_off" ? "You turned this off in Settings." : "Turned off by your organization.";
        view.rows.push_back(std::move(row));
    }
    for (PressAction a : {PressAction::toggle, PressAction::pasteLast}) {
        std::optional<std::string> saved = non_blank(a == PressAction::toggle ? s.saved.toggle : s.saved.pasteLast);
        std::string text = saved.value_or(std::string(press_default(a, HostOs::windows)));
        auto chord = parse_chord(text);
        // A press chord whose text fails to parse gets no row.
        if (!chord) continue;
        HotkeyRow row;
        row.action = std::string(press_action_text(a));
        row.label = a == PressAction::toggle ? "Start and stop" : "Paste last dictation";
        row.how = a == PressAction::toggle ? "Press to start. Press again to stop." : "Press to type your last dictation again.";
        row.caps = chord_caps(*chord, HostOs::windows);
        row.chord = key_names_of(*chord);
        auto def = parse_chord(press_default(a, HostOs::windows));
        row.default_caps = def ? chord_caps(*def, HostOs::windows) : std::vector<std::string>{};
        row.source = saved ? "mine" : "default";
        row.locked = false;
        // bound_ comes from the last bind_press_chord_here; an unbound press chord is shown as
        // taken.
        if (!bound_[idx(a)]) row.off = "Another app is using these keys, so they do nothing here. Choose others.";
        view.rows.push_back(std::move(row));
    }
    return view;
}

void Hotkeys::emit_hotkeys_view() {
    if (!deps_.shell) return;
    deps_.shell->emit_to_settings("hotkeys:view", hotkeys_view_json(hotkey_rows()));
}

std::string Hotkeys::paste_last_chord_text() {
    std::lock_guard lock(hotkeys_mutex_);
    return press_text(PressAction::pasteLast).value_or("Alt+Shift+V");
}

bool Hotkeys::bind_press_chord(PressAction action) {
    // Without a shell, the binding runs here and always fails, since nothing can register it.
    if (!deps_.shell) return bind_press_chord_here(action);
    bool ok = false;
    // ok is written on the shortcuts thread and read after on_shortcuts_thread returns.
    deps_.shell->on_shortcuts_thread([&] { ok = bind_press_chord_here(action); });
    return ok;
}

bool Hotkeys::bind_press_chord_here(PressAction action) {
    std::lock_guard press_lock(press_mutex_);
    std::optional<std::string> previous;
    // The old registration is removed from press_shortcut_ and unregistered first, so a failed
    // bind leaves nothing registered for this action.
    previous.swap(press_shortcut_[idx(action)]);
    if (previous && deps_.shell) deps_.shell->unregister_shortcut(*previous);
    std::string text;
    {
        std::lock_guard lock(hotkeys_mutex_);
        text = press_text(action).value_or(action == PressAction::toggle ? "Ctrl+Alt+Space" : "Alt+Shift+V");
    }
    const std::string name = action == PressAction::toggle ? "start and stop " : "paste last ";
    bool ok = false;
    // Unparseable text is logged only for pasteLast; in either case ok stays false.
    if (!deps_.shell || !deps_.shell->shortcut_parses(text)) {
        if (action == PressAction::pasteLast) log_line("hotkeys", "paste last " + text + ": not a key chord");
    } else {
        DictationPort* d = deps_.dictation;
        ok = deps_.shell->register_shortcut(text, [this, d, action](bool pressed) {
            // Without a dictation port, key events are ignored.
            if (!d) return;
            const KeyChange change = pressed ? KeyChange::Pressed : KeyChange::Released;
            if (action == PressAction::toggle) d->on_backup_key(change);
            else d->on_paste_last_key(change);
        });
        log_line("hotkeys", name + text + (ok ? " bound" : " is taken by another app"));
        // Only a successful registration is remembered for the next unregister.
        if (ok) press_shortcut_[idx(action)] = text;
    }
    bound_[idx(action)] = ok;
    return ok;
}

// Writes the new chord text (none clears it so the default is bound) and binds it. On success the
// state is saved and none is answered; on failure the previous text is restored, rebound and
// kTakenReason is answered.
std::optional<std::string> Hotkeys::set_press_chord(PressAction action, std::optional<Chord> chord) {
    std::optional<std::string> remembered;
    bool loaded = false;
    {
        std::lock_guard lock(hotkeys_mutex_);
        if (state_) {
            loaded = true;
            remembered = non_blank(saved_press(state_->saved, action));
            saved_press(state_->saved, action) = chord ? std::optional<std::string>(key_names_of(*chord)) : std::nullopt;
        }
    }
    if (bind_press_chord(action)) {
        std::lock_guard lock(hotkeys_mutex_);
        if (state_) save_locked(*state_);
        return std::nullopt;
    }
    // Only a loaded state was changed, so only then is the previous text put back.
    if (loaded) {
        std::lock_guard lock(hotkeys_mutex_);
        if (state_) saved_press(state_->saved, action) = remembered;
    }
    // The rebind result is not checked; bound_ records whether the old chord came back.
    bind_press_chord(action);
    return std::string(kTakenReason);
}

void Hotkeys::notify_once(std::string_view key, std::string_view title, std::string_view body) {
    bool is_new = false;
    {
        std::lock_guard lock(hotkeys_mutex_);
        if (state_) {
            auto& said = state_->saved.said;
            // said holds each notice key at most once; a new key is added and saved before it is
            // shown.
            if (std::find(said.begin(), said.end(), key) == said.end()) {
                said.emplace_back(key);
                save_locked(*state_);
                is_new = true;
            }
        }
    }
    // The key is saved even when no notification is sent here (before the start or without a
    // shell), so that notice never shows later.
    if (is_new && started_ && deps_.shell) (void)deps_.shell->notify(title, body);
}

// Used by the page commands.
std::optional<std::string>& saved_hold_field(Saved& saved, HotkeyFeature f) { return saved_hold(saved, f); }

}  // namespace vexo::hotkeys
