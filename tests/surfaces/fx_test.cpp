/*
 * Tests the dictation overlay: a transparent, pointer-ignoring layer over one monitor whose page
 * draws the ghost of the words being dictated, plus the commands sent to it and how it is turned
 * on. The fixture builds an `Overlay` over the simulated platform. Each test drives the overlay's
 * methods, runs the closures they posted with `app->drain()`, and reads back the scripts the
 * layer's window evaluated, parsed into JSON commands. Ownership is shared through `flags()`:
 * `fx_hold` names the hold that owns the overlay and `fx_current` says whether it is in use. The
 * caret anchor and the ghost's origin sit behind their own locks. Placements, hides and ghosts
 * from a hold older than `fx_hold` change nothing.
 */
#include "surfaces/fx.hpp"

#include <condition_variable>

#include "base/unicode.hpp"
#include "surfaces/pill_fixture.hpp"
#include "surfaces/preview_number.hpp"
#include "surfaces/rest.hpp"

namespace vexo::surfaces {
namespace {

using platform::PageLoad;
using platform::Point;
using platform::Rect;
using platform::sim::SimControl;
using platform::sim::SimDesktopWindow;

class OverlayTest : public PillTest {
protected:
    // Each test starts with the variable unset (so the preference decides), automation reachable
    // and handle 0 brought to the front, until a test puts a window of its own in front.
    void SetUp() override {
        PillTest::SetUp();
        sims.system.set_env("VEXO_DICTATION_FX", std::nullopt);
        sims.desktop.uia_unreachable(false);
        sims.desktop.bring_to_front(0);
        // The pill has drawn a frame: a layer placed against the frames before it goes on at once.
        flags->count_pill_frame();
        // The threads' waits pass at once unless a test holds them; the wait for the pill's frame
        // has no end.
        overlay = make_overlay([](std::chrono::milliseconds) {}, std::chrono::hours(1));
    }

    // Tests that must hold the threads' waits, or need a pill-frame wait that ends, build their
    // own overlay with this and replace the fixture's.
    std::shared_ptr<Overlay> make_overlay(std::function<void(std::chrono::milliseconds)> sleep,
                                          std::chrono::milliseconds pill_frame_wait) {
        return Overlay::create({.app = *app,
                                .pill = the_pill,
                                .dictation_flags = flags,
                                .facilities = testsupport::sim_platform().facilities(),
                                .sleep = std::move(sleep),
                                .pill_frame_wait = pill_frame_wait});
    }

    // Calling this makes the layer if there is none, so tests that check the layer is absent ask
    // `app->window(fx_label)` instead.
    std::shared_ptr<platform::sim::SimWindow> fx() {
        overlay->ensure_fx_window();
        return std::static_pointer_cast<platform::sim::SimWindow>(app->window(fx_label));
    }
    // The commands the page (of `window`, else of the layer now) was handed, after every posted
    // closure ran.
    std::vector<Json> commands(std::shared_ptr<platform::sim::SimWindow> window = nullptr) {
        // Closures posted by the overlay's threads evaluate their scripts only when drained, so
        // this must come before reading the scripts.
        app->drain();
        if (!window) window = fx();
        std::vector<Json> out;
        for (const auto& script : window->scripts()) {
            const std::string head = "window.vexoFx&&window.vexoFx(";
            // Each script must begin with the guarded call to the page's entry point; the
            // substring then drops the head and the closing parenthesis, so
            // "window.vexoFx&&window.vexoFx({...})" yields "{...}", and `value()` fails the test
            // if that is not JSON.
            EXPECT_EQ(script.rfind(head, 0), 0u) << script;
            out.push_back(parse_json(script.substr(head.size(), script.size() - head.size() - 1)).value());
        }
        return out;
    }
    // A load that has started and then finished marks the page ready; commands queued before then
    // are evaluated once it finishes.
    void page_ready() {
        fx()->load_page(PageLoad::Started);
        fx()->load_page(PageLoad::Finished);
    }
    // Writes the anchor straight under the overlay's lock, as a caret search would leave it.
    void set_anchor(std::optional<FxAnchor> anchor) { overlay->lock_fx_anchor().value = std::move(anchor); }
    void set_origin(std::optional<FxPoint> origin) { overlay->lock_fx_ghost().value = origin; }
    // A window of another program in front, with a focused field.
    WindowHandle field_in_front(std::optional<platform::Edges> caret, platform::Edges bounds) {
        // Window rectangles are x, y, width, height: this one spans 100..900 across and 200..800
        // down, which is the box the caret case expects.
        SimDesktopWindow editor;
        editor.process = 7100;
        editor.rect = Rect{100, 200, 800, 600};
        sims.desktop.add_process(editor.process, "C:\\Apps\\notes.exe");
        const auto w = sims.desktop.add_window(editor);
        sims.desktop.set_caret(w, caret);
        sims.desktop.set_control_place(sims.desktop.focus_control(w, SimControl{}), std::nullopt, bounds);
        sims.desktop.bring_to_front(w);
        return w;
    }

    // The finish's surfaces over this overlay and a resting pill of the same app.
    FinishSurfacePorts finish_surfaces() {
        // The finish reads the caret and the flight's origin from this overlay; the resting pill
        // shares the fixture's app and pill.
        return fx_finish_surfaces(overlay, RestingPill::create({.app = *app, .pill = the_pill}));
    }

    std::shared_ptr<Overlay> overlay;
};

// Only the exact value "0" turns the overlay off: "", "00" and " 0" leave it to the preference,
// and " 0" is off only because its preview is off. No composition turns it off whatever the
// variable says.
TEST_F(OverlayTest, TheVariableTurnsTheOverlayOffWhateverThePreferenceSays) {
    struct Case {
        std::optional<std::string> variable;
        bool preview;
        bool enabled;
        bool composited = true;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, true}, {std::nullopt, false, false}, {"0", true, false},  {"0", false, false},
        {"1", true, true},          {"", true, true},             {"00", true, true},  {" 0", false, false},
        // Without a compositor the overlay would cover the monitor in black.
        {std::nullopt, true, false, false}, {"1", true, false, false},
    };
    for (const auto& c : cases) {
        sims.system.set_env("VEXO_DICTATION_FX", c.variable);
        sims.desktop.set_composition_enabled(c.composited);
        Prefs prefs = default_prefs();
        prefs.preview = c.preview;
        lock_prefs().value = prefs;
        EXPECT_EQ(fx_enabled(&sims.system), c.enabled) << c.variable.value_or("(unset)") << " preview " << c.preview
                                           << " composited " << c.composited;
    }
    // Composition is put back on so later checks in the fixture see a compositing desktop.
    sims.desktop.set_composition_enabled(true);
}

// Keys come out sorted, numbers keep their fraction only when they have one (1004.5 but 140), and
// a NaN or an absent value is written as null.
TEST_F(OverlayTest, CommandsAreCompactWithTheirKeysInOrder) {
    const platform::Monitor left{"left", {-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1040}, 1.5, false};
    EXPECT_EQ(json_compact(fx_screen_command(left, "system")),
              R"({"motion":"system","scale":1.5,"type":"screen","x":-1920,"y":0})");
    platform::Monitor odd = left;
    odd.scale = std::nan("");
    EXPECT_EQ(json_compact(fx_screen_command(odd, "on")), R"({"motion":"on","scale":null,"type":"screen","x":-1920,"y":0})");

    EXPECT_EQ(json_compact(fx_ghost_command("hello there", {{140, 218}, std::array<double, 4>{100, 200, 900, 800}},
                                            FxPoint{960, 1004.5}, false)),
              R"({"at":[140,218],"box":[100,200,900,800],"from":[960,1004.5],"polished":false,"text":"hello there","type":"ghost"})");
    EXPECT_EQ(json_compact(fx_ghost_command("hi", {{std::nan(""), 5}, std::nullopt}, std::nullopt, true)),
              R"({"at":[null,5],"box":null,"from":null,"polished":true,"text":"hi","type":"ghost"})");
    EXPECT_EQ(json_compact(fx_dismiss_command()), R"({"text":"","type":"ghost"})");
    EXPECT_EQ(json_compact(fx_awaiting_command()), R"({"on":true,"type":"ghost-awaiting"})");
    EXPECT_EQ(json_compact(fx_fly_command("done", {1, 2}, {3, 4})), R"({"from":[1,2],"text":"done","to":[3,4],"type":"fly"})");
}

TEST_F(OverlayTest, LongWordsAreCutByCharactersNotBytes) {
    std::string long_words;
    // The loop makes 200 characters in 300 bytes, and "fin" adds 3 more, so both cuts must count
    // characters to keep each "é" whole.
    for (int i = 0; i < 100; ++i) long_words += "é ";  // 200 characters, 300 bytes
    long_words += "fin";
    // The ghost keeps the end of the words (it ends in "é fin"); the flight below keeps their
    // start.
    const std::string ghost = fx_ghost_command(long_words, {{0, 0}, std::nullopt}, std::nullopt, false)["text"];
    EXPECT_EQ(count_chars(ghost), ghost_text_limit);
    EXPECT_TRUE(ghost.ends_with("é fin"));
    const std::string flight = fx_fly_command(long_words, {0, 0}, {0, 0})["text"];
    EXPECT_EQ(count_chars(flight), fly_text_limit);
    EXPECT_TRUE(flight.starts_with("é é "));
    // Text under the limit is returned as it is, and an empty text stays empty.
    EXPECT_EQ(last_chars("short", 160), "short");
    EXPECT_EQ(first_chars("", 48), "");
}

// The layer starts hidden, unfocusable, unmanaged and above other windows, with a fully
// transparent background and one init script.
TEST_F(OverlayTest, TheWindowIsMadeOnceHiddenTransparentAndIgnoringThePointer) {
    auto w = fx();
    const auto spec = w->spec();
    EXPECT_EQ(spec.page, "fx.html");
    EXPECT_EQ(spec.title, "Vorlo words");
    EXPECT_EQ(spec.inner_size, (platform::LogicalSize{400, 300}));
    EXPECT_FALSE(spec.visible);
    EXPECT_FALSE(spec.focusable);
    EXPECT_FALSE(spec.focused);
    EXPECT_TRUE(spec.always_on_top);
    EXPECT_FALSE(spec.managed);
    EXPECT_EQ(spec.background, (platform::Rgba{0, 0, 0, 0}));
    EXPECT_EQ(spec.init_scripts.size(), 1u);
    EXPECT_TRUE(w->ignores_cursor());
    // A second call returns the same window rather than making another.
    EXPECT_EQ(overlay->ensure_fx_window(), app->window(fx_label));
}

TEST_F(OverlayTest, AWindowTheShellRefusesIsLoggedAndItsScriptsWait) {
    // When the shell refuses the window, ensure returns null and the reason is logged.
    app->refuse_windows("no web view runtime");
    EXPECT_EQ(overlay->ensure_fx_window(), nullptr);
    EXPECT_TRUE(log.has("[fx] the words' layer could not be created: no web view runtime\n"));
    // A command sent while there is no window waits; once windows may be made, `page_ready` makes
    // the layer through `fx()` and the waiting command plays.
    overlay->send_fx(fx_awaiting_command());
    app->refuse_windows(std::nullopt);
    page_ready();
    EXPECT_EQ(commands(), std::vector<Json>{fx_awaiting_command()});
}

TEST_F(OverlayTest, ScriptsQueueUntilThePageHasLoadedAndPlayInOrder) {
    auto ghost = [](int n) { return fx_ghost_command(std::to_string(n), {{0, 0}, std::nullopt}, std::nullopt, false); };
    fx();
    // All 70 go in before any load; none may be evaluated yet.
    for (int n = 1; n <= 70; ++n) overlay->send_fx(ghost(n));
    EXPECT_TRUE(fx()->scripts().empty()) << "nothing is evaluated before the page has loaded";
    page_ready();
    // The 66th found 65 waiting and dropped them all.
    EXPECT_EQ(commands(), (std::vector<Json>{ghost(66), ghost(67), ghost(68), ghost(69), ghost(70)}));

    // Once the page is ready, a command is evaluated as soon as it is drained.
    overlay->send_fx(ghost(71));
    EXPECT_EQ(commands().back(), ghost(71)) << "once ready, at once";
    // A new load that starts puts the overlay back to queueing, so 72 and 73 wait until it
    // finishes.
    fx()->load_page(PageLoad::Started);
    overlay->send_fx(ghost(72));
    overlay->send_fx(ghost(73));
    EXPECT_EQ(commands().back(), ghost(71)) << "a reload queues again";
    fx()->load_page(PageLoad::Finished);
    const auto all = commands();
    EXPECT_EQ(std::vector<Json>(all.end() - 2, all.end()), (std::vector<Json>{ghost(72), ghost(73)}));
}

// A caret is used first, then the focused field's bounds, then the pointer, and nothing when even
// the pointer cannot be read.
TEST_F(OverlayTest, TheCaretIsLookedForInTheTargetThenTheFocusedFieldThenThePointer) {
    const platform::Edges field{100, 200, 400, 300};
    // Caret edges are relative to the window at (100, 200): across 100 + 40 = 140, and the caret's
    // mid-height of (10 + 27) / 2 = 18.5 gives the expected 218.
    const auto with_caret = field_in_front(platform::Edges{40, 10, 41, 27}, field);
    const auto empty_caret = field_in_front(platform::Edges{40, 10, 41, 10}, field);  // an empty caret rectangle
    // Left 400 and right 100 give a field of negative width, which the search rejects in favour of
    // the pointer.
    const auto odd_field = field_in_front(std::nullopt, platform::Edges{400, 200, 100, 300});  // a negative width

    struct Case {
        const char* name;
        std::optional<WindowHandle> target;
        WindowHandle front;
        bool pointer;
        std::optional<FxAnchor> anchor;
        CaretSource source;
    };
    const std::vector<Case> cases = {
        {"the caret, mid-height, in screen pixels", with_caret, with_caret, true,
         FxAnchor{{140, 218}, std::array<double, 4>{100, 200, 900, 800}}, CaretSource::Caret},
        {"an empty caret: the focused field", empty_caret, empty_caret, true,
         FxAnchor{{112, 222}, std::array<double, 4>{100, 200, 401, 301}}, CaretSource::Control},
        {"no target: the focused field", std::nullopt, empty_caret, true,
         FxAnchor{{112, 222}, std::array<double, 4>{100, 200, 401, 301}}, CaretSource::Control},
        {"a field of no width: the pointer", std::nullopt, odd_field, true, FxAnchor{{300, 400}, std::nullopt},
         CaretSource::Pointer},
        {"no pointer either: nowhere", std::nullopt, odd_field, false, std::nullopt, CaretSource::Nowhere},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sims.desktop.bring_to_front(c.front);
        // An error from reading the cursor stands for a pointer that cannot be found.
        if (c.pointer) sims.system.set_cursor(Point{300, 400});
        else sims.system.set_cursor(fail("no pointer"));
        const auto found = search_caret(&sims.desktop, &sims.system, c.target);
        EXPECT_EQ(found.anchor, c.anchor);
        EXPECT_EQ(found.source, c.source);
    }
    // With automation unreachable, even a window with a focused field yields to the pointer.
    sims.desktop.uia_unreachable(true);
    sims.system.set_cursor(Point{5, 6});
    EXPECT_EQ(search_caret(&sims.desktop, &sims.system, empty_caret).source, CaretSource::Pointer)
        << "automation that cannot be reached moves on to the pointer";
}

TEST_F(OverlayTest, TheWindowCoversTheCaretsMonitorAtItsScale) {
    // The layer is placed only while the overlay is in use.
    overlay->flags().fx_current = true;
    struct Case {
        const char* name;
        Point pointer;  // the anchor (the pointer: no field is focused)
        bool pointer_readable;
        Rect covered;
        double scale;
    };
    const std::vector<Case> cases = {
        {"caret on the main monitor", {300, 400}, true, kMainMonitor.bounds, 1.0},
        {"caret on the side monitor", {2500, 700}, true, kSideMonitor.bounds, 1.5},
        {"caret off every monitor: the primary", {-5000, 0}, true, kMainMonitor.bounds, 1.0},
        {"nowhere: under the top middle of the pill (on the side)", {0, 0}, false, kSideMonitor.bounds, 1.5},
    };
    // Each case takes the next hold, 11, 12 and so on, so it owns the overlay and its placement is
    // not dropped as stale; quiet shows therefore grow to hold − 10.
    std::uint64_t hold = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pointer_readable) sims.system.set_cursor(c.pointer);
        else sims.system.set_cursor(fail("no pointer"));
        overlay->flags().fx_hold = ++hold;
        // Hold and current hold match here, so the posted placement moves, resizes and shows the
        // layer once drained.
        overlay->find_caret_for_ghost(std::nullopt, 2990, 1100, 630, hold, 0);
        app->drain();
        EXPECT_EQ(fx()->position(), (Point{c.covered.x, c.covered.y}));
        EXPECT_EQ(fx()->size(), (platform::Size{std::uint32_t(c.covered.width), std::uint32_t(c.covered.height)}));
        EXPECT_TRUE(fx()->visible());
        EXPECT_TRUE(fx()->ignores_cursor());
        // The layer is shown without being activated, once per case.
        EXPECT_EQ(fx()->quiet_shows(), int(hold - 10)) << "never activated";
        page_ready();
        // The last command is the screen command for the monitor just covered, carrying its origin
        // and scale.
        const Json screen = commands().back();
        EXPECT_EQ(screen["type"], "screen");
        EXPECT_EQ(screen["x"], c.covered.x);
        EXPECT_EQ(screen["scale"], c.scale);
        EXPECT_EQ(screen["motion"], "system");
    }
    // With no pointer the anchor is nowhere, yet the layer still covers the side monitor.
    EXPECT_TRUE(log.has("[dictation] ghost at nowhere (nowhere)\n"));
    EXPECT_TRUE(log.has("[dictation] ghost at 2500,700 (pointer)\n"));
}

TEST_F(OverlayTest, ANewerHoldOwnsTheOverlayAgainstLatePlacementsAndHides) {
    (void)fx()->hide();
    overlay->flags().fx_current = true;
    // The second hold claimed the overlay before the first one's search placed it.
    overlay->flags().fx_hold = 2;
    // Hold 1's search runs while hold 2 owns the overlay, so its placement is dropped and the
    // layer keeps its first size, hidden.
    overlay->find_caret_for_ghost(std::nullopt, 0, 0, 420, 1, 0);
    app->drain();
    EXPECT_FALSE(fx()->visible());
    EXPECT_EQ(fx()->size(), (platform::Size{400, 300})) << "still its first size";

    // The search of hold 2 posted its placement; hold 3 claims before the main thread runs it.
    overlay->find_caret_for_ghost(std::nullopt, 0, 0, 420, 2, 0);
    overlay->flags().fx_hold = 3;
    app->drain();
    EXPECT_FALSE(fx()->visible());

    // Hold 3's dismissal, then hold 4 claims: the late hide leaves hold 4's window alone.
    overlay->show_fx_for_preview(kMainMonitor.bounds);
    app->drain();
    overlay->flags().fx_current = false;
    overlay->flags().fx_hold = 4;
    overlay->flags().fx_current = true;
    const auto drawn = fx();
    // A hide for hold 3 arrives after hold 4 has claimed; it must leave hold 4's window shown and
    // the same object.
    overlay->hide_fx_later(3);
    app->drain();
    EXPECT_EQ(fx(), drawn);
    EXPECT_TRUE(drawn->visible());
    EXPECT_EQ(drawn->size(), (platform::Size{std::uint32_t(kMainMonitor.bounds.width), std::uint32_t(kMainMonitor.bounds.height)}));
    // Its own dismissal: the drawn window, with its buffers as large as a monitor, is closed with
    // its web process, and none is left at rest.
    overlay->flags().fx_current = false;
    // The owning hold's own hide, with the overlay no longer in use, closes the window instead of
    // hiding it.
    overlay->hide_fx_later(4);
    app->drain();
    EXPECT_TRUE(drawn->closed());
    EXPECT_FALSE(app->window(fx_label)) << "a layer was left at rest";
    EXPECT_TRUE(log.has("[fx] the words' layer was closed, its drawing given back\n"));

    // The next hold makes a layer again, in a web process of its own, and covers the monitor.
    overlay->flags().fx_hold = 5;
    overlay->flags().fx_current = true;
    // With no layer left, the placement makes a new window, in a web process of its own, and
    // covers the main monitor.
    overlay->find_caret_for_ghost(std::nullopt, 0, 0, 420, 5, 0);
    app->drain();
    const auto again = std::static_pointer_cast<platform::sim::SimWindow>(app->window(fx_label));
    ASSERT_TRUE(again);
    EXPECT_NE(again, drawn);
    EXPECT_TRUE(again->spec().own_web_process);
    EXPECT_TRUE(again->visible());
    EXPECT_EQ(again->size(), (platform::Size{std::uint32_t(kMainMonitor.bounds.width), std::uint32_t(kMainMonitor.bounds.height)}));
}

TEST_F(OverlayTest, AHoldClaimsTheOverlayAndItsGhostFollowsTheWords) {
    sims.system.set_cursor(Point{300, 400});
    const PillPlacement pill{750, 844, 420, 196};
    const auto asked = sims.desktop.composition_questions();
    // The claim records the hold and the ghost's origin. For the pill at (750, 844) sized 420 by
    // 196, the origin 960 is 750 + 420 / 2 and 1004 is 844 + 196 − 36.
    overlay->claim_overlay(std::nullopt, pill, 5);
    EXPECT_EQ(overlay->flags().fx_hold.load(), 5u);
    EXPECT_TRUE(overlay->flags().fx_current.load());
    EXPECT_EQ(overlay->lock_fx_ghost().value, (FxPoint{960, 1004}));
    // The caret search runs on another thread, so its log line is waited for rather than checked
    // at once.
    ASSERT_TRUE(log.wait_for("[dictation] ghost at 300,400 (pointer)\n"));
    // The layer is made, and covers the monitor, only once the pill's first frame is on the screen
    // (its making and first drawing would slow that frame down); the fixture's wait for it has no end.
    app->drain();
    EXPECT_FALSE(app->window(fx_label)) << "the layer was made before the pill's first frame";
    // Counting the pill's frame releases the wait, and the layer is made on a later drain.
    flags->count_pill_frame();
    ASSERT_TRUE(testsupport::eventually([&] {
        app->drain();
        return app->window(fx_label) != nullptr;
    }));
    page_ready();
    ASSERT_TRUE(testsupport::eventually([&] {
        auto all = commands();
        return !all.empty() && all.back()["type"] == "screen";
    }));

    // The layer the hold drew in; its dismissal closes it.
    const auto drawn = fx();
    // With the screen command first, these four make five commands: words, awaiting, polished
    // words and the dismissal.
    overlay->show_ghost_words("hello", false);
    overlay->show_ghost_awaiting();
    overlay->show_ghost_words("Hello there.", true);
    overlay->dismiss_ghost();
    const auto all = commands(drawn);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[1], fx_ghost_command("hello", {{300, 400}, std::nullopt}, FxPoint{960, 1004}, false));
    EXPECT_EQ(all[2], fx_awaiting_command());
    EXPECT_EQ(all[3]["polished"], true);
    EXPECT_EQ(all[4], fx_dismiss_command());
    // The dismissal lets the overlay go at once, while the window closes only after the page's
    // fade.
    EXPECT_FALSE(overlay->flags().fx_current.load());
    EXPECT_TRUE(testsupport::eventually([&] {
        app->drain();
        return drawn->closed() && !drawn->visible() && !app->window(fx_label);
    })) << "closed after the fade";
    // Whether the layer draws was asked once, at the claim: not again at each of the words' updates
    // (on X11 each question waits on a server busy drawing those words).
    EXPECT_EQ(sims.desktop.composition_questions(), asked + 1);

    // After the hold lets go, words neither reach the page nor make a layer.
    overlay->show_ghost_words("late words", false);
    EXPECT_EQ(commands(drawn).size(), 5u) << "no ghost once the hold let the overlay go";
    EXPECT_FALSE(app->window(fx_label)) << "nor a layer made for it";
}

TEST_F(OverlayTest, APillThatReportsNoFrameKeepsTheLayerAwayOnlyForItsWait) {
    // A zero wait for the pill's frame ends at once, so the layer covers the monitor even though
    // no frame is reported.
    overlay = make_overlay([](std::chrono::milliseconds) {}, std::chrono::milliseconds(0));
    page_ready();
    sims.system.set_cursor(Point{300, 400});
    overlay->claim_overlay(std::nullopt, {750, 844, 420, 196}, 6);
    EXPECT_TRUE(testsupport::eventually([&] {
        auto all = commands();
        return !all.empty() && all.back()["type"] == "screen" && fx()->visible();
    }));
}

TEST_F(OverlayTest, NoGhostWithoutAnAnchorAndNoShimmerWithoutAGhost) {
    page_ready();
    overlay->flags().fx_current = true;
    // The layer is on and in use, so only the missing anchor can hold the ghost back.
    overlay->flags().fx_on = true;  // as a claim leaves it when the layer draws
    overlay->show_ghost_words("words", false);
    overlay->show_ghost_awaiting();
    EXPECT_TRUE(commands().empty());
    // Without a ghost the awaiting shimmer is not sent either, and the ghost is not marked as
    // shown.
    EXPECT_FALSE(flags->ghost_shown.load());

    set_anchor(FxAnchor{{10, 20}, std::nullopt});
    overlay->show_ghost_words("", false);
    EXPECT_EQ(commands(), std::vector<Json>{fx_ghost_command("", {{10, 20}, std::nullopt}, std::nullopt, false)})
        << "an empty text still goes, with its points: the page fades the ghost";
}

// The finish reads the anchor and origin through the overlay's locks, sends to the same page, and
// is enabled by the same check.
TEST_F(OverlayTest, TheFinishMeetsTheCaretThePillsPointAndThePage) {
    page_ready();
    const auto finish = finish_surfaces();
    // Both are empty until a search or a claim has set them.
    EXPECT_FALSE(finish.caret_anchor().has_value());
    EXPECT_FALSE(finish.flight_origin().has_value());
    set_anchor(FxAnchor{{10, 20}, std::array<double, 4>{0, 0, 50, 50}});
    set_origin(FxPoint{960, 1004.5});
    EXPECT_EQ(finish.caret_anchor()->x, 10);
    EXPECT_EQ(finish.flight_origin()->y, 1004.5);
    EXPECT_TRUE(finish.fx_enabled());
    finish.send_fx(fx_fly_command("words", {960, 1004.5}, {10, 20}));
    EXPECT_EQ(commands(), std::vector<Json>{fx_fly_command("words", {960, 1004.5}, {10, 20})});
    EXPECT_FALSE(finish.add_account_words) << "not the overlay's";
}

TEST_F(OverlayTest, TurnedOffByTheVariableNothingIsDrawnButTheHoldStillLetsGo) {
    sims.system.set_env("VEXO_DICTATION_FX", "0");
    page_ready();
    overlay->claim_overlay(std::nullopt, {750, 844, 420, 196}, 9);
    // With the variable at "0" the claim starts no caret search, so no hold takes the overlay.
    EXPECT_EQ(overlay->flags().fx_hold.load(), 0u) << "no caret search";
    set_anchor(FxAnchor{{10, 20}, std::nullopt});
    overlay->show_ghost_words("words", false);
    EXPECT_FALSE(finish_surfaces().fx_enabled()) << "the finish flies nothing either";
    overlay->start_ghost_preview({750, 844, 420, 196}, 1.0, take_preview_number());
    // Even with the overlay off, the dismissal still clears `fx_current`, and no command reaches
    // the page.
    overlay->dismiss_ghost();
    EXPECT_FALSE(overlay->flags().fx_current.load());
    EXPECT_TRUE(commands().empty());
}

TEST_F(OverlayTest, ThePreviewSaysHelloAtThePillUntilANewerHoldTakesOver) {
    // The preview's waits, held by the test; shared so the thread may outlive this scope.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        int entered = 0, left = 0, allowed = 2;
    };
    // Shared so the sleeping thread keeps the gate alive even if it outlives the test's scope.
    auto gate = std::make_shared<Gate>();
    overlay = make_overlay(
        [gate](std::chrono::milliseconds) {
            std::unique_lock guard(gate->lock);
            ++gate->entered;
            gate->changed.notify_all();
            gate->changed.wait(guard, [&] { return gate->entered <= gate->allowed; });
            ++gate->left;
            gate->changed.notify_all();
        },
        std::chrono::hours(1));
    page_ready();
    const std::uint64_t preview = take_preview_number();
    overlay->start_ghost_preview({2990, 1078, 630, 294}, 1.5, preview);
    // The origin is the pill's middle across, 2990 + 630 / 2, and 54 above its bottom edge at
    // scale 1.5.
    const FxPoint origin{2990 + 315, 1078 + 294 - 54};
    EXPECT_EQ(overlay->lock_fx_ghost().value, origin);
    EXPECT_EQ(overlay->lock_fx_anchor().value, (FxAnchor{{origin.x - 105, origin.y - 78}, std::nullopt}));
    {
        std::unique_lock guard(gate->lock);
        // Two sleeps have passed and two samples been drawn; the third sleep blocks until the hold
        // below has claimed.
        gate->changed.wait(guard, [&] { return gate->entered == 3; });  // two samples drawn, the third waits
        overlay->flags().fx_hold = 77;  // a hold takes the overlay meanwhile
        // Raising `allowed` to 3 lets the third sleep return, and the preview then finds hold 77
        // newer than its own number.
        gate->allowed = 3;
        gate->changed.notify_all();
        // Waiting for the third sleep to return lets the preview see the hold before the commands
        // are read.
        gate->changed.wait(guard, [&] { return gate->left == 3; });
    }
    std::vector<std::string> texts;
    for (const auto& c : commands())
        if (c["type"] == "ghost") texts.push_back(c["text"]);
    // Only the first two samples reach the page; the newer hold stopped the rest.
    EXPECT_EQ(texts, (std::vector<std::string>{"Hello", "Hello from"}));
    EXPECT_EQ(commands().front()["type"], "screen");
    // The pill lies on the side monitor, so the preview's layer covers that monitor.
    EXPECT_EQ(fx()->position(), (Point{kSideMonitor.bounds.x, kSideMonitor.bounds.y}));
}

}  // namespace
}  // namespace vexo::surfaces
