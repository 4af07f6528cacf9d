#pragma once
// The stand-in's clipboard, in the program's own terms: the program saves it, offers its words and
// hears when (and by which application) they are read, places words outright and gives the person's
// clipboard back; the simulated desktop's applications hold it to read it when they paste; a test
// plays the other programs, one that copies and one that keeps the clipboard busy.
//
// The program's calls and the applications' holds take the clipboard one at a time: a call waits a
// little for an application that is reading, then finds the clipboard busy. Offered words are
// answered read by read (the watcher hears each one) until another copy replaces them or they are
// handed over for good (end_offers); so are words placed outright with a watcher. Its formats are numbered as it names them, from 0xC000 as
// desktops number the formats they register: the text and the HTML fragment, both UTF-8. Whatever
// the program puts on it is marked private, and each change is kept for the tests to look back on.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/sim/sim_desktop.hpp"

namespace vexo::platform::sim {

inline constexpr std::uint32_t kSimTextFormat = 0xC000;
inline constexpr std::uint32_t kSimHtmlFormat = 0xC001;

class SimClipboard final : public Clipboard, public AppClipboard {
public:
    SimClipboard() = default;
    SimClipboard(const SimClipboard&) = delete;
    SimClipboard& operator=(const SimClipboard&) = delete;

    // The parts that hold these words on this clipboard.
    static ClipContent parts_of(const ClipWords& words);

    // --- the program's clipboard ---
    ClipContent save() override;
    bool offer(const ClipWords& words, OfferWatcher& watcher) override;
    Result<Placed> place(const ClipWords& words, OfferWatcher* watcher) override;
    GiveBack give_back(const std::function<std::optional<ClipContent>()>& content) override;
    void end_offers(OfferWatcher& watcher) override;

    // --- the applications' reads ---
    // Taking the clipboard asks what it holds: the watcher of offered words hears it.
    bool hold(std::uintptr_t reader) override;
    std::optional<std::string> read_text(std::uintptr_t reader) override;
    std::optional<std::string> read_html(std::uintptr_t reader) override;
    void let_go(std::uintptr_t reader) override;

    // --- Scripting for tests ---

    // One state of the clipboard: its parts (offered words as the parts they are read as), whether
    // they are words the program only offers so far, and whether the program put them there.
    struct State {
        ClipContent parts;
        bool offered = false;
        bool marked_private = false;
        friend bool operator==(const State&, const State&) = default;
    };

    // Another program holds the clipboard: after `after` more takes get through, the next `count`
    // (the program's calls and the applications' holds alike) find it busy.
    void busy_for_attempts(int count, int after = 0);
    // Another program holds the clipboard until let go.
    void set_busy(bool busy);
    // Another program copies `parts`; false when an application held the clipboard all the while.
    bool copy_as_program(ClipContent parts);
    // Another program copies `parts` again as soon as the program offers or places words (as some
    // clipboard keepers take the clipboard back at once); none: no such program any more.
    void keep_taking_back(std::optional<ClipContent> parts);
    State now();
    // Every state the clipboard was put in, oldest first.
    std::vector<State> states();

private:
    bool take_for_program();
    void release();
    bool gate_locked();
    OfferWatcher* enter_watcher_locked();
    void leave_watcher();
    void tell_taken(OfferWatcher* watcher);
    std::optional<std::string> read(std::uintptr_t reader, std::uint32_t format);
    // The keeper (keep_taking_back) takes the clipboard back, when there is one.
    void taken_back_by_keeper();
    // Puts `parts` on the clipboard, and keeps the state.
    void put_locked(ClipContent parts, bool offered, bool marked);
    void record_locked();

    std::mutex mutex_;
    std::condition_variable released_;    // the clipboard was let go of
    std::condition_variable calls_done_;  // a call to a watcher returned
    std::uintptr_t holder_ = 0;           // who has taken the clipboard; 0 when nobody
    ClipContent parts_;
    bool offered_ = false;
    bool watched_ = false;  // the watcher hears of reads of what is there (offered, or placed watched)
    bool marked_ = false;
    OfferWatcher* watcher_ = nullptr;  // who hears of the offer, until end_offers or another's offer
    int calling_ = 0;                  // calls to a watcher under way
    int busy_attempts_ = 0;
    int busy_after_ = 0;
    bool busy_ = false;
    std::optional<ClipContent> keeper_;
    std::vector<State> states_;
};

}  // namespace vexo::platform::sim
