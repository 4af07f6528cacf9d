/*
 * Tests for paste-last: how long a kept target window stays usable, and what the paste does with
 * nothing kept, with a chip window, from the tray or its keys, on cancelling words on their way
 * and on clearing the history. The PasteLast fixture runs paste_last_task to completion on the
 * finish runtime under a deadline. Results are read from the simulated desk's log, emitted events,
 * window text and clipboard.
 */
#include "finish_fixture.hpp"

#include "dictation/command_rows.hpp"

namespace vexo::testing {
namespace {

// The limit is exclusive: at 299 s the target is usable, at exactly 300 s it is not. A target with
// no chip time is never usable, and one chipped at this instant (0 s) is.
TEST(KeptTarget, UsableWhileYoungerThanTheAge) {
    const auto now = FinishClock::now();
    const TargetWindow window{42, 7};
    struct Case {
        std::optional<milliseconds> age_of_chip;  // none: no chip
        bool usable;
    } cases[] = {{299s, true}, {300s, false}, {301s, false}, {0s, true}, {std::nullopt, false}};
    for (const auto& c : cases) {
        // The chip time is placed the case's age before the shared now, so 299 s gives a chip at
        // now - 299 s.
        KeptTarget kept{window, c.age_of_chip ? std::optional(now - *c.age_of_chip) : std::nullopt};
        EXPECT_EQ(usable_kept_target(kept, now, 300s).has_value(), c.usable);
    }
}

class PasteLast : public FinishTest {
protected:
    void paste(bool from_tray) {
        // block_on waits for the whole task, so each test can check the log right after paste
        // returns; within_deadline bounds a hang at 20.
        within_deadline(20, [&] { finish_runtime().block_on(paste_last_task(dictation->finish->paste_last_ports(), from_tray ? PasteFrom::Tray : PasteFrom::Keys)); });
    }
    void keep(std::string text) { history->keep(std::move(text)); }
};

TEST_F(PasteLast, NothingKept) {
    for (bool holding : {false, true}) {
        recording_pill().clear();
        flags().recording = holding;
        paste(false);
        // Reset before the next case so the loop's second pass and the fixture's teardown do not
        // see a hold in progress.
        flags().recording = false;
        EXPECT_TRUE(desk.log.has("[dictation] paste last: nothing kept\n"));
        auto phase = events("dictation://state").back();
        EXPECT_EQ(phase, (Json{{"phase", "error"}, {"reason", "nothing_kept"}}));
        // The note only when no hold records.
        EXPECT_EQ(count_states(Json{{"state", "note"}, {"text", "Nothing to paste yet \u00b7 dictate something first"},
                                    {"ok", false}}),
                  holding ? 0u : 1u);
    }
}

TEST_F(PasteLast, AChipWindowIsAimedAtOnceThenTheWindowInFront) {
    keep("Kept words.");
    auto meant = desk.app("notepad.exe");
    dictation->finish->offer_paste_chip("focus_moved", desk.target(meant));
    auto other = desk.app("mail.exe");  // the person went on elsewhere

    // The chip names notepad while mail is in front, so this first paste is refused with
    // focus_moved and the 11 characters of "Kept words." are left on the clipboard.
    paste(false);
    EXPECT_TRUE(desk.log.has("[dictation] paste last: 11 characters kept, typing them\n"));
    EXPECT_TRUE(desk.log.has("[dictation] paste last: not typed (focus_moved)\n"));
    EXPECT_EQ(desk.clipboard_text(), "Kept words.");
    EXPECT_EQ(events("dictation:not-typed").back()["reason"], "focus_moved");
    // Taking the kept target consumes the chip's window, so the second paste falls back to the
    // window in front.
    EXPECT_FALSE(dictation->finish->take_kept_target().target);  // offered again without a window

    paste(false);
    EXPECT_EQ(desk.desk.text_of(other), "Kept words.");
    EXPECT_TRUE(desk.log.has("[dictation] paste last: typed 11 characters\n"));
}

TEST_F(PasteLast, FromTheTrayTheWindowComesBackToTheFront) {
    keep("Back again.");
    auto meant = desk.app("notepad.exe");
    dictation->finish->offer_paste_chip("vexo_focused", desk.target(meant));
    desk.desk.bring_to_front(desk.own_window());  // the tray panel has the focus
    // Bringing the tray panel to the front stands for the tray having the focus; paste(true) must
    // bring the chip window back.
    paste(true);
    EXPECT_EQ(desk.desk.text_of(meant), "Back again.");

    // No chip: the first suitable window of another process.
    auto panel = desk.own_window();
    desk.desk.bring_to_front(panel);
    paste(true);
    // With no chip, the fallback picks notepad again, so its text holds the words twice.
    EXPECT_EQ(desk.desk.text_of(meant), "Back again.Back again.");
}

TEST_F(PasteLast, TheChordAndItsRelease) {
    keep("Chord words.");
    auto window = desk.app("notepad.exe");
    // A release with no press before it is only logged; it asks for no paste.
    dictation->finish->on_paste_last_key(hotkeys::KeyChange::Released);
    EXPECT_TRUE(desk.log.has("[hotkeys] paste last let go\n"));
    EXPECT_FALSE(desk.log.mentions("paste last: asked"));

    dictation->finish->on_paste_last_key(hotkeys::KeyChange::Pressed);
    EXPECT_TRUE(desk.log.has("[hotkeys] paste last pressed\n"));
    EXPECT_TRUE(desk.log.has("[dictation] paste last: asked (by its keys)\n"));
    // The words are typed on the blocking pool, a few keys at a time: waited for whole.
    (void)testsupport::eventually([&] { return desk.desk.text_of(window) == "Chord words."; }, 5s);
    EXPECT_EQ(desk.desk.text_of(window), "Chord words.");
}

TEST_F(PasteLast, CancelWritingActsOnlyOnWordsOnTheirWay) {
    EXPECT_FALSE(dictation->finish->cancel_writing());  // nothing pending
    flags().words_pending = true;
    flags().recording = true;
    // While recording, a cancel belongs to the hold, so cancel_requested stays unset even with
    // words pending.
    EXPECT_FALSE(dictation->finish->cancel_writing());  // the keys are held: that is a hold to cancel, not its words
    EXPECT_FALSE(flags().cancel_requested.load());
    flags().recording = false;
    EXPECT_EQ(dictation_cancel_writing(*dictation), Json(true));
    EXPECT_TRUE(flags().cancel_requested.load());
    EXPECT_TRUE(desk.log.has("[dictation] writing cancelled: the words are kept, not typed\n"));
    EXPECT_EQ(events("dictation://state").back(), (Json{{"phase", "cancelled"}, {"reason", "writing_cancelled"}}));
    EXPECT_EQ(last_pill_state(), (Json{{"state", "cancel"}}));
}

TEST_F(PasteLast, ClearingTheHistoryForgetsTheChipWindow) {
    testsupport::TempDir dir;
    const auto file = dir.path() / "h.bin";
    pipeline_ports.records.history =
        DictationHistory::create({[] { return true; }, {}, [file] { return std::optional(file); }, {}, {}});
    // The pipeline is rebuilt so that it uses the file-backed history made above; the clear must
    // act on it.
    remake_pipeline();
    dictation->finish->offer_paste_chip("focus_moved", TargetWindow{5, 6});
    EXPECT_EQ(dictation_clear_history(*dictation), Json(nullptr));
    EXPECT_FALSE(dictation->finish->take_kept_target().target);
}

}  // namespace
}  // namespace vexo::testing
