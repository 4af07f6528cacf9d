#pragma once
// The clipboard of an X11 desktop: the CLIPBOARD selection, through GTK's clipboard on the thread
// that runs GTK's main loop.
//
// X keeps no clipboard of its own: whoever owns the selection answers every request for it. So
// what the program puts on the clipboard (its words, and the person's clipboard given back) is
// served by this process until another program takes the selection. Offered words are served from
// here too: each request for them asks the watcher first (the requestor window names the reader)
// and gets nothing when the watcher says they are no longer offered; every other request of a
// reader (an application pasting asks for the list of targets again and again) is told to the
// watcher, and so is another program taking the selection. Once the offers end the words stay
// served as they are, so a late reader still gets them. The watcher is called on GTK's thread,
// and hears that its offer is gone there or on the thread of the program's next call into this
// clipboard, whichever comes first; nothing of the clipboard's is held while it is called.
//
// Reading another program's clipboard asks that program for each target; one that does not answer
// within the patience below is given up and said so in the log, and what it did answer is kept;
// once it left one request unanswered it is asked nothing more in that save.
// Its list of targets is read as outside input (platform/selection_targets.hpp): an owner that
// lists atoms that do not exist is not saved. The list is read on an X connection of its own, off
// GTK's loop, whose names for atoms cost a round trip each (platform/linux/x11_selection_list.hpp).
//
// Targets: a saved part is numbered by its target with the type and format it came with (the same
// three keep their number in this process) and comes back under that name byte for byte with that
// type and format, whatever the name (a target called "HTML Format" or after a privacy mark
// included; INTEGER items of 32 bits, or TEXT served as UTF8_STRING). The program's words are served as UTF-8 text,
// their HTML fragment as text/html, and on its own words only the one hint clipboard managers
// honour on X11, x-kde-passwordManagerHint = "secret".
//
// Words placed outright are served from here too, and their reads told to the watcher placing
// names, as an offer's are. Those that GTK's loop does not come to in time (a loop kept busy) are
// not there when an application asks: placing fails then, and they go there, watched by nobody,
// once the loop comes to them.
//
// Taking the selection is checked with the X server, which names the owner: another program that
// takes it between GTK's request and that answer made the later copy, and ours is lost (an
// offer's watcher hears that its words were taken, placing fails, a give-back reports the other
// copy, which stays).
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clipboard.hpp"

namespace vexo::platform::linux_desktop {

// How long another program's clipboard is waited for, per request.
inline constexpr std::chrono::milliseconds kOwnerPatience{1000};

class SelectionClipboard : public Clipboard {
public:
    SelectionClipboard();
    ~SelectionClipboard() override;
    SelectionClipboard(const SelectionClipboard&) = delete;
    SelectionClipboard& operator=(const SelectionClipboard&) = delete;

    ClipContent save() override;
    bool offer(const ClipWords& words, OfferWatcher& watcher) override;
    Result<Placed> place(const ClipWords& words, OfferWatcher* watcher) override;
    GiveBack give_back(const std::function<std::optional<ClipContent>()>& content) override;
    void end_offers(OfferWatcher& watcher) override;

    // The target a part's format number stands for; empty for a number this clipboard never gave.
    std::string format_name(std::uint32_t format);

    struct State;

private:
    std::shared_ptr<State> state_;
    // The program's writes (an offer, a placing, a give-back) one at a time, each from its look at
    // the clipboard to its taking it.
    std::timed_mutex writing_;
};

}  // namespace vexo::platform::linux_desktop
