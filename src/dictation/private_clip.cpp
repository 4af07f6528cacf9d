#include "dictation/private_clip.hpp"

#include <algorithm>
#include <string>

#include "base/log.hpp"

namespace vexo {
namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// How long a give-back waits for a clipboard another program holds open (the pasting application
// still reading, most often) before the person's clipboard is given up.
constexpr std::chrono::seconds kBusyPatience{2};
std::string stayed_busy_text() {
    return "the clipboard stayed busy for " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kBusyPatience).count()) +
           " ms; the person's clipboard could not be given back";
}

constexpr const char* kCopiedMeanwhile = "the person copied something meanwhile; their clipboard is left as it is";

}  // namespace

bool clipboard_format_skipped(std::uint32_t format) {
    switch (format) {
    case 2:     // CF_BITMAP
    case 3:     // CF_METAFILEPICT
    case 9:     // CF_PALETTE
    case 14:    // CF_ENHMETAFILE
    case 0x80:  // CF_OWNERDISPLAY
    case 0x82:  // CF_DSPBITMAP
    case 0x83:  // CF_DSPMETAFILEPICT
    case 0x8E:  // CF_DSPENHMETAFILE
        return true;
    default:
        return format >= 0x200 && format <= 0x3FF;
    }
}

PrivateClipboard::PrivateClipboard(Made, platform::Clipboard& clipboard) : clipboard_(clipboard) {}

PrivateClipboard::~PrivateClipboard() { end_owner(); }

void PrivateClipboard::end_owner() {
    {
        std::lock_guard lock(promise_mutex_);
        ended_ = true;  // never offered again
    }
    clipboard_.end_offers(*this);
}

// --- what the clipboard tells ---------------------------------------------------------------

bool PrivateClipboard::words_asked(std::uintptr_t reader) {
    PastingReader pasting;
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(promise_mutex_);
        if (!promise_) return false;
        // Only reads after the paste key count: our own save of a promised clipboard is not one.
        if (!promise_->paste_key_sent) return true;
        pasting = promise_->pasting;
        serial = promise_->serial;
    }
    // Asked with the lock free: telling the reader's application may ask the desktop.
    const bool by_the_application = reader == 0 || !pasting || pasting(reader);
    std::lock_guard lock(promise_mutex_);
    if (!promise_) return false;
    if (promise_->serial != serial) return true;
    if (!by_the_application) {
        // The words are still offered (they reach whoever asks), but the paste is not read yet.
        if (!std::exchange(promise_->others_read, true))
            log_line("dictation", "clipboard: another program read the words after the paste key; not taken for the "
                                  "application's read");
        return true;
    }
    if (!promise_->read_at) promise_->reader = reader;
    promise_->read_at = Clock::now();
    read_cv_.notify_all();
    return true;
}

void PrivateClipboard::offer_asked(std::uintptr_t reader) {
    std::lock_guard lock(promise_mutex_);
    if (promise_ && promise_->read_at && reader != 0 && reader == promise_->reader) promise_->reader_asked_at = Clock::now();
}

void PrivateClipboard::offer_taken() {
    std::lock_guard lock(promise_mutex_);
    if (promise_) promise_->taken_over = true;
    read_cv_.notify_all();
}

// --- a paste ------------------------------------------------------------------------------

SavedClipboard PrivateClipboard::save_clipboard() {
    SavedClipboard saved = clipboard_.save();
    std::erase_if(saved, [](const SavedFormat& part) { return clipboard_format_skipped(part.format); });
    return saved;
}

std::optional<std::uint64_t> PrivateClipboard::begin_promise(SavedClipboard& saved) {
    std::lock_guard lock(promise_mutex_);
    if (ended_) return std::nullopt;
    // A paste that follows one not yet given back saved our own words; the person's clipboard
    // is the one the earlier promise carries, so it travels on into the new promise.
    SavedClipboard carried = std::move(saved);
    if (promise_ && !promise_->taken_over && promise_->saved) carried = std::move(*promise_->saved);
    promise_ = ClipboardPromise{};
    promise_->saved = std::move(carried);
    promise_->paste_key_at = Clock::now();
    promise_->serial = ++next_serial_;
    read_cv_.notify_all();
    return promise_->serial;
}

std::pair<SavedClipboard, bool> PrivateClipboard::take_back_promise(std::uint64_t serial) {
    std::lock_guard lock(promise_mutex_);
    if (!promise_ || promise_->serial != serial) return {};
    std::pair<SavedClipboard, bool> back{promise_->saved ? std::move(*promise_->saved) : SavedClipboard{},
                                         promise_->taken_over};
    promise_.reset();
    read_cv_.notify_all();
    return back;
}

std::expected<void, SavedClipboard> PrivateClipboard::promise_words(std::string_view words,
                                                                    std::optional<std::string_view> fragment,
                                                                    SavedClipboard saved) {
    const auto serial = begin_promise(saved);
    if (!serial) return std::unexpected(std::move(saved));
    // The lock is free while the words are offered: the clipboard's thread takes it to answer.
    platform::ClipWords offered{std::string(words), fragment ? std::optional<std::string>(*fragment) : std::nullopt};
    if (clipboard_.offer(offered, *this)) return {};
    return std::unexpected(take_back_promise(*serial).first);
}

Result<PrivateClipboard::Placed> PrivateClipboard::place_words_outright(std::string_view words,
                                                                        std::optional<std::string_view> fragment,
                                                                        SavedClipboard saved) {
    platform::ClipWords placed{std::string(words), fragment ? std::optional<std::string>(*fragment) : std::nullopt};
    // Watched as a promise is: a read before the paste key is not the paste's, and the clipboard
    // taken back is heard of.
    const auto serial = begin_promise(saved);
    auto put = clipboard_.place(placed, serial ? static_cast<platform::OfferWatcher*>(this) : nullptr);
    if (put && *put == platform::Placed::Watched) return Placed::Watched;
    const bool taken = serial && take_back_promise(*serial).second;
    if (!put) {
        if (taken) return Placed::TakenBack;
        return fail(put.error());
    }
    return Placed::Unwatched;
}

Result<void> PrivateClipboard::copy_words(std::string_view text) {
    auto put = clipboard_.place({std::string(text), std::nullopt}, nullptr);
    if (!put) return fail(put.error());
    return {};
}

bool PrivateClipboard::taken_back_before_paste_key(std::chrono::milliseconds limit) {
    std::unique_lock lock(promise_mutex_);
    if (!promise_ || promise_->paste_key_sent) return false;
    const std::uint64_t serial = promise_->serial;
    read_cv_.wait_for(lock, limit, [&] { return !promise_ || promise_->serial != serial || promise_->taken_over; });
    if (!promise_ || promise_->serial != serial || !promise_->taken_over) return false;
    promise_.reset();
    read_cv_.notify_all();
    return true;
}

void PrivateClipboard::mark_paste_key(UnreadPaste unread, PastingReader pasting) {
    std::lock_guard lock(promise_mutex_);
    if (promise_) {
        promise_->paste_key_at = Clock::now();
        promise_->paste_key_sent = true;
        promise_->awaited = unread == UnreadPaste::CallerDecides;
        promise_->pasting = std::move(pasting);
        read_cv_.notify_all();
    }
}

PrivateClipboard::PasteRead PrivateClipboard::wait_paste_read(std::chrono::milliseconds limit, WhenUnread unread) {
    std::unique_lock lock(promise_mutex_);
    // The give-back thread may have settled the paste before its caller came to wait: a paste
    // copied over before anything read it is still not a read.
    if (!promise_) return taken_over_serial_ != 0 && taken_over_serial_ == next_serial_ ? PasteRead::TakenOver : PasteRead::Read;
    if (!promise_->paste_key_sent) return PasteRead::Read;
    const std::uint64_t serial = promise_->serial;
    const auto until = promise_->paste_key_at + limit;
    const auto settled = [&] { return !promise_ || promise_->serial != serial || promise_->read_at || promise_->taken_over; };
    read_cv_.wait_until(lock, until, settled);
    if (taken_over_serial_ == serial) return PasteRead::TakenOver;
    if (!promise_ || promise_->serial != serial || promise_->read_at) return PasteRead::Read;
    if (promise_->taken_over) return PasteRead::TakenOver;
    // Unread: the restore thread gives the clipboard back now, or leaves it to the caller.
    if (unread == WhenUnread::GiveBack) {
        promise_->awaited = false;
    } else {
        promise_->unread = true;
    }
    read_cv_.notify_all();
    return PasteRead::NotRead;
}

bool PrivateClipboard::holds_promise() {
    std::lock_guard lock(promise_mutex_);
    return promise_.has_value();
}

// --- giving the clipboard back ------------------------------------------------------------

bool PrivateClipboard::start_restore() {
    {
        std::lock_guard lock(restores_->mutex);
        ++restores_->running;
    }
    try {
        std::thread([self = shared_from_this(), restores = restores_]() mutable {
            self->restore_clipboard();
            // The share goes first: when it is the last, the object ends here, and a waiter that
            // then ends the platform's clipboard must find it gone.
            self.reset();
            std::lock_guard lock(restores->mutex);
            --restores->running;
            restores->done.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        std::lock_guard lock(restores_->mutex);
        --restores_->running;
        return false;
    }
}

void PrivateClipboard::wait_restores() {
    std::unique_lock lock(restores_->mutex);
    restores_->done.wait(lock, [&] { return restores_->running == 0; });
}

void PrivateClipboard::restore_clipboard() {
    std::string message;
    // Since when the give-back has been due (the clipboard may be busy then).
    bool due = false;
    Clock::time_point due_since;
    for (;;) {
        {
            std::unique_lock lock(promise_mutex_);
            if (!promise_) {
                message = "nothing was promised";
                break;
            }
            if (promise_->unread) {
                promise_.reset();
                message = "not read within " + std::to_string(kPasteReadLimit.count()) +
                          " ms of the paste key; the words are left on the clipboard";
                break;
            }
            if (promise_->taken_over) {
                // Its waiter may not have looked yet: it still learns that the paste was copied over
                // before anything read it.
                if (!promise_->read_at) taken_over_serial_ = promise_->serial;
                promise_.reset();
                message = kCopiedMeanwhile;
                break;
            }
            if (!give_back_due(*promise_)) {
                due = false;
                // Woken by a read, the promise taken over or settled by its waiter, or a newer paste.
                read_cv_.wait_until(lock, next_give_back_check(*promise_));
                continue;
            }
        }
        // The application may still be reading with the clipboard open; the promise stays in
        // place for its next format until the clipboard is ours, and only then is taken out.
        const auto now = Clock::now();
        if (!due) {
            due = true;
            due_since = now;
        }
        std::optional<ClipboardPromise> taken;
        const auto gave = clipboard_.give_back([&]() -> std::optional<SavedClipboard> {
            // Looked at again: a newer paste, or a copy the clipboard heard of as it became ours,
            // may have replaced the promise meanwhile.
            std::lock_guard lock(promise_mutex_);
            if (promise_ && !promise_->taken_over && give_back_due(*promise_)) taken = std::exchange(promise_, std::nullopt);
            if (!taken) return std::nullopt;
            return taken->saved;
        });
        if (gave == platform::GiveBack::Busy) {
            if (now - due_since < kBusyPatience) {
                sleep_ms(10);
                continue;
            }
            std::lock_guard lock(promise_mutex_);
            promise_.reset();
            message = stayed_busy_text();
            break;
        }
        if (!taken) continue;
        const bool given_back = gave == platform::GiveBack::Done;
        if (!given_back) {
            message = kCopiedMeanwhile;
        } else if (taken->read_at) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*taken->read_at - taken->paste_key_at);
            message = "read by the app " + std::to_string(ms.count()) + " ms after the paste key; clipboard given back";
        } else {
            message = "not read within " + std::to_string(kPasteReadLimit.count()) +
                      " ms of the paste key; clipboard given back";
        }
        break;
    }
    log_line("dictation", "clipboard: " + message);
}

PrivateClipboard::Clock::time_point PrivateClipboard::unread_give_back_at(const ClipboardPromise& promise) {
    // A delivery waiting for the read decides about an unread paste itself; the longer limit only
    // covers a waiter that never came back.
    return promise.paste_key_at + (promise.awaited ? 5 * kPasteReadLimit : kPasteReadLimit);
}

std::optional<PrivateClipboard::Clock::time_point> PrivateClipboard::settled_at(const ClipboardPromise& promise) {
    if (!promise.read_at) return std::nullopt;
    return std::max(*promise.read_at, promise.reader_asked_at.value_or(*promise.read_at)) + kReadSettle;
}

bool PrivateClipboard::give_back_due(const ClipboardPromise& promise) {
    auto now = Clock::now();
    const auto settled = settled_at(promise);
    return (settled && now >= *settled) || now >= unread_give_back_at(promise);
}

PrivateClipboard::Clock::time_point PrivateClipboard::next_give_back_check(const ClipboardPromise& promise) {
    auto at = unread_give_back_at(promise);
    if (const auto settled = settled_at(promise)) at = std::min(at, *settled);
    return at;
}

}  // namespace vexo
