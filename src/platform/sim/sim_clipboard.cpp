/*
 * Simulates a clipboard shared by the program, the desktop's applications and test-scripted other
 * programs, one holder at a time under a single mutex. The program's calls take it through
 * take_for_program, which waits up to 100 ms for a reading application, and hand it back with
 * release. Applications take it with hold, read one format at a time and let go. A test-set gate
 * can make takes fail for a number of attempts or until cleared. Watcher calls run outside the
 * lock and are counted in calling_, so end_offers can wait for them; every put is appended to
 * states_.
 */
#include "platform/sim/sim_clipboard.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace vexo::platform::sim {
namespace {

// Who holds the clipboard when it is not an application.
constexpr std::uintptr_t kProgram = std::numeric_limits<std::uintptr_t>::max();
// Both holder values sit at the top of the range, apart from 0, which means nobody holds the
// clipboard.
constexpr std::uintptr_t kOtherProgram = kProgram - 1;

// How long the program's calls wait for an application that is reading.
constexpr std::chrono::milliseconds kReaderPatience{100};
// How long another program's copy waits for one.
constexpr std::chrono::seconds kCopyPatience{2};

// Bytes are copied unchanged, so a part holds the string's own encoding.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

ClipContent SimClipboard::parts_of(const ClipWords& words) {
    // The text part always comes first and the HTML part is added only when a fragment is present:
    // words "hi" with no fragment give the single part {kSimTextFormat, 'h','i'}.
    ClipContent parts{{kSimTextFormat, bytes_of(words.text)}};
    if (words.html_fragment) parts.push_back({kSimHtmlFormat, bytes_of(*words.html_fragment)});
    return parts;
}

// --- taking turns -------------------------------------------------------------------------

bool SimClipboard::gate_locked() {
    // Caller holds mutex_. busy_ refuses without consuming either counter. Otherwise busy_after_
    // lets takes through first, then busy_attempts_ refuses: after busy_for_attempts(2, 1) the
    // first take passes, the next two fail, and later ones pass.
    if (busy_) return false;
    if (busy_after_ > 0) {
        --busy_after_;
        return true;
    }
    if (busy_attempts_ > 0) {
        --busy_attempts_;
        return false;
    }
    return true;
}

bool SimClipboard::take_for_program() {
    std::unique_lock lock(mutex_);
    // The wait ends early when release or let_go clears holder_ and notifies released_.
    released_.wait_for(lock, kReaderPatience, [&] { return holder_ == 0; });
    // The gate is consulted only once nobody holds the clipboard, so a take refused for a holder
    // consumes no scripted attempt.
    if (holder_ != 0 || !gate_locked()) return false;
    holder_ = kProgram;
    return true;
}

void SimClipboard::release() {
    std::lock_guard lock(mutex_);
    // Clears any holder, not only the program, and wakes callers waiting in take_for_program or
    // copy_as_program.
    holder_ = 0;
    released_.notify_all();
}

OfferWatcher* SimClipboard::enter_watcher_locked() {
    // Returns a watcher only while it is watching. Each non-null result raises calling_ and must
    // be paired with leave_watcher once the call, made outside the lock, returns.
    if (!watched_ || !watcher_) return nullptr;
    ++calling_;
    return watcher_;
}

void SimClipboard::leave_watcher() {
    std::lock_guard lock(mutex_);
    --calling_;
    calls_done_.notify_all();
}

// A watcher entered for the call hears that its offer is gone.
void SimClipboard::tell_taken(OfferWatcher* watcher) {
    if (!watcher) return;
    watcher->offer_taken();
    leave_watcher();
}

void SimClipboard::put_locked(ClipContent parts, bool offered, bool marked) {
    parts_ = std::move(parts);
    offered_ = offered;
    watched_ = offered;
    marked_ = marked;
    record_locked();
}

void SimClipboard::record_locked() { states_.push_back(State{parts_, offered_, marked_}); }

// --- the program's clipboard --------------------------------------------------------------

ClipContent SimClipboard::save() {
    // A clipboard that cannot be taken saves as empty, the same as an empty clipboard.
    if (!take_for_program()) return {};
    ClipContent saved;
    OfferWatcher* watcher;
    {
        std::lock_guard lock(mutex_);
        saved = parts_;
        watcher = enter_watcher_locked();
    }
    // Saving offered words reads them, as any reader does.
    if (watcher) {
        // The program reads as reader 0; a watcher that refuses the read leaves nothing saved.
        if (!watcher->words_asked(0)) saved.clear();
        leave_watcher();
    }
    release();
    return saved;
}

bool SimClipboard::offer(const ClipWords& words, OfferWatcher& watcher) {
    if (!take_for_program()) return false;
    OfferWatcher* previous = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Entered before watcher_ is overwritten, so the replaced watcher is the one told its
        // offer is gone.
        if (watcher_ != &watcher) previous = enter_watcher_locked();
        watcher_ = &watcher;
        put_locked(parts_of(words), true, true);
    }
    // Another watcher's offer is gone as if another program had copied.
    tell_taken(previous);
    release();
    // Runs after release because copy_as_program waits for holder_ to be 0; run earlier, it would
    // wait kCopyPatience and fail.
    taken_back_by_keeper();
    return true;
}

Result<Placed> SimClipboard::place(const ClipWords& words, OfferWatcher* watcher) {
    if (!take_for_program()) return fail("another program holds the clipboard");
    OfferWatcher* previous = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (watcher_ != watcher) previous = enter_watcher_locked();
        // Storing with offered false clears watched_, so the watcher is re-armed just below; with
        // no watcher, watcher_ keeps its old pointer but hears nothing.
        put_locked(parts_of(words), false, true);
        // Held as data, yet read through here: the watcher hears of each read as of an offer's.
        if (watcher) {
            watcher_ = watcher;
            watched_ = true;
        }
    }
    // Words placed over offered ones take their place: the offer is gone.
    tell_taken(previous);
    release();
    taken_back_by_keeper();
    return watcher ? Placed::Watched : Placed::Unwatched;
}

GiveBack SimClipboard::give_back(const std::function<std::optional<ClipContent>()>& content) {
    if (!take_for_program()) return GiveBack::Busy;
    // No application reads while the program holds the clipboard, so the answer stands.
    if (auto back = content()) {
        std::lock_guard lock(mutex_);
        // A nullopt answer leaves the clipboard as it was, yet still reports Done.
        put_locked(std::move(*back), false, true);
    }
    release();
    return GiveBack::Done;
}

void SimClipboard::end_offers(OfferWatcher& watcher) {
    std::unique_lock lock(mutex_);
    if (watcher_ == &watcher) {
        watcher_ = nullptr;
        watched_ = false;
        if (offered_) {
            // Handed over as they are: a late reader still gets them.
            offered_ = false;
            record_locked();
        }
    }
    // Waits for watcher calls under way from any watcher, so calling this from inside a watcher
    // callback would wait on itself.
    calls_done_.wait(lock, [&] { return calling_ == 0; });
}

// --- the applications' reads --------------------------------------------------------------

bool SimClipboard::hold(std::uintptr_t reader) {
    OfferWatcher* watcher;
    {
        std::lock_guard lock(mutex_);
        // Applications do not wait: a held or gated clipboard refuses at once and the caller
        // retries.
        if (holder_ != 0 || !gate_locked()) return false;
        holder_ = reader;
        watcher = enter_watcher_locked();
    }
    if (watcher) {
        watcher->offer_asked(reader);
        leave_watcher();
    }
    return true;
}

std::optional<std::string> SimClipboard::read(std::uintptr_t reader, std::uint32_t format) {
    std::optional<std::string> bytes;
    OfferWatcher* watcher;
    {
        std::lock_guard lock(mutex_);
        // Only the current holder reads; a missing format, such as HTML over text-only words, also
        // gives nullopt.
        if (holder_ != reader) return std::nullopt;
        auto part = std::find_if(parts_.begin(), parts_.end(), [&](const ClipPart& p) { return p.format == format; });
        if (part == parts_.end()) return std::nullopt;
        bytes.emplace(part->bytes.begin(), part->bytes.end());
        watcher = enter_watcher_locked();
    }
    if (watcher) {
        // The watcher can refuse each read, which hides the bytes from that reader.
        if (!watcher->words_asked(reader)) bytes.reset();
        leave_watcher();
    }
    return bytes;
}

std::optional<std::string> SimClipboard::read_text(std::uintptr_t reader) { return read(reader, kSimTextFormat); }

std::optional<std::string> SimClipboard::read_html(std::uintptr_t reader) { return read(reader, kSimHtmlFormat); }

void SimClipboard::let_go(std::uintptr_t reader) {
    std::lock_guard lock(mutex_);
    if (holder_ != reader) return;
    holder_ = 0;
    released_.notify_all();
}

// --- scripting ----------------------------------------------------------------------------

void SimClipboard::busy_for_attempts(int count, int after) {
    std::lock_guard lock(mutex_);
    busy_attempts_ = count;
    busy_after_ = after;
}

void SimClipboard::set_busy(bool busy) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
}

bool SimClipboard::copy_as_program(ClipContent parts) {
    OfferWatcher* watcher;
    {
        std::unique_lock lock(mutex_);
        if (!released_.wait_for(lock, kCopyPatience, [&] { return holder_ == 0; })) return false;
        holder_ = kOtherProgram;
        // Entered before put_locked because storing unoffered parts clears watched_, after which
        // no watcher would be returned.
        watcher = enter_watcher_locked();
        put_locked(std::move(parts), false, false);
    }
    tell_taken(watcher);
    release();
    return true;
}

void SimClipboard::keep_taking_back(std::optional<ClipContent> parts) {
    std::lock_guard lock(mutex_);
    keeper_ = std::move(parts);
}

void SimClipboard::taken_back_by_keeper() {
    std::optional<ClipContent> parts;
    {
        std::lock_guard lock(mutex_);
        parts = keeper_;
    }
    if (parts) (void)copy_as_program(std::move(*parts));
}

SimClipboard::State SimClipboard::now() {
    std::lock_guard lock(mutex_);
    return State{parts_, offered_, marked_};
}

std::vector<SimClipboard::State> SimClipboard::states() {
    std::lock_guard lock(mutex_);
    return states_;
}

}  // namespace vexo::platform::sim
