#pragma once
// The clipboard as the program uses it for a private paste: the person's clipboard saved, the
// words offered so that the program hears when (and by whom) an application reads them, the
// clipboard given back, and word when another program copied something meanwhile. Whatever the
// program puts there carries its privacy marks. What counts as a read, and when the clipboard goes
// back, is the program's own affair (dictation/private_clip); a backend does the platform's part.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vexo::platform {

// One part of a clipboard: its format as the platform numbers it (a Windows clipboard format; on
// X11 a target the clipboard numbered; the stand-in's own numbers) and its bytes.
struct ClipPart {
    std::uint32_t format = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const ClipPart&, const ClipPart&) = default;
};
// A clipboard's parts in the order the clipboard lists them.
using ClipContent = std::vector<ClipPart>;

// The words put on the clipboard, and for a rich paste the HTML fragment that goes with them.
struct ClipWords {
    std::string text;
    std::optional<std::string> html_fragment;
};

// Who hears what becomes of offered words. Called on the clipboard's own threads, never while a
// call of the watcher's into the clipboard waits for the same thread.
class OfferWatcher {
public:
    virtual ~OfferWatcher() = default;
    // An application asks for the words (`reader` names it; 0 when the platform cannot tell).
    // Answers whether they are still offered: when not, it gets nothing.
    virtual bool words_asked(std::uintptr_t reader) = 0;
    // The reader of the words asked for anything else of the offer (an X11 application asks for
    // the list of formats again and again while it pastes).
    virtual void offer_asked(std::uintptr_t reader) = 0;
    // Another program put something of its own on the clipboard: the offer is gone.
    virtual void offer_taken() = 0;
};

enum class GiveBack { Done, Busy, CopiedMeanwhile };

// Words placed outright: their reads told to the watcher as an offer's are (a clipboard that
// still serves them itself), or told to nobody (the clipboard holds them as data of its own).
enum class Placed { Watched, Unwatched };

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // What is on the clipboard now, every part that has bytes; empty when it cannot be read.
    virtual ClipContent save() = 0;
    // Offers the words in place of what is on the clipboard without handing them over yet: each
    // application that asks for them is answered through `watcher`, until another program copies
    // or the clipboard is given back; another watcher's earlier offer is taken by it. False when
    // they cannot be offered (the caller places them outright instead).
    virtual bool offer(const ClipWords& words, OfferWatcher& watcher) = 0;
    // Puts the words on the clipboard outright. Where the clipboard can tell of their reads,
    // `watcher` (when given) hears of them as of offered words until another program copies or
    // the clipboard is given back, and the answer is Watched. Fails when the clipboard stayed busy,
    // or when another program copied something while they were put there (its copy stays; the
    // watcher hears that its words were taken).
    virtual Result<Placed> place(const ClipWords& words, OfferWatcher* watcher) = 0;
    // Once the clipboard is the program's to write, asks `content` what goes there (none: it is
    // left as it is) and puts it there. Busy when another program holds the clipboard now;
    // CopiedMeanwhile when another program's copy came first (its copy stays).
    virtual GiveBack give_back(const std::function<std::optional<ClipContent>()>& content) = 0;
    // The watcher hears nothing more: words still offered are handed over to the clipboard as they
    // are (a late reader still gets them). Returns once no call reaches the watcher any more.
    virtual void end_offers(OfferWatcher& watcher) = 0;
};

}  // namespace vexo::platform
