/*
 * Tests the simulated clipboard's offers. Words offered together with a watcher are handed to an
 * application that holds the clipboard and reads them. The watcher hears each read, and hears when
 * something else takes the clipboard. State is compared through now(), which holds the content
 * parts and two flags, the first of them offered. The program's own save reads as reader 0. The
 * clipboard can be made busy for a number of attempts, or outright, and then every take is
 * refused.
 */
#include "platform/sim/sim_clipboard.hpp"

#include <gtest/gtest.h>

#include "support/heard_offer.hpp"

namespace vexo::platform::sim {
namespace {

using testsupport::HeardOffer;

// A person's clipboard content in two formats, each holding raw bytes.
const ClipContent kPersons{{kSimTextFormat, {'m', 'i', 'n', 'e'}}, {0xC123, {1, 2, 3}}};
// Offered words with both plain text and HTML.
const ClipWords kWords{"offered words", std::string("<b>offered</b>")};

TEST(SimClipboard, OfferedWordsAreAnsweredReadByReadUntilAnotherCopyTakesThem) {
    SimClipboard clip;
    ASSERT_TRUE(clip.copy_as_program(kPersons));
    EXPECT_EQ(clip.save(), kPersons);

    HeardOffer heard;
    ASSERT_TRUE(clip.offer(kWords, heard));
    // After the offer, the content is the offer's parts and both flags are set.
    EXPECT_EQ(clip.now(), (SimClipboard::State{SimClipboard::parts_of(kWords), true, true}));
    ASSERT_TRUE(clip.hold(7));
    EXPECT_FALSE(clip.hold(8)) << "one application holds the clipboard at a time";
    EXPECT_EQ(clip.read_text(7), "offered words");
    EXPECT_EQ(clip.read_html(7), "<b>offered</b>");
    EXPECT_EQ(clip.read_text(8), std::nullopt) << "only the holder reads";
    clip.let_go(7);
    // asked holds 7 once, recorded when holder 7 took the clipboard.
    EXPECT_EQ(heard.asked(), std::vector<std::uintptr_t>{7}) << "taking the clipboard asks what it holds";
    EXPECT_EQ(clip.save(), SimClipboard::parts_of(kWords));
    // Each read appends its reader: 7 for the text, 7 again for the HTML, then the save.
    EXPECT_EQ(heard.readers(), (std::vector<std::uintptr_t>{7, 7, 0})) << "the program's own save reads as nobody";

    const ClipContent fresh{{kSimTextFormat, {'n', 'e', 'w'}}};
    ASSERT_TRUE(clip.copy_as_program(fresh));
    // The other program's copy ends the offer, and the watcher is told it was taken.
    EXPECT_TRUE(heard.taken());
    ASSERT_TRUE(clip.hold(8));
    EXPECT_EQ(clip.read_text(8), "new");
    clip.let_go(8);
    // The list still has three readers: the read by 8 is not added.
    EXPECT_EQ(heard.readers().size(), 3u) << "another program's copy is read without the watcher";
    // After another program's copy, both flags are false.
    EXPECT_EQ(clip.now(), (SimClipboard::State{fresh, false, false}));
}

TEST(SimClipboard, ARefusedReadGetsNothing) {
    SimClipboard clip;
    // A watcher built with false declines every read, so the holder gets no text and the save
    // finds nothing.
    HeardOffer refusing(false);
    ASSERT_TRUE(clip.offer({"gone words", std::nullopt}, refusing));
    ASSERT_TRUE(clip.hold(5));
    EXPECT_EQ(clip.read_text(5), std::nullopt);
    EXPECT_EQ(clip.read_html(5), std::nullopt) << "no HTML was offered";
    clip.let_go(5);
    EXPECT_TRUE(clip.save().empty());
}

// What becomes of an offer when something else is put on the clipboard, and who hears of it.
TEST(SimClipboard, WhatReplacesAnOfferAndWhetherItsWatcherHears) {
    // replace is what goes onto the clipboard after the offer; taken is whether the first watcher
    // hears of it; after is the expected state.
    struct Case {
        const char* name;
        std::function<void(SimClipboard&, HeardOffer&)> replace;
        bool taken;
        SimClipboard::State after;
    };
    const ClipWords placed{"placed words", std::nullopt};
    HeardOffer other;
    // Another program's copy, words placed outright and another watcher's offer all tell the
    // watcher. The same watcher's next offer and any give-back do not, and a give-back with
    // nothing to restore leaves the offer as it was.
    const Case cases[] = {
        {"another program copies", [](SimClipboard& c, HeardOffer&) { EXPECT_TRUE(c.copy_as_program(kPersons)); }, true,
         {kPersons, false, false}},
        {"words placed outright", [&](SimClipboard& c, HeardOffer&) { EXPECT_TRUE(c.place(placed, nullptr).has_value()); }, true,
         {SimClipboard::parts_of(placed), false, true}},
        {"another watcher's offer", [&](SimClipboard& c, HeardOffer&) { EXPECT_TRUE(c.offer(placed, other)); }, true,
         {SimClipboard::parts_of(placed), true, true}},
        {"the same watcher's next offer", [&](SimClipboard& c, HeardOffer& h) { EXPECT_TRUE(c.offer(placed, h)); }, false,
         {SimClipboard::parts_of(placed), true, true}},
        {"the person's clipboard given back",
         [](SimClipboard& c, HeardOffer&) { EXPECT_EQ(c.give_back([] { return kPersons; }), GiveBack::Done); }, false,
         {kPersons, false, true}},
        {"nothing given back", [](SimClipboard& c, HeardOffer&) { EXPECT_EQ(c.give_back([] { return std::nullopt; }), GiveBack::Done); },
         false, {SimClipboard::parts_of(kWords), true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimClipboard clip;
        HeardOffer heard;
        ASSERT_TRUE(clip.offer(kWords, heard));
        c.replace(clip, heard);
        EXPECT_EQ(heard.taken(), c.taken);
        EXPECT_EQ(clip.now(), c.after);
    }
}

// end_offers ends only the offers of the watcher it is given. An ended offer can still be read,
// but its watcher hears no more reads, requests or takes.
TEST(SimClipboard, EndedOffersStayForALateReaderWhomTheWatcherDoesNotHear) {
    SimClipboard clip;
    HeardOffer heard, other;
    ASSERT_TRUE(clip.offer(kWords, heard));
    clip.end_offers(other);
    EXPECT_TRUE(clip.now().offered) << "another watcher's end leaves this offer";
    clip.end_offers(heard);
    EXPECT_EQ(clip.now(), (SimClipboard::State{SimClipboard::parts_of(kWords), false, true}));
    ASSERT_TRUE(clip.hold(9));
    EXPECT_EQ(clip.read_text(9), "offered words");
    clip.let_go(9);
    ASSERT_TRUE(clip.copy_as_program(kPersons));
    // The late read by 9 and the later copy reach the ended watcher not at all.
    EXPECT_TRUE(heard.readers().empty());
    EXPECT_TRUE(heard.asked().empty());
    EXPECT_FALSE(heard.taken());
}

// Another program holding the clipboard, or an application reading it, turns every take away.
TEST(SimClipboard, AHeldClipboardRefusesEveryTakeForItsAttempts) {
    SimClipboard clip;
    ASSERT_TRUE(clip.copy_as_program(kPersons));
    HeardOffer heard;
    bool asked = false;
    const auto content = [&] {
        asked = true;
        return std::optional<ClipContent>(kPersons);
    };
    // With these arguments, the first take passes and the next five are refused: save, offer,
    // place, give_back and hold. After that, takes pass again.
    clip.busy_for_attempts(5, 1);
    EXPECT_EQ(clip.save(), kPersons) << "the first take gets through";
    EXPECT_TRUE(clip.save().empty());
    EXPECT_FALSE(clip.offer(kWords, heard));
    EXPECT_FALSE(clip.place(kWords, &heard).has_value());
    EXPECT_EQ(clip.give_back(content), GiveBack::Busy);
    EXPECT_FALSE(clip.hold(3));
    EXPECT_FALSE(asked) << "a busy give-back asks for nothing";
    EXPECT_EQ(clip.save(), kPersons) << "the attempts are used up";

    // set_busy refuses takes until it is cleared.
    clip.set_busy(true);
    EXPECT_EQ(clip.give_back(content), GiveBack::Busy);
    clip.set_busy(false);

    // While an application holds the clipboard, both give_back and save are refused.
    ASSERT_TRUE(clip.hold(3));
    EXPECT_EQ(clip.give_back(content), GiveBack::Busy) << "an application is reading";
    EXPECT_TRUE(clip.save().empty());
    clip.let_go(3);
    // Once the clipboard is let go, give_back asks for the content and restores it, with offered
    // false and the other flag true.
    EXPECT_EQ(clip.give_back(content), GiveBack::Done);
    EXPECT_TRUE(asked);
    EXPECT_EQ(clip.now(), (SimClipboard::State{kPersons, false, true}));
}

}  // namespace
}  // namespace vexo::platform::sim
