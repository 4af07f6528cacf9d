/*
 * Tests text delivery against the Desk fixture, which simulates windows, processes, keyboard
 * input, the clipboard and UI Automation. The pure helpers come first: HTML escaping, the HTML
 * fragment built from plain text, and process names. Each Delivery test builds a fresh Desk,
 * points deliver_text at a target window and checks its answer, either a character count or a
 * NoticeKind, along with what reached the window, the keystroke batches sent, the clipboard and
 * the log. Many checks first wait for the simulated application's reads and for the clipboard
 * restores, which can finish after deliver_text returns. The last tests cover choosing a target
 * window, the foreground target and reading a process image path.
 */
#include "dictation/delivery.hpp"

#include <gtest/gtest.h>

#include "desk_fixture.hpp"
#include "support/wait.hpp"

namespace vexo::testing {
namespace {

constexpr std::uint32_t kUnicode = platform::kKeyEventUnicode;
constexpr std::uint32_t kUp = platform::kKeyEventKeyUp;
// These match the literal flags in the surrogate-pair test: 0x4 for a Unicode event and 0x6 with
// key up added.
constexpr std::uint32_t kExt = platform::kKeyEventExtended;

// Only the ampersand, the double quote and the angle brackets are replaced; the apostrophe stays,
// and an existing entity is escaped again, so &amp; becomes &amp;amp;.
TEST(HtmlEscape, EscapesAmpersandBracketsAndQuotesButNotApostrophes) {
    EXPECT_EQ(html_escape(R"(Tom & "Jerry" <b>it's</b> &amp;)"),
              "Tom &amp; &quot;Jerry&quot; &lt;b&gt;it's&lt;/b&gt; &amp;amp;");
}

TEST(HtmlFragment, Table) {
    struct Case {
        const char* text;
        const char* fragment;
    };
    // A single line break becomes <br> inside a paragraph, CR LF counts as one break, and any run
    // of blank lines gives one paragraph break. Lines starting with a dash, a star or the other
    // marker shown form an unordered list, and lines of a number, a dot and a space form an
    // ordered list, with a change of list kind starting a new list. Four digits, or no space after
    // the dot, keep the line as text. Leading spaces are dropped; an item keeps its trailing space
    // while a text line loses its own.
    const Case cases[] = {
        {"a\nb", "<p>a<br>b</p>"},
        {"a\r\nb\r\n", "<p>a<br>b</p>"},
        {"Shopping:\n- eggs\n- milk\n\nThanks", "<p>Shopping:</p><ul><li>eggs</li><li>milk</li></ul><p>Thanks</p>"},
        {"1. one\n2. two", "<ol><li>one</li><li>two</li></ol>"},
        {"1234. four digits\n1.no space", "<p>1234. four digits<br>1.no space</p>"},
        {"- dash\n3. three", "<ul><li>dash</li></ul><ol><li>three</li></ol>"},
        {"- dash\n* star\n\xE2\x80\xA2 bullet", "<ul><li>dash</li><li>star</li><li>bullet</li></ul>"},
        {"one\n\n\n\ntwo\n", "<p>one</p><p>two</p>"},
        {"  - indented item \n  text  ", "<ul><li>indented item </li></ul><p>text</p>"},
        {"a & b\n- \"q\" <x> 'y'", "<p>a &amp; b</p><ul><li>&quot;q&quot; &lt;x&gt; 'y'</li></ul>"},
        {"intro\n1. x", "<p>intro</p><ol><li>x</li></ol>"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_html_fragment(c.text), c.fragment) << c.text;
    // A CR LF text must build the very same fragment as its LF form.
    EXPECT_EQ(build_html_fragment("x\ny"), build_html_fragment("x\r\ny"));
}

TEST(ProcessName, LowerCasedWithoutFolderOrExe) {
    // The folder is cut at either kind of slash, the name is lower-cased and every trailing .exe
    // is removed, so x.exe.exe gives x.
    EXPECT_EQ(process_name_of("C:\\Program Files\\Google\\CHROME.EXE"), "chrome");
    EXPECT_EQ(process_name_of("C:/tools/x.exe.exe"), "x");
    EXPECT_EQ(process_name_of("thunderbird"), "thunderbird");
    // strip_exe matches only the lower-case suffix, removing it as often as it repeats.
    EXPECT_EQ(strip_exe("a.exe.exe"), "a");
    EXPECT_EQ(strip_exe("A.EXE"), "A.EXE");  // names are lower-cased before
}

// Short one-line texts are typed as one batch; everything else is pasted, with the HTML fragment
// only for a multi-line text without tabs into a rich application.
TEST(Delivery, TypeOrPaste) {
    struct Case {
        const char* name;
        std::string text;
        std::string exe;
        std::size_t typed_events;  // 0 with pasted
        bool pasted;
        std::optional<std::string> html;
        // The count deliver_text returns, in characters: the emoji counts 1 although it is typed
        // as four events.
        std::uint64_t chars;
    };
    // Twenty characters are typed as 40 events, a key down and a key up for each; twenty-one are
    // pasted. A tab forces a paste even in a short text, and the case of the exe name does not
    // change whether the HTML form is offered.
    const Case cases[] = {
        {"empty", "", "notepad.exe", 0, false, std::nullopt, 0},
        {"twenty", "abcdefghijklmnopqrst", "notepad.exe", 40, false, std::nullopt, 20},
        {"twenty-one", "abcdefghijklmnopqrstu", "chrome.exe", 0, true, std::nullopt, 21},
        {"tab", "a\tb", "chrome.exe", 0, true, std::nullopt, 3},
        {"lines rich", "a\nb", "Chrome.exe", 0, true, "<p>a<br>b</p>", 3},
        {"lines plain", "a\nb", "notepad.exe", 0, true, std::nullopt, 3},
        {"non-BMP", "\xF0\x9F\x98\x80", "notepad.exe", 4, false, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        within_deadline(20, [&] {
            Desk d;
            // The person's own clipboard is put in place first, so the test can tell whether a
            // paste gives it back.
            ASSERT_TRUE(d.clip.copy_as_program(d.persons_clipboard()));
            auto window = d.app(c.exe, SimPasteApp{.paste_delay_ms = 0, .reads_html = true});
            auto answer = d.delivery->deliver_text(d.target(window), c.text);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(*answer, c.chars);
            // Reads of the paste and clipboard restores happen apart from deliver_text, so both
            // are waited for before anything is checked.
            d.desk.wait_reads();
            d.priv->wait_restores();
            EXPECT_EQ(d.desk.text_of(window), c.text);
            auto batches = d.input.sent_batches();
            if (c.pasted) {
                EXPECT_EQ(d.desk.paste_keys_of(window), 1);
                auto html = d.desk.html_pastes_of(window);
                if (c.html) {
                    ASSERT_EQ(html.size(), 1u);
                    // The fragment must sit between the CF_HTML start and end markers, separated
                    // from each by CR LF.
                    EXPECT_NE(html[0].find("<!--StartFragment-->\r\n" + *c.html + "\r\n<!--EndFragment-->"),
                              std::string::npos);
                } else {
                    EXPECT_TRUE(html.empty());
                }
                EXPECT_EQ(d.clip.contents(), d.persons_clipboard_given_back());
                d.expect_words_always_private(c.text);
            } else {
                EXPECT_EQ(batches.size(), c.typed_events ? 1u : 0u);
                if (c.typed_events) {
                    ASSERT_EQ(batches[0].size(), c.typed_events);
                    // The first event is the first UTF-16 unit sent with the Unicode flag and no
                    // virtual key; the second event is its release.
                    EXPECT_EQ(keys_of(batches[0])[0], (Key{0, utf8_to_utf16(c.text)[0], kUnicode}));
                    EXPECT_EQ(batches[0][1].flags, kUnicode | kUp);
                }
                EXPECT_EQ(d.desk.paste_keys_of(window), 0);
                // The only clipboard snapshot is the one made by copying the person's text at the
                // start.
                EXPECT_EQ(d.clip.snapshots().size(), 1u) << "typing touched the clipboard";
            }
        });
    }
}

// Long words go by paste, and the read of the paste is waited for: a paste nobody read is never
// reported as typed. It is typed instead into a terminal (xterm and its kin are typed into from
// the start; the others get their own chord, Ctrl+Shift+V); elsewhere the words are left on the
// clipboard, with the copying notice.
TEST(Delivery, KindsOfTarget) {
    const std::string words = "first line of the words\nand a second one";
    // Typing into a terminal turns the line break into a space.
    const std::string as_one_line = "first line of the words and a second one";
    struct Case {
        const char* name;
        std::string exe;
        SimPasteApp app;
        DeliveryAnswer answer;
        std::string arrives;  // in the window, once every read is done
        int paste_keys;
        enum class Clipboard { GivenBack, Untouched, Words } clipboard;
        bool shift_chord;
    };
    const DeliveryAnswer failed = std::unexpected(NoticeKind::TypingFailed);
    // The words are 40 characters, the answer of each case that succeeds. A paste delay of 2600 ms
    // exceeds the 2000 ms the delivery waits, so the late read still gets the words although the
    // delivery has already failed.
    const Case cases[] = {
        {"reads the paste", "notepad.exe", {.paste_delay_ms = 0}, 40, words, 1, Case::Clipboard::GivenBack, false},
        {"never reads it", "notepad.exe", {.paste_delay_ms = std::nullopt}, failed, "", 1, Case::Clipboard::Words, false},
        // It gets the words, never the person's clipboard given back meanwhile.
        {"reads it late", "notepad.exe", {.paste_delay_ms = 2600}, failed, words, 1, Case::Clipboard::Words, false},
        {"a terminal typed into", "xterm", {.paste_delay_ms = std::nullopt}, 40, as_one_line, 0,
         Case::Clipboard::Untouched, false},
        {"a terminal with its own chord", "konsole", {.paste_delay_ms = 0}, 40, words, 1, Case::Clipboard::GivenBack, true},
        {"a terminal that ignored its chord", "konsole", {.paste_delay_ms = std::nullopt}, 40, as_one_line, 1,
         Case::Clipboard::GivenBack, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        within_deadline(20, [&] {
            Desk d;
            ASSERT_TRUE(d.clip.copy_as_program(d.persons_clipboard()));
            auto window = d.app(c.exe, c.app);
            EXPECT_EQ(d.delivery->deliver_text(d.target(window), words), c.answer);
            d.desk.wait_reads();
            d.priv->wait_restores();
            EXPECT_EQ(d.desk.text_of(window), c.arrives);
            EXPECT_EQ(d.desk.paste_keys_of(window), c.paste_keys);
            switch (c.clipboard) {
            case Case::Clipboard::Words:
                EXPECT_EQ(d.clipboard_text(), words);
                // A paste left unread keeps the words on the clipboard and logs the 2000 ms wait.
                EXPECT_TRUE(d.log.has("[dictation] typing failed: the application did not read the paste within 2000 ms\n"));
                break;
            case Case::Clipboard::GivenBack: EXPECT_EQ(d.clip.contents(), d.persons_clipboard_given_back()); break;
            case Case::Clipboard::Untouched: EXPECT_EQ(d.clip.contents(), d.persons_clipboard()); break;
            }
            bool shift = false;
            for (const auto& batch : d.input.sent_batches())
                for (const auto& key : batch) shift = shift || key.vk == 0x10;
            EXPECT_EQ(shift, c.shift_chord);
        });
    }
}

TEST(Delivery, NonBmpCharacterIsTypedAsSurrogatePair) {
    Desk d;
    auto window = d.app("notepad.exe");
    // The one character written in four UTF-8 bytes counts as 1.
    ASSERT_EQ(d.delivery->deliver_text(d.target(window), "\xF0\x9F\x98\x80"), 1u);
    auto batch = keys_of(d.input.sent_batches().at(0));
    // Each surrogate is pressed and released before the next, the high one first.
    const std::vector<Key> expected{{0, 0xD83D, 0x4}, {0, 0xD83D, 0x6}, {0, 0xDE00, 0x4}, {0, 0xDE00, 0x6}};
    EXPECT_EQ(batch, expected);
}

// Where the focus is decides whether the words are delivered at all.
TEST(Delivery, FocusTable) {
    enum class Front { target, other_app, own_window, nothing };
    struct Case {
        const char* name;
        bool target_is_own;
        Front front;
        bool refuse_refocus;
        std::optional<NoticeKind> notice;  // none: typed into the target
    };
    // With this program's own window in front, the delivery brings the target back, and fails with
    // VexoFocused only when that is refused. With no window in front, the words are still
    // delivered and count 5.
    const Case cases[] = {
        {"target in front", false, Front::target, false, std::nullopt},
        {"target is this program", true, Front::nothing, false, NoticeKind::VexoFocused},
        {"pill clicked, refocus works", false, Front::own_window, false, std::nullopt},
        {"pill clicked, refocus refused", false, Front::own_window, true, NoticeKind::VexoFocused},
        {"another window in front", false, Front::other_app, false, NoticeKind::FocusMoved},
        {"no window in front", false, Front::nothing, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        within_deadline(20, [&] {
            Desk d;
            auto target = c.target_is_own ? d.own_window() : d.app("notepad.exe");
            auto other = d.app("other.exe");
            auto own = d.own_window();
            // A handle of 0 leaves no window in front.
            d.desk.bring_to_front(c.front == Front::target       ? target
                                  : c.front == Front::other_app  ? other
                                  : c.front == Front::own_window ? own
                                                                 : 0);
            d.desk.refuse_foreground(c.refuse_refocus);
            auto answer = d.delivery->deliver_text(d.target(target), "hello");
            d.priv->wait_restores();
            EXPECT_EQ(d.desk.text_of(other), "") << "typed into a window that was not the target";
            if (!c.notice) {
                EXPECT_EQ(answer, 5u);
                // With nothing in front, only the count is checked, not where the text went.
                if (c.front != Front::nothing) {
                    EXPECT_EQ(d.desk.text_of(target), "hello");
                    EXPECT_EQ(d.desk.foreground_window(), target);
                }
                EXPECT_TRUE(d.log.lines().empty());
            } else {
                EXPECT_EQ(answer, std::unexpected(*c.notice));
                EXPECT_TRUE(d.input.sent_batches().empty()) << "something was typed";
                // Every notice leaves the words on the clipboard and types nothing.
                EXPECT_EQ(d.clipboard_text(), "hello") << "the words were not copied";
                d.expect_words_always_private("hello");
                EXPECT_TRUE(d.log.lines().empty()) << "focus notices log nothing";
            }
        });
    }
}

TEST(Delivery, NoTargetTypesIntoTheWindowInFront) {
    Desk d;
    auto window = d.app("notepad.exe");
    // A target of nullopt delivers into whichever window is in front.
    EXPECT_EQ(d.delivery->deliver_text(std::nullopt, "hi"), 2u);
    EXPECT_EQ(d.desk.text_of(window), "hi");
}

// Words never go into a password field, nor onto the clipboard: they wait in the secure slot.
TEST(Delivery, PasswordFields) {
    struct Case {
        const char* name;
        SimControl control;
        bool uia_unreachable;
        bool secure;
    };
    // The password style counts only on the edit and rich edit classes, even when UI Automation
    // fails there; for other classes UI Automation decides, and a failed read of its property, or
    // UI Automation being unreachable, counts as not a password.
    const Case cases[] = {
        {"edit control with the password style", {"Edit", platform::kStyleEditPassword, UiaAnswer::not_password}, false, true},
        {"rich edit with the password style", {"RichEdit20W", 0x20 | 0x1000, UiaAnswer::failure}, false, true},
        {"edit without the style", {"Edit", 0, UiaAnswer::not_password}, false, false},
        {"style on a non-edit class", {"Button", 0x20, UiaAnswer::not_password}, false, false},
        {"UI Automation says password", {"Chrome_RenderWidgetHostHWND", 0, UiaAnswer::password}, false, true},
        {"UI Automation cannot read the property", {"Chrome_RenderWidgetHostHWND", 0, UiaAnswer::failure}, false, false},
        {"UI Automation unreachable", {"Chrome_RenderWidgetHostHWND", 0, UiaAnswer::password}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desk d;
        ASSERT_TRUE(d.clip.copy_as_program(d.persons_clipboard()));
        auto window = d.app("browser.exe", {}, c.control);
        d.desk.uia_unreachable(c.uia_unreachable);
        // Empties the secure slot first, so each case starts with nothing held.
        d.delivery->take_secure_field_words();
        EXPECT_EQ(d.delivery->focus_is_password(), c.secure);
        auto answer = d.delivery->deliver_text(d.target(window), "hunter2");
        if (c.secure) {
            EXPECT_EQ(answer, std::unexpected(NoticeKind::SecureField));
            EXPECT_EQ(d.desk.text_of(window), "");
            // The one snapshot is the person's clipboard copied at the start; a secure field adds
            // none.
            EXPECT_EQ(d.clip.snapshots().size(), 1u) << "the words went onto the clipboard";
            EXPECT_EQ(d.delivery->take_secure_field_words(), "hunter2");
            // Taking the words empties the slot, so a second take gives nullopt.
            EXPECT_EQ(d.delivery->take_secure_field_words(), std::nullopt);
            EXPECT_TRUE(d.log.lines().empty());
        } else {
            EXPECT_EQ(answer, 7u);
            EXPECT_EQ(d.desk.text_of(window), "hunter2");
        }
    }
}

// A field whose application is busy (it does not answer whether the field takes a password) gets
// nothing typed until it answers: asked again, it gets the words as a plain field, or holds them
// back as a password field. One that never answers gets nothing: the words are left on the
// clipboard, and the notice says the application did not answer. The person who went on elsewhere
// meanwhile is not followed.
TEST(Delivery, ABusyApplicationsFieldIsAskedAgainBeforeAnythingIsTyped) {
    struct Case {
        const char* name;
        UiaAnswer uia;
        int unanswered;  // negative: never answers
        bool moves_on;   // the person brings another window to the front while it does not answer
        DeliveryAnswer answer;
        const char* typed;
        bool copied;
    };
    // Two unanswered questions mean the third is answered; -1 means no question is ever answered.
    const Case cases[] = {
        {"a plain field answering at its third question", UiaAnswer::not_password, 2, false, 7u, "hunter2", false},
        {"a password field answering at its third question", UiaAnswer::password, 2, false,
         std::unexpected(NoticeKind::SecureField), "", false},
        {"a password field that never answers", UiaAnswer::password, -1, false, std::unexpected(NoticeKind::AppBusy), "",
         true},
        {"a plain field that never answers", UiaAnswer::not_password, -1, false, std::unexpected(NoticeKind::AppBusy),
         "", true},
        {"the person goes on elsewhere meanwhile", UiaAnswer::not_password, -1, true,
         std::unexpected(NoticeKind::FocusMoved), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desk d;
        // A TextDelivery of the test's own, given 600 ms, or 20000 ms when the person moves on,
        // leaving the other thread time to bring another window to the front.
        TextDelivery delivery(d.desk, d.input, d.priv, std::chrono::milliseconds(c.moves_on ? 20000 : 600));
        ASSERT_TRUE(d.clip.copy_as_program(d.persons_clipboard()));
        // The control's fourth field sets how many questions go unanswered.
        auto window = d.app("browser.exe", {}, {"Chrome_RenderWidgetHostHWND", 0, c.uia, c.unanswered});
        std::optional<WindowHandle> elsewhere;
        if (c.moves_on) {
            elsewhere = d.app("mail.exe");  // the person's next window, in front once the delivery asks
            d.desk.bring_to_front(window);
        }
        std::thread person;
        if (c.moves_on) {
            person = std::thread([&] {
                // Once the field has gone unanswered twice, the person turns to the other window,
                // whose (plain) field answers.
                EXPECT_TRUE(testsupport::eventually([&] { return d.desk.password_questions() >= 2; }));
                d.desk.bring_to_front(*elsewhere);
            });
        }
        EXPECT_EQ(delivery.deliver_text(d.target(window), "hunter2"), c.answer);
        if (person.joinable()) person.join();
        EXPECT_EQ(d.desk.text_of(window), c.typed);
        if (elsewhere) {
            EXPECT_EQ(d.desk.text_of(*elsewhere), "");
        }
        // Only the cases that never answer leave the words on the clipboard; the others keep the
        // person's own text.
        EXPECT_EQ(d.clipboard_text(), std::optional<std::string>(c.copied ? "hunter2" : "the person's own text"));
        // A field that answers at its third question has been asked at least three times; one that
        // never answers has been asked at least twice.
        EXPECT_GE(d.desk.password_questions(), c.unanswered < 0 ? 2u : 3u);
        // Every case goes through at least one unanswered question, so each logs that the field is
        // asked again.
        EXPECT_TRUE(d.log.mentions("[dictation] the focused field's application did not answer whether it takes a "
                                   "password: it is asked again"));
        if (c.answer == DeliveryAnswer(std::unexpected(NoticeKind::AppBusy))) {
            EXPECT_TRUE(d.log.mentions("[dictation] not typed: the focused field's application did not answer"));
        }
        if (c.answer == DeliveryAnswer(std::unexpected(NoticeKind::SecureField))) {
            EXPECT_EQ(delivery.take_secure_field_words(), "hunter2");
        }
    }
}

TEST(Delivery, NewerSecureWordsReplaceOlder) {
    Desk d;
    auto window = d.app("x.exe", {}, {"Edit", platform::kStyleEditPassword});
    d.delivery->take_secure_field_words();
    d.delivery->deliver_text(d.target(window), "first");
    d.delivery->deliver_text(d.target(window), "second");
    // Two deliveries into the same password field leave only the second text in the slot.
    EXPECT_EQ(d.delivery->take_secure_field_words(), "second");
}

// Modifiers still down from the dictation chord: waited for, then released in one batch that
// starts with the mask key; a key that stays down fails the delivery with the words copied.
TEST(Delivery, StuckModifiers) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> held;   // released by a synthesized key up
        std::vector<std::uint16_t> stuck;  // stay down whatever is injected
        std::vector<Key> release_batch;
        std::string log;
        bool typed;
    };
    // Each release batch starts with a down and an up of the mask key 0xE8 before the held keys go
    // up. Right Ctrl, right Alt and the Windows key carry the extended flag, while left Ctrl and
    // right Shift do not. With only the generic Control key down there is nothing specific to
    // release: no batch is sent, 0 are reported released, and the delivery fails.
    const Case cases[] = {
        {"left ctrl and left win held",
         {0xA2, 0x5B},
         {},
         {{0xE8, 0, 0}, {0xE8, 0, kUp}, {0xA2, 0, kUp}, {0x5B, 0, kUp | kExt}},
         "[dictation] modifiers still read as held: released 2\n",
         true},
        {"right alt and right shift held",
         {0xA1, 0xA5},
         {},
         {{0xE8, 0, 0}, {0xE8, 0, kUp}, {0xA5, 0, kUp | kExt}, {0xA1, 0, kUp}},
         "[dictation] modifiers still read as held: released 2\n",
         true},
        {"only the generic control reads as down", {}, {0x11}, {}, "[dictation] modifiers still read as held: released 0\n", false},
        {"right ctrl stuck", {}, {0xA3}, {{0xE8, 0, 0}, {0xE8, 0, kUp}, {0xA3, 0, kUp | kExt}},
         "[dictation] modifiers still read as held: released 1\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        within_deadline(20, [&] {
            Desk d;
            auto window = d.app("notepad.exe");
            for (auto vk : c.held) d.input.press(vk);
            for (auto vk : c.stuck) d.desk.stick_key(vk, true);
            auto answer = d.delivery->deliver_text(d.target(window), "hello");
            auto batches = d.input.sent_batches();
            ASSERT_GE(batches.size(), c.release_batch.empty() ? 0u : 1u);
            if (!c.release_batch.empty()) {
                EXPECT_EQ(keys_of(batches[0]), c.release_batch);
            }
            auto lines = d.log.lines();
            // The first log line always reports how many modifiers were released.
            ASSERT_GE(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.log);
            if (c.typed) {
                EXPECT_EQ(answer, 5u);
                EXPECT_EQ(d.desk.text_of(window), "hello");
            } else {
                EXPECT_EQ(answer, std::unexpected(NoticeKind::TypingFailed));
                // A modifier that stays down adds a second line and leaves the words untyped, on
                // the clipboard.
                ASSERT_EQ(lines.size(), 2u);
                EXPECT_EQ(lines[1], "[dictation] typing failed: a modifier key is still held\n");
                EXPECT_EQ(d.desk.text_of(window), "");
                EXPECT_EQ(d.clipboard_text(), "hello");
            }
        });
    }
}

TEST(Delivery, ModifierLetGoDuringTheWaitIsNotReleased) {
    Desk d;
    auto window = d.app("notepad.exe");
    // The right Windows key is down when delivery starts and goes up after 60 ms, on the person's
    // thread.
    d.input.press(0x5C);
    std::thread person([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        d.input.release(0x5C);
    });
    auto answer = d.delivery->deliver_text(d.target(window), "ok");
    person.join();
    EXPECT_EQ(answer, 2u);
    // The single batch is the typing itself: no release was needed, and nothing is logged.
    EXPECT_EQ(d.input.sent_batches().size(), 1u);
    EXPECT_TRUE(d.log.lines().empty());
}

TEST(Delivery, BatchAcceptedInPartFailsWithTheWordsCopied) {
    Desk d;
    auto window = d.app("notepad.exe");
    // Only five strokes are accepted, half of the ten that "hello" needs as a down and an up per
    // letter.
    d.input.set_send_limit(5);
    auto answer = d.delivery->deliver_text(d.target(window), "hello");
    EXPECT_EQ(answer, std::unexpected(NoticeKind::TypingFailed));
    EXPECT_EQ(d.log.lines(), std::vector<std::string>{"[dictation] typing failed: SendInput took 5 of 10 strokes\n"});
    EXPECT_EQ(d.clipboard_text(), "hello");
    d.expect_words_always_private("hello");
}

// A paste chord the system refuses: reported, never silent; the words stay on the clipboard.
TEST(Delivery, RefusedPasteChordFailsWithTheWordsCopied) {
    within_deadline(20, [] {
        Desk d;
        ASSERT_TRUE(d.clip.copy_as_program(d.persons_clipboard()));
        auto window = d.app("notepad.exe");
        // With no stroke accepted, Ctrl of the paste chord is refused at once.
        d.input.set_send_limit(0);
        const std::string words = "a text that is too long to be typed";
        auto answer = d.delivery->deliver_text(d.target(window), words);
        d.priv->wait_restores();
        EXPECT_EQ(answer, std::unexpected(NoticeKind::TypingFailed));
        EXPECT_TRUE(d.log.has("[dictation] typing failed: the Control key could not be pressed\n"));
        EXPECT_EQ(d.desk.text_of(window), "");
        EXPECT_EQ(d.clipboard_text(), words);
        EXPECT_FALSE(d.priv->holds_promise());
        d.expect_words_always_private(words);
    });
}

TEST(Delivery, PasteChordReleasesWhatItHoldsWhenVIsRefused) {
    within_deadline(20, [] {
        Desk d;
        auto window = d.app("notepad.exe");
        // One stroke is accepted, so Ctrl goes down and V is refused.
        d.input.set_send_limit(1);
        auto answer = d.delivery->deliver_text(d.target(window), "a text that is too long to be typed");
        d.priv->wait_restores();
        EXPECT_EQ(answer, std::unexpected(NoticeKind::TypingFailed));
        auto batches = d.input.sent_batches();
        ASSERT_FALSE(batches.empty());
        // 0x56 is V and 0x11 is Ctrl: both go up, V first.
        const std::vector<Key> release{{0x56, 0, kUp}, {0x11, 0, kUp}};
        EXPECT_EQ(keys_of(batches.back()), release) << "the chord left keys down";
    });
}

TEST(FindTargetWindow, SkipsWhatCannotTakeWordsAndStopsAtTheFirstThatCan) {
    Desk d;
    d.desk.add_process(kOwnProcess, "vorlo.exe");
    auto good = d.desk.add_window(SimDesktopWindow{10, "Notepad", "notes.txt"});
    auto second_good = d.desk.add_window(SimDesktopWindow{11, "Notepad", "later.txt"});
    d.desk.add_window(SimDesktopWindow{12, "Shell_TrayWnd", "tray"});
    d.desk.add_window(SimDesktopWindow{13, "Progman", "Program Manager"});
    d.desk.add_window(SimDesktopWindow{14, "AppWindow", ""});
    d.desk.add_window(SimDesktopWindow{15, "AppWindow", "tool", true, false, 0, platform::kExStyleToolWindow});
    d.desk.add_window(SimDesktopWindow{16, "AppWindow", "minimised", true, true});
    d.desk.add_window(SimDesktopWindow{17, "AppWindow", "hidden", false});
    d.desk.add_window(SimDesktopWindow{kOwnProcess, "VexoPill", "Vorlo"});
    d.desk.add_window(SimDesktopWindow{18, "Windows.UI.Core.CoreWindow", "Start"});
    (void)second_good;
    // The windows of processes 12 to 18, and this program's own window, are each of a kind the
    // search skips: the tray and Program Manager classes, an empty title, a tool window, a
    // minimised or hidden window, this process's own window and the Start window.
    FindTargetRecord record{.own_process = kOwnProcess};
    // The callback's result tells enum_windows whether to go on, so the search stops at the first
    // suitable window.
    d.desk.enum_windows([&](WindowHandle w) { return find_target_window(d.desk, w, record); });
    EXPECT_TRUE(record.found);
    EXPECT_EQ(record.window, second_good);  // the topmost suitable one
    EXPECT_EQ(record.process, 11u);
    (void)good;

    FindTargetRecord none{.own_process = kOwnProcess};
    Desk empty;
    // A desk holding only a WorkerW window leaves the record unfound.
    empty.desk.add_window(SimDesktopWindow{12, "WorkerW", "w"});
    empty.desk.enum_windows([&](WindowHandle w) { return find_target_window(empty.desk, w, none); });
    EXPECT_FALSE(none.found);
}

TEST(ForegroundTarget, WindowAndProcessOrNone) {
    Desk d;
    // With no window added there is no foreground target.
    EXPECT_EQ(d.delivery->foreground_target(), std::nullopt);
    auto window = d.app("notepad.exe");
    auto target = d.delivery->foreground_target();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->window, window);
    EXPECT_EQ(target->process, d.desk.window_owner(window).process);
}

TEST(ProcessImagePath, NoneWhenUnreadableOrTooLong) {
    Desk d;
    d.desk.add_process(1, "C:\\a\\b.exe");
    d.desk.add_process(2, std::nullopt);
    // A path of more than 600 characters is too long to be read.
    d.desk.add_process(3, "C:\\" + std::string(600, 'x') + ".exe");
    EXPECT_EQ(d.delivery->process_image_path(1), "C:\\a\\b.exe");
    EXPECT_EQ(d.delivery->process_image_path(2), std::nullopt);
    EXPECT_EQ(d.delivery->process_image_path(3), std::nullopt);
    // An unknown process id also gives nullopt.
    EXPECT_EQ(d.delivery->process_image_path(99), std::nullopt);
}

}  // namespace
}  // namespace vexo::testing
