// The private paste on the stand-in's own clipboard, as the program runs it on the simulated
// desktop: the words reach the application however it reads them, the person's clipboard comes
// back, and the words never sit on the clipboard unmarked.
#include <gtest/gtest.h>

#include "desk_fixture.hpp"
#include "platform/sim/sim_clipboard.hpp"

namespace vexo::testing {
namespace {

using platform::sim::SimClipboard;

const std::string kWords = "These words are longer than twenty characters.";
const platform::ClipContent kPersons{{platform::sim::kSimTextFormat, {'m', 'i', 'n', 'e'}}, {0xC123, {4, 5}}};

struct StandInDesk {
    LogCapture log;
    SimClipboard clip;
    SimInput input;
    SimDesktop desk{kOwnProcess};
    std::shared_ptr<PrivateClipboard> priv = PrivateClipboard::create(clip);
    TextDelivery delivery{desk, input, priv};

    StandInDesk() {
        desk.attach_keyboard(input);
        desk.attach_clipboard(clip);
    }
    ~StandInDesk() {
        desk.wait_reads();
        priv->wait_restores();
        priv->end_owner();
    }
    WindowHandle app(SimPasteApp behaviour) {
        desk.add_process(7000, "C:\\Program Files\\Some App\\notepad.exe");
        auto window = desk.add_window(SimDesktopWindow{7000, "AppWindow", "notepad.exe"});
        desk.focus_control(window, {});
        desk.set_app(window, behaviour);
        desk.bring_to_front(window);
        return window;
    }
    void expect_words_always_private(const std::string& words) {
        const auto parts = SimClipboard::parts_of({words, std::nullopt});
        for (const auto& state : clip.states()) {
            if (state.parts.empty() || state.parts.front() != parts.front()) continue;
            EXPECT_TRUE(state.marked_private) << "the words sat on the clipboard unmarked";
        }
    }
};

TEST(StandInPaste, WordsArriveAndThePersonsClipboardComesBackHoweverTheApplicationReads) {
    struct Case {
        const char* name;
        SimPasteApp app;
    };
    const Case cases[] = {
        {"reads at once", {.paste_delay_ms = 0}},
        {"reads the HTML too, slowly", {.paste_delay_ms = 0, .reads_html = true, .between_reads_ms = 400}},
        // Half a second between its reads, as a busy machine's browser takes.
        {"reads again before inserting", {.paste_delay_ms = 0, .reads_again_after_ms = 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        within_deadline(20, [&] {
            StandInDesk d;
            ASSERT_TRUE(d.clip.copy_as_program(kPersons));
            const auto window = d.app(c.app);
            EXPECT_EQ(d.delivery.deliver_text(TargetWindow{window, 7000}, kWords), kWords.size());
            d.desk.wait_reads();
            d.priv->wait_restores();
            EXPECT_EQ(d.desk.text_of(window), kWords);
            EXPECT_EQ(d.clip.now(), (SimClipboard::State{kPersons, false, true}));
            auto lines = d.log.lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("[dictation] clipboard: read by the app ")) << lines[0];
            d.expect_words_always_private(kWords);
        });
    }
}

TEST(StandInPaste, APersonsCopyBeforeTheReadStays) {
    within_deadline(20, [] {
        StandInDesk d;
        ASSERT_TRUE(d.clip.copy_as_program(kPersons));
        const auto window = d.app({.paste_delay_ms = std::nullopt});
        auto answer = std::async(std::launch::async, [&] { return d.delivery.deliver_text(TargetWindow{window, 7000}, kWords); });
        while (d.desk.paste_keys_of(window) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const platform::ClipContent fresh{{platform::sim::kSimTextFormat, {'n', 'e', 'w'}}};
        ASSERT_TRUE(d.clip.copy_as_program(fresh));
        EXPECT_EQ(answer.get(), std::unexpected(NoticeKind::ClipboardTaken));
        d.priv->wait_restores();
        EXPECT_EQ(d.clip.now(), (SimClipboard::State{fresh, false, false}));
        EXPECT_TRUE(d.log.has("[dictation] clipboard: the person copied something meanwhile; their clipboard is left as it is\n"));
    });
}

// Another program takes the clipboard back as soon as words are offered on it (as some clipboard
// keepers do): no paste key is pressed, so nothing of its own is pasted into the field. The hold's
// delivery says the words were not pasted (they are kept for paste-last); asked for again, they
// are typed. The keeper's copy stays on the clipboard throughout.
TEST(StandInPaste, AClipboardTakenBackAtOnceIsNeverPastedFromAndWordsAskedForAgainAreTyped) {
    within_deadline(20, [] {
        StandInDesk d;
        ASSERT_TRUE(d.clip.copy_as_program(kPersons));
        d.clip.keep_taking_back(kPersons);
        const auto window = d.app({.paste_delay_ms = 0});
        const TargetWindow target{window, 7000};

        EXPECT_EQ(d.delivery.deliver_text(target, kWords), std::unexpected(NoticeKind::ClipboardTaken));
        d.desk.wait_reads();
        EXPECT_EQ(d.desk.paste_keys_of(window), 0);
        EXPECT_EQ(d.desk.text_of(window), "");
        EXPECT_TRUE(d.log.has("[dictation] typing failed: another program took the clipboard back before the paste key\n"));

        EXPECT_EQ(d.delivery.deliver_text(target, kWords, FocusField::Unknown, UnheldWords::Typed), kWords.size());
        d.desk.wait_reads();
        EXPECT_EQ(d.desk.paste_keys_of(window), 0);
        EXPECT_EQ(d.desk.text_of(window), kWords);
        EXPECT_EQ(d.clip.now(), (SimClipboard::State{kPersons, false, false}));

        // Once it has let go, the words asked for again are pasted as ever.
        d.clip.keep_taking_back(std::nullopt);
        EXPECT_EQ(d.delivery.deliver_text(target, kWords, FocusField::Unknown, UnheldWords::Typed), kWords.size());
        d.desk.wait_reads();
        d.priv->wait_restores();
        EXPECT_EQ(d.desk.paste_keys_of(window), 1);
        EXPECT_EQ(d.desk.text_of(window), kWords + kWords);
        EXPECT_EQ(d.clip.now(), (SimClipboard::State{kPersons, false, true}));
    });
}

// The words cannot be offered (the clipboard is busy for that one try) and are placed outright. The
// stand-in's clipboard still tells of their reads, so the paste is said typed only once the
// application read them; unread, they stay on the clipboard (the copying notice); taken back by a
// keeper as they are placed, no paste key is pressed: said so, or typed when asked for again.
TEST(StandInPaste, WordsPlacedOutrightAreSaidTypedOnlyWhenTheApplicationReadThem) {
    const platform::ClipContent keepers{{0xC124, {1, 2, 3}}};  // nothing an application pastes as text
    const auto words_on_it = SimClipboard::State{SimClipboard::parts_of({kWords, std::nullopt}), false, true};
    struct Case {
        const char* name;
        SimPasteApp app;
        bool keeper;
        UnheldWords unheld;
        DeliveryAnswer answer;
        std::string text;
        int paste_keys;
        SimClipboard::State after;
        std::string log;  // the start of a line logged
    };
    const Case cases[] = {
        {"read by the application", {.paste_delay_ms = 0}, false, UnheldWords::Said, kWords.size(), kWords, 1,
         {kPersons, false, true}, "[dictation] clipboard: read by the app "},
        {"read by nobody", {.paste_delay_ms = std::nullopt}, false, UnheldWords::Said,
         std::unexpected(NoticeKind(NoticeKind::TypingFailed)), "", 1, words_on_it,
         "[dictation] typing failed: the application did not read the paste within 2000 ms"},
        {"taken back as they are placed", {.paste_delay_ms = 0}, true, UnheldWords::Said,
         std::unexpected(NoticeKind(NoticeKind::ClipboardTaken)), "", 0, {keepers, false, false},
         "[dictation] typing failed: another program took the clipboard back before the paste key"},
        {"taken back as they are placed, asked for again", {.paste_delay_ms = 0}, true, UnheldWords::Typed,
         kWords.size(), kWords, 0, {keepers, false, false},
         "[dictation] another program took the clipboard back before the paste key: the words are typed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        within_deadline(20, [&] {
            StandInDesk d;
            ASSERT_TRUE(d.clip.copy_as_program(kPersons));
            const auto window = d.app(c.app);
            if (c.keeper) d.clip.keep_taking_back(keepers);
            d.clip.busy_for_attempts(1, 1);  // the save gets through, the offer does not
            EXPECT_EQ(d.delivery.deliver_text(TargetWindow{window, 7000}, kWords, FocusField::Unknown, c.unheld),
                      c.answer);
            d.desk.wait_reads();
            d.priv->wait_restores();
            EXPECT_EQ(d.desk.text_of(window), c.text);
            EXPECT_EQ(d.desk.paste_keys_of(window), c.paste_keys);
            EXPECT_EQ(d.clip.now(), c.after);
            const auto lines = d.log.lines();
            EXPECT_TRUE(d.log.has("[dictation] clipboard: the promise failed; the words are placed outright\n"))
                << ::testing::PrintToString(lines);
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.log); }))
                << ::testing::PrintToString(lines);
            d.expect_words_always_private(kWords);
        });
    }
}

}  // namespace
}  // namespace vexo::testing
