#include "dictation/private_clip.hpp"

#include <gtest/gtest.h>

#include "desk_fixture.hpp"

namespace vexo::testing {
namespace {

const std::string kWords = "These words are longer than twenty characters.";

TEST(HtmlFormat, GoldenBytes) {
    const std::string fragment = "<p>twenty-five bytes!</p>";
    ASSERT_EQ(fragment.size(), 25u);
    auto data = win::build_html_format(fragment);
    const std::string expected =
        "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000206\r\nStartFragment:0000000143\r\n"
        "EndFragment:0000000168\r\n<html>\r\n<body>\r\n<!--StartFragment-->\r\n<p>twenty-five bytes!</p>"
        "\r\n<!--EndFragment-->\r\n</body>\r\n</html>";
    ASSERT_EQ(data.size(), expected.size() + 1);
    EXPECT_EQ(std::string(data.begin(), data.end() - 1), expected);
    EXPECT_EQ(data.back(), 0);
    const std::string text(data.begin(), data.end() - 1);
    EXPECT_EQ(text.substr(105, 6), "<html>");
    EXPECT_EQ(text.substr(143, 25), fragment);
    EXPECT_EQ(text.size(), 206u);  // EndHTML is just past "</html>"
}

TEST(SaveClipboard, SkipsGdiOwnerDisplayAndPrivateFormats) {
    Desk d;
    std::vector<WindowsClipboardModel::Entry> entries;
    for (win::ClipFormat f : {1u, 2u, 3u, 9u, 14u, 0x80u, 0x82u, 0x83u, 0x8Eu, 0x200u, 0x3FFu, 0x400u, 13u})
        entries.push_back({f, std::vector<std::uint8_t>{static_cast<std::uint8_t>(f)}});
    auto custom = d.format(u"Their Format");
    entries.push_back({custom, std::vector<std::uint8_t>{}});
    ASSERT_TRUE(d.clip.copy_as_program(entries));
    auto saved = d.priv->save_clipboard();
    std::vector<win::ClipFormat> formats;
    for (auto& f : saved) formats.push_back(f.format);
    EXPECT_EQ(formats, (std::vector<win::ClipFormat>{1, 0x400, 13, custom}));

    d.clip.hold_open_for_attempts(10);
    EXPECT_TRUE(d.priv->save_clipboard().empty()) << "a clipboard that cannot be opened saves nothing";
}

TEST(CopyWords, TextWithTheThreePrivacyMarks) {
    Desk d;
    ASSERT_TRUE(d.priv->copy_words("copied").has_value());
    auto marks = d.privacy_marks();
    std::vector<WindowsClipboardModel::Entry> expected{{win::kClipUnicodeText, utf16_data("copied")},
                                              marks[0], marks[2], marks[1]};  // monitoring, cloud, history
    EXPECT_EQ(d.clip.contents(), expected);

    d.clip.set_held_open(true);
    EXPECT_FALSE(d.priv->copy_words("again").has_value());
}

// The restore paths of a paste, end to end on the simulated desktop.
struct PasteRun {
    Desk d;
    WindowHandle window = 0;

    explicit PasteRun(SimPasteApp app) {
        EXPECT_TRUE(d.clip.copy_as_program(d.persons_clipboard()));
        window = d.app("notepad.exe", app);
    }
    DeliveryAnswer paste(const std::string& words = kWords) { return d.delivery->deliver_text(d.target(window), words); }
    // The paste as a caller that does not wait for the read: the restore thread settles it.
    void paste_unwatched(const std::string& words = kWords) {
        ASSERT_TRUE(d.priv->promise_words(words, std::nullopt, d.priv->save_clipboard()));
        d.priv->mark_paste_key();
        const platform::KeyInput chord[4] = {
            {0x11, 0, 0}, {0x56, 0, 0}, {0x56, 0, platform::kKeyEventKeyUp}, {0x11, 0, platform::kKeyEventKeyUp}};
        ASSERT_EQ(d.input.send_input(chord), 4u);
        ASSERT_TRUE(d.priv->start_restore());
    }
    void finish() {
        d.desk.wait_reads();
        d.priv->wait_restores();
    }
};

TEST(PrivatePaste, ReadAtOnceGivesTheClipboardBack) {
    within_deadline(20, [] {
        PasteRun run(SimPasteApp{.paste_delay_ms = 0});
        EXPECT_EQ(run.paste(), kWords.size());
        run.finish();
        EXPECT_EQ(run.d.desk.text_of(run.window), kWords);
        auto lines = run.d.log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("[dictation] clipboard: read by the app "));
        EXPECT_TRUE(lines[0].ends_with(" ms after the paste key; clipboard given back\n"));
        EXPECT_EQ(run.d.clip.contents(), run.d.persons_clipboard_given_back());
        run.d.expect_words_always_private(kWords);
        // Without a fragment only the text is promised.
        auto owner = run.d.clip.owner_window();
        ASSERT_NE(owner, 0u);
        bool seen_promise = false;
        for (auto& snap : run.d.clip.snapshots()) {
            if (snap.owner != owner) continue;
            seen_promise = true;
            auto marks = run.d.privacy_marks();
            std::vector<WindowsClipboardModel::Entry> promised{{win::kClipUnicodeText, std::nullopt}, marks[0], marks[1], marks[2]};
            EXPECT_EQ(snap.entries, promised);
        }
        EXPECT_TRUE(seen_promise);
    });
}

// The paste that silently does nothing, for a caller that does not wait for the read: the words
// do not linger on the clipboard; the person's clipboard comes back after 2 s. (A delivery waits
// and leaves the words instead: Delivery.KindsOfTarget.)
TEST(PrivatePaste, NeverReadGivesTheClipboardBackAfterTwoSeconds) {
    within_deadline(20, [] {
        PasteRun run(SimPasteApp{.paste_delay_ms = std::nullopt});
        run.paste_unwatched();
        run.finish();
        EXPECT_EQ(run.d.desk.paste_keys_of(run.window), 1);
        EXPECT_EQ(run.d.desk.text_of(run.window), "");
        EXPECT_EQ(run.d.log.lines(), std::vector<std::string>{
                                         "[dictation] clipboard: not read within 2000 ms of the paste key; clipboard given back\n"});
        EXPECT_EQ(run.d.clip.contents(), run.d.persons_clipboard_given_back());
        run.d.expect_words_always_private(kWords);
    });
}

// The person copies something before the application read the paste: the delivery fails without
// touching the clipboard, saying the clipboard was taken (not that the words were copied), and
// their new copy stays.
TEST(PrivatePaste, PersonCopyingMeanwhileKeepsTheirNewCopy) {
    within_deadline(20, [] {
        PasteRun run(SimPasteApp{.paste_delay_ms = std::nullopt});
        auto answer = std::async(std::launch::async, [&] { return run.paste(); });
        while (run.d.desk.paste_keys_of(run.window) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::vector<WindowsClipboardModel::Entry> fresh{{win::kClipUnicodeText, utf16_data("copied just now")}};
        ASSERT_TRUE(run.d.clip.copy_as_program(fresh));
        EXPECT_EQ(answer.get(), std::unexpected(NoticeKind::ClipboardTaken));
        run.finish();
        EXPECT_TRUE(run.d.log.has("[dictation] clipboard: the person copied something meanwhile; their "
                                  "clipboard is left as it is\n"));
        EXPECT_EQ(run.d.clip.contents(), fresh);
        EXPECT_FALSE(run.d.priv->holds_promise());
    });
}

// The same, settled by the give-back thread before the caller came to wait for the read: the
// paste is still reported as copied over, never as read.
TEST(PrivatePaste, CopiedOverBeforeTheCallerWaitsIsNotARead) {
    within_deadline(20, [] {
        PasteRun run(SimPasteApp{.paste_delay_ms = std::nullopt});
        ASSERT_TRUE(run.d.priv->promise_words(kWords, std::nullopt, run.d.priv->save_clipboard()));
        run.d.priv->mark_paste_key(PrivateClipboard::UnreadPaste::CallerDecides);
        ASSERT_TRUE(run.d.priv->start_restore());
        const std::vector<WindowsClipboardModel::Entry> fresh{{win::kClipUnicodeText, utf16_data("copied just now")}};
        ASSERT_TRUE(run.d.clip.copy_as_program(fresh));
        run.d.priv->wait_restores();
        ASSERT_FALSE(run.d.priv->holds_promise());
        EXPECT_EQ(run.d.priv->wait_paste_read(std::chrono::milliseconds(2000), PrivateClipboard::WhenUnread::LeaveTheWords),
                  PrivateClipboard::PasteRead::TakenOver);
        EXPECT_EQ(run.d.clip.contents(), fresh);
    });
}

// Another program holds the clipboard while the owner tries to take it: the words are placed
// outright, as data nobody can tell the reads of. The application pastes them, yet the paste is not
// said typed: the words stay on the clipboard (the copying notice) and the person's clipboard is
// not given back, as for a paste nobody read.
TEST(PrivatePaste, ClipboardHeldByAnotherProgramTakesTheFallback) {
    within_deadline(20, [] {
        PasteRun run(SimPasteApp{.paste_delay_ms = 0});
        run.d.clip.hold_open_for_attempts(10, 1);  // the save gets through, the owner's ten tries do not
        EXPECT_EQ(run.paste(), std::unexpected(NoticeKind(NoticeKind::TypingFailed)));
        run.finish();
        EXPECT_EQ(run.d.desk.text_of(run.window), kWords);
        EXPECT_EQ(run.d.log.lines(),
                  (std::vector<std::string>{
                      "[dictation] clipboard: the promise failed; the words are placed outright\n",
                      "[dictation] typing failed: the clipboard cannot tell whether the application read the paste\n"}));
        EXPECT_EQ(run.d.clipboard_text(), kWords);
        run.d.expect_words_always_private(kWords);
        EXPECT_FALSE(run.d.priv->holds_promise());
    });
}

TEST(PrivatePaste, NoOwnerWindowTakesTheFallbackEveryTime) {
    within_deadline(20, [] {
        PasteRun run(SimPasteApp{.paste_delay_ms = 0});
        run.d.clip.fail_window_creation(true);
        EXPECT_EQ(run.paste(), std::unexpected(NoticeKind(NoticeKind::TypingFailed)));
        run.finish();
        EXPECT_EQ(run.paste("second paste, also long enough"), std::unexpected(NoticeKind(NoticeKind::TypingFailed)));
        run.finish();
        EXPECT_EQ(run.d.desk.text_of(run.window), kWords + "second paste, also long enough");
        EXPECT_EQ(run.d.log.lines().size(), 4u);
        EXPECT_EQ(run.d.clipboard_text(), "second paste, also long enough");
        run.d.expect_words_always_private(kWords);
    });
}

TEST(PrivatePaste, OwnerDestroyedWhileOwningLeavesTheWordsAsData) {
    within_deadline(20, [] {
        PasteRun run(SimPasteApp{.paste_delay_ms = std::nullopt});
        run.paste_unwatched();
        auto owner = run.d.clip.owner_window();
        ASSERT_TRUE(run.d.clip.destroy_window(owner));
        EXPECT_EQ(run.d.clip.owner(), 0u);
        EXPECT_EQ(run.d.clipboard_text(), kWords) << "the promise was not rendered when its owner went";
        run.finish();
        EXPECT_EQ(run.d.clip.contents(), run.d.persons_clipboard_given_back());
        run.d.expect_words_always_private(kWords);
    });
}

// Two pastes in quick succession: the second one's save holds the first one's words, yet the
// person's own clipboard is what comes back.
TEST(PrivatePaste, TwoQuickPastesGiveThePersonsClipboardBack) {
    within_deadline(20, [] {
        PasteRun run(SimPasteApp{.paste_delay_ms = 0});
        EXPECT_EQ(run.paste(), kWords.size());
        run.d.desk.wait_reads();  // read, but not yet given back
        EXPECT_EQ(run.paste("and a second text right after it"), 32u);
        run.finish();
        EXPECT_EQ(run.d.desk.text_of(run.window), kWords + "and a second text right after it");
        EXPECT_EQ(run.d.clip.contents(), run.d.persons_clipboard_given_back());
        EXPECT_TRUE(run.d.log.has("[dictation] clipboard: nothing was promised\n"));
        run.d.expect_words_always_private(kWords);
    });
}

TEST(PrivatePaste, RichPasteCarriesTheHtmlFormatAndItsPromise) {
    within_deadline(20, [] {
        Desk d;
        ASSERT_TRUE(d.clip.copy_as_program(d.persons_clipboard()));
        auto window = d.app("WINWORD.EXE", SimPasteApp{.paste_delay_ms = 0, .reads_html = true});
        EXPECT_EQ(d.delivery->deliver_text(d.target(window), "List:\n- a & b"), 13u);
        d.desk.wait_reads();
        d.priv->wait_restores();
        auto html = d.desk.html_pastes_of(window);
        ASSERT_EQ(html.size(), 1u);
        auto fragment = build_html_fragment("List:\n- a & b");
        auto expected = win::build_html_format(fragment);
        EXPECT_EQ(html[0], std::string(expected.begin(), expected.end() - 1));
        EXPECT_EQ(d.clip.contents(), d.persons_clipboard_given_back());
    });
}

// An application that keeps the clipboard open well past the settle time between the text and
// the HTML: it still gets both, and the person's clipboard comes back once it let go.
TEST(PrivatePaste, SlowReaderGetsEveryFormatBeforeTheClipboardComesBack) {
    within_deadline(20, [] {
        Desk d;
        ASSERT_TRUE(d.clip.copy_as_program(d.persons_clipboard()));
        auto window = d.app("WINWORD.EXE", SimPasteApp{.paste_delay_ms = 0, .reads_html = true, .between_reads_ms = 400});
        EXPECT_EQ(d.delivery->deliver_text(d.target(window), "List:\n- a & b"), 13u);
        d.desk.wait_reads();
        d.priv->wait_restores();
        EXPECT_EQ(d.desk.text_of(window), "List:\n- a & b");
        EXPECT_EQ(d.desk.html_pastes_of(window).size(), 1u);
        EXPECT_EQ(d.clip.contents(), d.persons_clipboard_given_back());
        auto lines = d.log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("[dictation] clipboard: read by the app ")) << lines[0];
    });
}

// An application that reads the text, lets go of the clipboard and reads it again to insert it (an
// X11 application reads in separate requests): the person's clipboard is not given back between
// its reads, so the words are what it inserts.
TEST(PrivatePaste, ReaderThatReadsAgainInsertsTheWordsNotThePersonsClipboard) {
    within_deadline(20, [] {
        Desk d;
        ASSERT_TRUE(d.clip.copy_as_program(d.persons_clipboard()));
        // Half a second between its reads, as a busy machine's browser takes.
        const int gap_ms = 500;
        auto window = d.app("chromium", SimPasteApp{.paste_delay_ms = 0, .reads_again_after_ms = gap_ms});
        EXPECT_EQ(d.delivery->deliver_text(d.target(window), kWords), kWords.size());
        d.desk.wait_reads();
        d.priv->wait_restores();
        EXPECT_EQ(d.desk.text_of(window), kWords);
        EXPECT_EQ(d.clip.contents(), d.persons_clipboard_given_back());
        auto lines = d.log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("[dictation] clipboard: read by the app ")) << lines[0];
        d.expect_words_always_private(kWords);
    });
}

// Another program takes the clipboard right after the application read it and keeps it: the give-
// back waits for it a while, then says the person's clipboard was not given back.
TEST(PrivatePaste, ClipboardBusyForGoodAtTheGiveBackIsReported) {
    struct Case {
        const char* name;
        bool owner_window;
        int takes;  // the clipboard's opens that get through
        DeliveryAnswer answer;
        std::vector<std::string> log;
    };
    const std::string busy = "[dictation] clipboard: the clipboard stayed busy for 2000 ms; the person's clipboard could not be given back\n";
    const Case cases[] = {
        {"promised by the owner", true, 3, kWords.size(), {busy}},
        // Nobody can tell whether the application read them: nothing is given back, and the words
        // are copied once more (in any order with the application's read).
        {"placed outright", false, 4, std::unexpected(NoticeKind(NoticeKind::TypingFailed)),
         {"[dictation] clipboard: the promise failed; the words are placed outright\n",
          "[dictation] typing failed: the clipboard cannot tell whether the application read the paste\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        within_deadline(20, [&] {
            PasteRun run(SimPasteApp{.paste_delay_ms = 0});
            run.d.clip.fail_window_creation(!c.owner_window);
            // The save, the owner's take (or the words placed outright) and the application's read
            // get through; every later attempt is refused.
            run.d.clip.hold_open_for_attempts(1000, c.takes);
            EXPECT_EQ(run.paste(), c.answer);
            run.finish();
            EXPECT_EQ(run.d.desk.text_of(run.window), kWords);
            EXPECT_EQ(run.d.log.lines(), c.log);
            EXPECT_NE(run.d.clip.contents(), run.d.persons_clipboard_given_back());
            EXPECT_FALSE(run.d.priv->holds_promise());
        });
    }
}

TEST(PrivatePaste, UnsavableClipboardIsGivenBackEmptyWithTheMarks) {
    within_deadline(20, [] {
        PasteRun run(SimPasteApp{.paste_delay_ms = 0});
        run.d.clip.hold_open_for_attempts(10);
        EXPECT_EQ(run.paste(), kWords.size());
        run.finish();
        EXPECT_EQ(run.d.desk.text_of(run.window), kWords);
        EXPECT_EQ(run.d.clip.contents(), run.d.privacy_marks());
    });
}

TEST(PrivateClipboard, RenderRequestsOutsideAPromiseRenderNothing) {
    within_deadline(20, [] {
        Desk d;
        auto owner = d.clip.start_owner_window();
        ASSERT_NE(owner, 0u);
        EXPECT_EQ(d.clip.start_owner_window(), owner) << "the owner is made once";
        ASSERT_TRUE(d.clip.open(0));
        EXPECT_EQ(d.clip.send_message(owner, win::kMsgRenderFormat, win::kClipUnicodeText, 0), 0);
        EXPECT_EQ(d.clip.get_data(win::kClipUnicodeText), std::nullopt);
        d.clip.close();
    });
}

// A private clipboard made over a clipboard an earlier one used: its words are promised by an
// owner window of its own (not one running the earlier object's procedure) and reach the
// application, and the person's clipboard comes back.
TEST(PrivateClipboard, OneMadeAfterAnEarlierOneOwnsItsOwnWindow) {
    within_deadline(20, [] {
        PasteRun run(SimPasteApp{.paste_delay_ms = 0});
        EXPECT_EQ(run.paste(), kWords.size());
        run.finish();
        const auto first_owner = run.d.clip.owner_window();
        ASSERT_NE(first_owner, 0u);
        run.d.priv->end_owner();
        EXPECT_EQ(run.d.clip.owner_window(), 0u) << "the owner window ends with its private clipboard";
        EXPECT_FALSE(run.d.priv->promise_words(kWords, std::nullopt, {})) << "an ended private clipboard offers nothing";

        const auto again = PrivateClipboard::create(run.d.clip);
        TextDelivery delivery(run.d.desk, run.d.input, again);
        const std::string second = "and a second text from the second clipboard";
        EXPECT_EQ(delivery.deliver_text(run.d.target(run.window), second), second.size());
        run.d.desk.wait_reads();
        again->wait_restores();
        const auto second_owner = run.d.clip.owner_window();
        EXPECT_NE(second_owner, 0u);
        EXPECT_NE(second_owner, first_owner);
        EXPECT_EQ(run.d.desk.text_of(run.window), kWords + second);
        EXPECT_FALSE(run.d.log.mentions("the promise failed"));
        EXPECT_EQ(run.d.clip.contents(), run.d.persons_clipboard_given_back());
        run.d.expect_words_always_private(second);
    });
}

}  // namespace
}  // namespace vexo::testing
