// The clipboard of the X11 desktop as the private paste uses it: the person's clipboard saved
// target by target, the words promised and pasted into an application, the person's clipboard
// given back byte for byte, an owner that never answers, and another program that copies at the
// very moment the clipboard is taken.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "desktop_support/desktop_fixture.hpp"
#include "dictation/private_clip.hpp"
#include "platform/linux/selection_clipboard.hpp"
#include "support/heard_offer.hpp"
#include "support/log_capture.hpp"

namespace vexo::desktoptest {
namespace {

using platform::linux_desktop::SelectionClipboard;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Another program that copies at the very moment this process takes the clipboard: after GTK's
// request for the selection has reached the X server and before GTK asks who owns it, as a
// clipboard keeper that takes the clipboard back runs between the two on a busy machine. GTK's two
// calls into Xlib pass through here on their way (see the functions after this namespace).
class CopyAtTheTaking {
public:
    static CopyAtTheTaking& get() {
        static CopyAtTheTaking taking;
        return taking;
    }
    // The next time GTK takes the clipboard, a program serving `targets` copies right then.
    void arm(std::map<std::string, Bytes> targets) {
        std::lock_guard guard(lock_);
        display_ = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        taken_ = false;
        targets_ = std::move(targets);
        copier_.reset();
    }
    // The program that copied; none when GTK has not taken the clipboard since it was armed.
    std::unique_ptr<ForeignOwner> copier() {
        std::lock_guard guard(lock_);
        display_ = nullptr;
        return std::move(copier_);
    }

    void selection_set(Display* display, Atom selection, Window owner) {
        std::lock_guard guard(lock_);
        if (display == display_ && owner != None && selection == clipboard_atom()) taken_ = true;
    }
    void owner_asked(Display* display, Atom selection) {
        std::map<std::string, Bytes> targets;
        {
            std::lock_guard guard(lock_);
            if (display != display_ || !taken_ || selection != clipboard_atom()) return;
            display_ = nullptr;
            targets = std::move(targets_);
        }
        // GTK's request for the selection is done with first; the other program's comes after it.
        XSync(display, False);
        auto copier = ForeignOwner::take(std::move(targets));
        std::lock_guard guard(lock_);
        copier_ = std::move(copier);
    }

private:
    // On GTK's thread, the only one that uses GDK's display.
    static Atom clipboard_atom() { return gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), "CLIPBOARD"); }

    std::mutex lock_;
    Display* display_ = nullptr;  // GDK's, while armed
    bool taken_ = false;
    std::map<std::string, Bytes> targets_;
    std::unique_ptr<ForeignOwner> copier_;
};

class DesktopClipboard : public ::testing::Test {
protected:
    void SetUp() override { ensure_gtk_loop(); }
    // The clipboard outlives every restore thread's share.
    ~DesktopClipboard() override { paste->wait_restores(); }

    // Pastes `words` over `owner` with nothing of its clipboard saved: the owner loses the
    // clipboard, the words are what a reader gets, and the restore runs to its end.
    void paste_over(ForeignOwner& owner, const std::string& words) {
        ASSERT_TRUE(paste->promise_words(words, std::nullopt, {}));
        EXPECT_TRUE(owner.wait_lost());
        EXPECT_EQ(read_clipboard("UTF8_STRING"), bytes_of(words));
        paste->mark_paste_key();
        ASSERT_TRUE(paste->start_restore());
        paste->wait_restores();
    }

    SelectionClipboard clipboard;
    std::shared_ptr<PrivateClipboard> paste = PrivateClipboard::create(clipboard);
};

// The name a saved format stands for.
std::map<std::string, Bytes> by_target(SelectionClipboard& clipboard, const SavedClipboard& saved) {
    std::map<std::string, Bytes> out;
    for (const auto& format : saved) out[clipboard.format_name(format.format)] = format.bytes;
    return out;
}

TEST_F(DesktopClipboard, ThePersonsClipboardIsSavedPastedOverAndGivenBackByteForByte) {
    testsupport::LogCapture log;
    auto app = EntryApp::start(false, "Paste here");
    ASSERT_TRUE(app);
    const std::map<std::string, Bytes> person{
        {"UTF8_STRING", bytes_of("the person's own words, d\xc3\xa9j\xc3\xa0 vu")},
        {"text/html", bytes_of("<p>the person's <b>own</b> words</p>")},
        {"image/png", sample_png(320, 240)},
        {"x-person/own", Bytes{0, 1, 2, 0xff, 0}},
    };
    auto owner = ForeignOwner::take(person);
    ASSERT_TRUE(owner);

    // Saved: every target with its bytes.
    SavedClipboard saved = paste->save_clipboard();
    EXPECT_EQ(by_target(clipboard, saved), person);

    // Promised: another program sees our words and the privacy hint, not the person's clipboard.
    const std::string words = "first line\nsecond line";
    ASSERT_TRUE(paste->promise_words(words, std::string_view("<p>first line<br>second line</p>"), saved));
    EXPECT_TRUE(owner->wait_lost());
    EXPECT_EQ(read_clipboard("UTF8_STRING"), bytes_of(words));
    EXPECT_EQ(read_clipboard("text/html"), bytes_of("<p>first line<br>second line</p>"));
    EXPECT_EQ(read_clipboard("x-kde-passwordManagerHint"), bytes_of("secret"));
    EXPECT_EQ(read_clipboard("image/png"), std::nullopt);

    // Pasted into the application with its chord, read by it, and then given back.
    ASSERT_TRUE(app->focus("notes"));
    paste->mark_paste_key();
    gtktest::XSession::get().chord({XK_Control_L, XK_v});
    ASSERT_TRUE(app->wait_changed("notes", words.size()));
    EXPECT_EQ(app->text("notes"), words);
    screenshot("clipboard-pasted");
    ASSERT_TRUE(paste->start_restore());
    paste->wait_restores();
    EXPECT_TRUE(log.mentions("ms after the paste key; clipboard given back"));
    for (const auto& [target, bytes] : person) EXPECT_EQ(read_clipboard(target), bytes) << target;
    const auto targets = clipboard_targets();
    for (const auto& [target, bytes] : person)
        EXPECT_NE(std::find(targets.begin(), targets.end(), target), targets.end()) << target;
}

// Each part of the person's clipboard comes back with the type and format it came with: items of
// 16 and 32 bits as such, atoms as the X server's, and a target served under another type.
TEST_F(DesktopClipboard, EachPartComesBackWithItsOwnTypeAndFormat) {
    const struct Case {
        const char* name;
        std::string target;
        TypedPart part;
    } cases[] = {
        {"32-bit integers", "x-person/numbers", {"INTEGER", 32, long_items({7, -1, 0x7fffffff, 65536})}},
        {"16-bit items", "x-person/pairs", {"x-person/pairs", 16, short_items({1, -2, 300, 0x7fff})}},
        {"atoms", "x-person/atoms", {"ATOM", 32, long_items({atom_number("UTF8_STRING"), atom_number("x-person/numbers")})}},
        {"text served as UTF-8", "TEXT", {"UTF8_STRING", 8, bytes_of("typed as UTF8_STRING")}},
        {"bytes under their own name", "x-person/own", {"x-person/own", 8, Bytes{0, 1, 2, 0xff}}},
    };
    std::map<std::string, TypedPart> person;
    for (const auto& c : cases) person[c.target] = c.part;
    auto owner = ForeignOwner::take_typed(person);
    ASSERT_TRUE(owner);
    for (const auto& c : cases) EXPECT_EQ(read_typed(c.target), c.part) << c.name << ": as the owner serves it";

    const SavedClipboard saved = paste->save_clipboard();
    ASSERT_TRUE(paste->promise_words("the words", std::nullopt, saved));
    EXPECT_TRUE(owner->wait_lost());
    paste->mark_paste_key();
    EXPECT_EQ(read_clipboard("UTF8_STRING"), bytes_of("the words"));
    ASSERT_TRUE(paste->start_restore());
    paste->wait_restores();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_typed(c.target), c.part);
    }
}

TEST_F(DesktopClipboard, CopiedWordsAreTextForEveryProgramAndMarkedPrivate) {
    ASSERT_TRUE(paste->copy_words("copied \xe2\x86\x92 kept"));
    EXPECT_EQ(read_clipboard("UTF8_STRING"), bytes_of("copied \xe2\x86\x92 kept"));
    EXPECT_EQ(read_clipboard("text/plain;charset=utf-8"), bytes_of("copied \xe2\x86\x92 kept"));
    EXPECT_EQ(read_clipboard("x-kde-passwordManagerHint"), bytes_of("secret"));
    // The Windows names of the privacy marks are the program's own affair.
    const auto targets = clipboard_targets();
    EXPECT_EQ(std::find(targets.begin(), targets.end(), "CanIncludeInClipboardHistory"), targets.end());
    EXPECT_EQ(std::find(targets.begin(), targets.end(), "HTML Format"), targets.end());
}

// The person copies something new after the paste and before the words were given back; their
// copy stays. Also when the program's GTK loop is busy then and reads of the copy only after the
// give-back, as on a loaded machine: here the give-back runs on the loop's own thread, held there
// since before the copy.
TEST_F(DesktopClipboard, AnotherCopyDuringThePasteIsLeftInPlace) {
    for (const bool loop_busy : {false, true}) {
        SCOPED_TRACE(loop_busy ? "the loop busy at the copy" : "the loop free");
        testsupport::LogCapture log;
        auto before = ForeignOwner::take({{"UTF8_STRING", bytes_of("before")}});
        ASSERT_TRUE(before);
        auto saved = paste->save_clipboard();
        ASSERT_TRUE(paste->promise_words("the words", std::nullopt, saved));
        EXPECT_TRUE(before->wait_lost());
        paste->mark_paste_key();
        std::promise<void> held, copied, given_back;
        if (loop_busy) {
            struct Hold {
                std::shared_ptr<PrivateClipboard> paste;
                std::promise<void>* held;
                std::future<void> copied;
                std::promise<void>* given_back;
            };
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    auto* hold = static_cast<Hold*>(data);
                    hold->held->set_value();
                    hold->copied.wait();
                    hold->paste->restore_clipboard();
                    hold->given_back->set_value();
                    return G_SOURCE_REMOVE;
                },
                new Hold{paste, &held, copied.get_future(), &given_back},
                [](gpointer data) { delete static_cast<Hold*>(data); });
            held.get_future().wait();
        }
        auto after = ForeignOwner::take({{"UTF8_STRING", bytes_of("copied meanwhile")}});
        ASSERT_TRUE(after);
        if (loop_busy) {
            copied.set_value();
            given_back.get_future().wait();
        } else {
            ASSERT_TRUE(paste->start_restore());
            paste->wait_restores();
        }
        EXPECT_TRUE(log.mentions("the person copied something meanwhile")) << ::testing::PrintToString(log.lines());
        EXPECT_TRUE(after->owns());
        EXPECT_EQ(read_clipboard("UTF8_STRING"), bytes_of("copied meanwhile"));
    }
}

TEST_F(DesktopClipboard, AnOwnerThatNeverAnswersIsGivenUpWithAClearOutcome) {
    testsupport::LogCapture log;
    auto silent = ForeignOwner::take({{"UTF8_STRING", bytes_of("unreachable")}}, OwnerAnswers::Nothing);
    ASSERT_TRUE(silent);
    const auto saved = paste->save_clipboard();
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(log.mentions("[clipboard] the clipboard's owner did not list its content within 1000 ms"));
    // The paste goes on: the words reach whoever reads them.
    ASSERT_TRUE(paste->promise_words("still pasted", std::nullopt, saved));
    EXPECT_TRUE(silent->wait_lost());
    EXPECT_EQ(read_clipboard("UTF8_STRING"), bytes_of("still pasted"));
}

// An owner whose answer to TARGETS is no list of atoms has nothing saved, is never read as atoms
// (its text taken for atom numbers would be "atoms that do not exist"), keeps the save waiting no
// longer than the patience, and the paste goes on over it.
TEST_F(DesktopClipboard, AnOwnerWhoseAnswerIsNoListOfAtomsIsNotSavedAndThePasteGoesOn) {
    const struct Case {
        const char* name;
        OwnerAnswers answers;
        bool given_up;  // said not to have listed in time
    } cases[] = {
        {"refuses the list", OwnerAnswers::RefusesTheList, false},
        {"lists its targets as text", OwnerAnswers::ListAsText, false},
        {"begins an answer in parts and never goes on", OwnerAnswers::ListInParts, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        auto owner = ForeignOwner::take({{"UTF8_STRING", bytes_of("the person's words")}}, c.answers);
        ASSERT_TRUE(owner);
        EXPECT_TRUE(paste->save_clipboard().empty());
        EXPECT_FALSE(log.mentions("listed atoms that do not exist")) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(log.mentions("[clipboard] the clipboard's owner did not list its content within 1000 ms"),
                  c.given_up)
            << ::testing::PrintToString(log.lines());
        ASSERT_NO_FATAL_FAILURE(paste_over(*owner, "pasted over it"));
    }
}

TEST_F(DesktopClipboard, AnOwnerThatListsButHandsOverNothingIsAskedOnce) {
    testsupport::LogCapture log;
    auto owner = ForeignOwner::take({{"UTF8_STRING", bytes_of("a")}, {"text/html", bytes_of("b")}},
                                    OwnerAnswers::OnlyTheList);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(paste->save_clipboard().empty());
    // Once it kept one request unanswered, the others are not waited for.
    std::size_t given_up = 0;
    for (const auto& line : log.lines()) given_up += line.find("within 1000 ms: that part of its clipboard is not saved") != std::string::npos;
    EXPECT_EQ(given_up, 1u);
}

TEST_F(DesktopClipboard, TargetsWithWindowsFormatNamesComeBackUnderTheirOwnNames) {
    testsupport::LogCapture log;
    auto app = EntryApp::start(false, "Paste here");
    ASSERT_TRUE(app);
    // A program (one under Wine, say) whose clipboard carries Windows format names as targets.
    const std::map<std::string, Bytes> person{
        {"UTF8_STRING", bytes_of("the person's words")},
        {"HTML Format", bytes_of("Version:0.9\r\nStartHTML:0000000105\r\n<b>theirs</b>")},
        {"ExcludeClipboardContentFromMonitorProcessing", Bytes{1, 0, 0, 0}},
        {"CanIncludeInClipboardHistory", Bytes{7, 0, 0, 0}},
        {"CanUploadToCloudClipboard", Bytes{0, 0, 0, 9}},
    };
    auto owner = ForeignOwner::take(person);
    ASSERT_TRUE(owner);
    const SavedClipboard saved = paste->save_clipboard();
    ASSERT_EQ(saved.size(), person.size());
    ASSERT_TRUE(paste->promise_words("dictated words", std::nullopt, saved));
    EXPECT_TRUE(owner->wait_lost());
    // The program's own words carry the hint.
    EXPECT_EQ(read_clipboard("x-kde-passwordManagerHint"), bytes_of("secret"));
    ASSERT_TRUE(app->focus("notes"));
    paste->mark_paste_key();
    gtktest::XSession::get().chord({XK_Control_L, XK_v});
    ASSERT_TRUE(app->wait_changed("notes", 14));
    ASSERT_TRUE(paste->start_restore());
    paste->wait_restores();
    ASSERT_TRUE(log.mentions("ms after the paste key; clipboard given back"));
    for (const auto& [target, bytes] : person) EXPECT_EQ(read_clipboard(target), bytes) << target;
    // Given back as the person had it: nothing renamed, nothing added.
    const auto targets = clipboard_targets();
    for (const char* added : {"text/html", "x-kde-passwordManagerHint"})
        EXPECT_EQ(std::find(targets.begin(), targets.end(), added), targets.end()) << added;
}

TEST_F(DesktopClipboard, AnOwnerListingInvalidAtomsIsNotSavedAndLeavesLaterPastesSound) {
    testsupport::LogCapture log;
    {
        auto nonsense = ForeignOwner::take({{"UTF8_STRING", bytes_of("from a broken owner")}}, OwnerAnswers::InvalidAtoms);
        ASSERT_TRUE(nonsense);
        // Nothing of its clipboard is kept: its list was nonsense.
        EXPECT_TRUE(paste->save_clipboard().empty());
        EXPECT_TRUE(log.mentions("[clipboard] the clipboard's owner listed atoms that do not exist"));
        ASSERT_NO_FATAL_FAILURE(paste_over(*nonsense, "over the broken owner"));
    }
    // The next person's clipboard is read and given back as ever.
    auto sound = ForeignOwner::take({{"UTF8_STRING", bytes_of("a sound owner")}});
    ASSERT_TRUE(sound);
    const auto saved = paste->save_clipboard();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].bytes, bytes_of("a sound owner"));
    ASSERT_TRUE(paste->promise_words("after it", std::nullopt, saved));
    EXPECT_TRUE(sound->wait_lost());
    EXPECT_EQ(read_clipboard("UTF8_STRING"), bytes_of("after it"));
    ASSERT_TRUE(paste->copy_words("copied after it"));
    EXPECT_EQ(read_clipboard("UTF8_STRING"), bytes_of("copied after it"));
}

// An offer served from this process: a read of the words names its reader, the reader's other
// requests (the list of targets, the hint) are told apart from reads; once the offers end the
// words stay for a late reader without the watcher hearing of it; another program's copy ends a
// later offer.
TEST_F(DesktopClipboard, AnOfferTellsItsReadsAndStaysForALateReaderOnceTheOffersEnd) {
    testsupport::HeardOffer heard;
    ASSERT_TRUE(clipboard.offer({"offered words", std::string("<i>offered</i>")}, heard));
    EXPECT_EQ(read_clipboard("UTF8_STRING"), bytes_of("offered words"));
    EXPECT_EQ(read_clipboard("text/html"), bytes_of("<i>offered</i>"));
    const auto readers = heard.readers();
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_NE(readers[0], 0u);
    EXPECT_NE(readers[1], 0u);
    EXPECT_TRUE(heard.asked().empty()) << "a read of the words is not a further request";
    EXPECT_EQ(read_clipboard("x-kde-passwordManagerHint"), bytes_of("secret"));
    EXPECT_FALSE(clipboard_targets().empty());
    const auto asked = heard.asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[0], 0u);
    EXPECT_EQ(heard.readers().size(), 2u);

    clipboard.end_offers(heard);
    EXPECT_EQ(read_clipboard("UTF8_STRING"), bytes_of("offered words"));
    EXPECT_EQ(read_clipboard("text/plain"), bytes_of("offered words"));
    EXPECT_EQ(heard.readers().size(), 2u);
    EXPECT_EQ(heard.asked().size(), 2u);
    EXPECT_FALSE(heard.taken());

    testsupport::HeardOffer later;
    ASSERT_TRUE(clipboard.offer({"later words", std::nullopt}, later));
    auto copier = ForeignOwner::take({{"UTF8_STRING", bytes_of("copied over the offer")}});
    ASSERT_TRUE(copier);
    EXPECT_TRUE(later.wait_taken());
    EXPECT_FALSE(heard.taken());
    EXPECT_EQ(read_clipboard("UTF8_STRING"), bytes_of("copied over the offer"));
    EXPECT_TRUE(later.readers().empty());
    clipboard.end_offers(later);
}

// Another program copies at the moment the program takes the clipboard (its words offered, placed,
// or the person's clipboard given back), so the X server never names the program as the owner. It
// is that program's copy, said as such: an offer hears that its words were taken (the paste is not
// taken for one left unread), placing fails, a give-back leaves that copy in place.
TEST_F(DesktopClipboard, AClipboardCopiedAtTheMomentItIsTakenStaysTheOtherProgramsAndIsSaidSo) {
    const Bytes copied = bytes_of("copied at that moment");
    const auto copy_at_the_taking = [&] { CopyAtTheTaking::get().arm({{"UTF8_STRING", copied}}); };
    const auto given_back = [&](const testsupport::LogCapture& log) {
        ASSERT_TRUE(paste->start_restore());
        paste->wait_restores();
        EXPECT_TRUE(log.mentions("clipboard: the person copied something meanwhile"))
            << ::testing::PrintToString(log.lines());
    };
    const struct Case {
        const char* name;
        // What the program does with the clipboard, and what it says of it.
        std::function<void(const SavedClipboard&, const testsupport::LogCapture&)> take;
    } cases[] = {
        {"the words offered",
         [&](const SavedClipboard& saved, const testsupport::LogCapture& log) {
             copy_at_the_taking();
             ASSERT_TRUE(paste->promise_words("the words", std::nullopt, saved));
             paste->mark_paste_key(PrivateClipboard::UnreadPaste::CallerDecides);
             EXPECT_EQ(paste->wait_paste_read(kPasteReadLimit, PrivateClipboard::WhenUnread::LeaveTheWords),
                       PrivateClipboard::PasteRead::TakenOver);
             given_back(log);
         }},
        {"the words placed",
         [&](const SavedClipboard& saved, const testsupport::LogCapture&) {
             copy_at_the_taking();
             const auto placed = paste->place_words_outright("the words", std::nullopt, saved);
             ASSERT_TRUE(placed) << placed.error();
             EXPECT_EQ(*placed, PrivateClipboard::Placed::TakenBack);
         }},
        {"the person's clipboard given back",
         [&](const SavedClipboard& saved, const testsupport::LogCapture& log) {
             ASSERT_TRUE(paste->promise_words("the words", std::nullopt, saved));
             paste->mark_paste_key();
             copy_at_the_taking();
             given_back(log);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        auto person = ForeignOwner::take({{"UTF8_STRING", bytes_of("the person's words")}});
        ASSERT_TRUE(person);
        const SavedClipboard saved = paste->save_clipboard();
        ASSERT_EQ(saved.size(), 1u);
        ASSERT_NO_FATAL_FAILURE(c.take(saved, log));
        const auto copier = CopyAtTheTaking::get().copier();
        ASSERT_TRUE(copier) << "the clipboard was not taken";
        EXPECT_TRUE(copier->owns());
        EXPECT_EQ(read_clipboard("UTF8_STRING"), copied);
    }
}

}  // namespace
}  // namespace vexo::desktoptest

// GTK takes the clipboard with these two calls, one after the other.
extern "C" int XSetSelectionOwner(Display* display, Atom selection, Window owner, Time time) {
    static const auto real = reinterpret_cast<int (*)(Display*, Atom, Window, Time)>(dlsym(RTLD_NEXT, "XSetSelectionOwner"));
    const int done = real(display, selection, owner, time);
    vexo::desktoptest::CopyAtTheTaking::get().selection_set(display, selection, owner);
    return done;
}

extern "C" Window XGetSelectionOwner(Display* display, Atom selection) {
    static const auto real = reinterpret_cast<Window (*)(Display*, Atom)>(dlsym(RTLD_NEXT, "XGetSelectionOwner"));
    vexo::desktoptest::CopyAtTheTaking::get().owner_asked(display, selection);
    return real(display, selection);
}
