#pragma once
// The private clipboard paste: the person's clipboard is saved before a paste and given back after
// it; the words are only offered on the clipboard, so the program learns when (and by whom) the
// application read them, and the clipboard's own mechanics keep them out of clipboard history, the
// cloud clipboard and clipboard monitors. When a paste counts as read, and when the person's
// clipboard comes back, is decided here.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/clipboard.hpp"

namespace vexo {

using SavedFormat = platform::ClipPart;
// The person's clipboard in the order the clipboard listed its formats.
using SavedClipboard = platform::ClipContent;

// A paste the application did not read this long after the paste key is not read.
inline constexpr std::chrono::milliseconds kPasteReadLimit{2000};

// How long after its last request the application that read a paste counts as done with it. An
// X11 application reads in several requests and holds nothing open in between (chromium reads the
// text, asks for the list of targets again and again, and reads the text once more to insert it,
// with hundreds of milliseconds between them on a busy machine, and more than this between its two
// reads of the text); the person's clipboard given back in such a gap is what it reads instead, or
// it drops the paste when it sees the clipboard change. So every request of the reader counts, not
// only its reads of the words.
inline constexpr std::chrono::milliseconds kReadSettle{1000};

// Formats that are never saved: GDI objects, owner-display and the private ranges.
bool clipboard_format_skipped(std::uint32_t format);

// Made by `create` only, always shared: a restore thread keeps its own share, so it never outlives
// the object it gives the clipboard back through.
class PrivateClipboard : public std::enable_shared_from_this<PrivateClipboard>, private platform::OfferWatcher {
    struct Made {
        explicit Made() = default;
    };

public:
    static std::shared_ptr<PrivateClipboard> create(platform::Clipboard& clipboard) {
        return std::make_shared<PrivateClipboard>(Made{}, clipboard);
    }
    PrivateClipboard(Made, platform::Clipboard& clipboard);
    // Ends its offers (no restore runs any more: each holds a share).
    ~PrivateClipboard() override;
    PrivateClipboard(const PrivateClipboard&) = delete;
    PrivateClipboard& operator=(const PrivateClipboard&) = delete;

    // The person's clipboard; empty when the clipboard cannot be opened.
    SavedClipboard save_clipboard();
    // Offers the words; on failure the saved clipboard comes back.
    std::expected<void, SavedClipboard> promise_words(std::string_view words, std::optional<std::string_view> fragment,
                                                      SavedClipboard saved);
    // The fallback: the words (and the fragment as HTML Format) set on the clipboard as data.
    // Watched: the clipboard tells of their reads, so they are watched as a promise is and the
    // saved clipboard travels with them. Unwatched: nobody can tell whether they are read; the
    // saved clipboard is let go of (the words stay). TakenBack: another program took the clipboard
    // back as they were put there; its copy stays.
    enum class Placed { Watched, Unwatched, TakenBack };
    Result<Placed> place_words_outright(std::string_view words, std::optional<std::string_view> fragment,
                                        SavedClipboard saved);
    // Leaves the text on the clipboard, privately marked.
    Result<void> copy_words(std::string_view text);
    // Waits up to `limit` for another program to take the clipboard back from the newest promise
    // before its paste key. True when one did: the clipboard will not hold the words; the promise
    // is let go of (nothing of it is given back) and that program's copy stays.
    bool taken_back_before_paste_key(std::chrono::milliseconds limit);
    // Who settles an unread paste: the restore thread (it gives the clipboard back after the
    // limit), or the caller, which will wait for the read with `wait_paste_read`.
    enum class UnreadPaste { GivenBack, CallerDecides };
    // Whether a reader the clipboard names is the application the paste key went to. Another
    // program that reads the words meanwhile (a clipboard manager, a poller) gets them but is not
    // the paste's read. A reader the clipboard cannot name (0) is taken for the application.
    using PastingReader = std::function<bool(std::uintptr_t reader)>;
    void mark_paste_key(UnreadPaste unread = UnreadPaste::GivenBack, PastingReader pasting = {});
    // After the paste key: waits until the application read the words, at most `limit` from the
    // paste key. Read: the give-back runs as ever. Not read: the words stay promised and the
    // person's clipboard is not given back (a late reader then still gets the words, never the
    // person's clipboard); the caller leaves the words on the clipboard. Taken over: someone copied
    // something else before anything read the words; their copy stays. Also Read when no promise
    // of this paste is held (the words were placed outright, or a newer paste took over).
    // `unread` says what an unread paste leaves: the words (a late reader gets them), or the
    // person's clipboard given back (the caller types the words instead).
    enum class PasteRead { Read, NotRead, TakenOver };
    enum class WhenUnread { LeaveTheWords, GiveBack };
    PasteRead wait_paste_read(std::chrono::milliseconds limit, WhenUnread unread);
    // Body of a restore thread: the promise (offered or placed words) is watched and the person's
    // clipboard given back after the application read it. A clipboard held open by another
    // program is waited for (up to 2 s) rather than given up at once.
    void restore_clipboard();
    // Starts restore_clipboard on a thread of its own; false when the thread cannot be started.
    bool start_restore();
    // Blocks until every restore thread has ended and let go of its share.
    void wait_restores();
    // Ends its offers for good (a later promise fails, so the words are placed outright); the
    // destructor does it too. Whoever ends the platform's clipboard while a share may still be
    // held elsewhere waits for the restores and calls this first.
    void end_owner();

    bool holds_promise();

private:
    using Clock = std::chrono::steady_clock;
    struct ClipboardPromise {
        std::optional<SavedClipboard> saved;
        Clock::time_point paste_key_at;
        std::optional<Clock::time_point> read_at;
        bool paste_key_sent = false;
        bool taken_over = false;
        bool awaited = false;  // a delivery waits for the read and decides what an unread paste means
        bool unread = false;   // that delivery found it unread: nothing is given back
        std::uint64_t serial = 0;
        // Which readers are the application the paste key went to (empty: any).
        PastingReader pasting;
        bool others_read = false;  // another program read the words after the paste key
        // Who read the words first (0 when the clipboard cannot tell) and when it last asked for
        // anything since.
        std::uintptr_t reader = 0;
        std::optional<Clock::time_point> reader_asked_at;
    };

    // Stores a new promise of words about to be offered or placed, carrying the person's
    // clipboard (taken out of `saved`), and answers its serial; none after end_owner (`saved` is
    // left as it is).
    std::optional<std::uint64_t> begin_promise(SavedClipboard& saved);
    // Takes the promise of that serial out again: the person's clipboard it carried, and whether
    // another program took the clipboard meanwhile.
    std::pair<SavedClipboard, bool> take_back_promise(std::uint64_t serial);

    // What the clipboard tells of the offered words.
    bool words_asked(std::uintptr_t reader) override;
    void offer_asked(std::uintptr_t reader) override;
    void offer_taken() override;
    // When a read paste counts as done: kReadSettle after the reader's latest request.
    static std::optional<Clock::time_point> settled_at(const ClipboardPromise& promise);
    static bool give_back_due(const ClipboardPromise& promise);
    // When an unread paste is given back, and when the give-back is next due for a look.
    static Clock::time_point unread_give_back_at(const ClipboardPromise& promise);
    static Clock::time_point next_give_back_check(const ClipboardPromise& promise);

    platform::Clipboard& clipboard_;

    std::mutex promise_mutex_;  // lock_clipboard_promise
    std::optional<ClipboardPromise> promise_;
    // A render after the paste key, the promise taken over or settled, a paste key, a newer promise.
    std::condition_variable read_cv_;
    std::uint64_t next_serial_ = 0;
    std::uint64_t taken_over_serial_ = 0;  // the last paste copied over before anything read it
    bool ended_ = false;                   // end_owner: nothing is offered any more

    // Counted apart from the object: a restore thread lets go of its share (which may end the
    // object) before it counts itself out.
    struct Restores {
        std::mutex mutex;
        std::condition_variable done;
        int running = 0;
    };
    const std::shared_ptr<Restores> restores_ = std::make_shared<Restores>();
};

}  // namespace vexo
