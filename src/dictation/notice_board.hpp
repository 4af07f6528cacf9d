#pragma once
// The pill's notices as one object: a notice's row with its dismiss timer, and a free-text note
// that hides after a while unless something else took the pill. It is the first part of the
// pipeline made, over `NoticePorts`; the offline queue, the finish and the hold session show
// their notices on it. Its timers hold it only while they look at it, so a board that is gone
// hides nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "dictation/delivery.hpp"
#include "dictation/flags.hpp"
#include "dictation/notices.hpp"

namespace vexo {

// Shows one pill state for a hold, as a key-down does (the pipeline's flags say when the key went
// down); made once over the flags and the hold's clock and given to each part that shows one.
using PillForHold = std::function<void(const Json& state, std::optional<TargetWindow> target, std::uint64_t hold)>;

struct NoticePorts {
    // The pipeline's flags: the row's state, the hold number, whether a hold records.
    std::shared_ptr<DictationFlags> flags;
    // The words a password field kept back, taken out (a SecureField notice shows them).
    std::function<std::optional<std::string>()> take_secure_field_words;
    // The window in front, where a note comes up.
    std::function<std::optional<TargetWindow>()> foreground;
    PillForHold show_pill_for_hold;
    // One step of a row's dismiss timer (its countdown goes by 100 ms a step).
    std::chrono::milliseconds step{100};
};

class NoticeBoard final : public std::enable_shared_from_this<NoticeBoard> {
    struct Made {
        explicit Made() = default;
    };

public:
    static std::shared_ptr<NoticeBoard> create(NoticePorts ports) {
        return std::make_shared<NoticeBoard>(Made{}, std::move(ports));
    }
    NoticeBoard(Made, NoticePorts ports) : ports_(std::move(ports)) {}

    // Shows the notice's row for hold `hold`; an error or "done" row hides when its time is up,
    // unless the pointer holds it, a newer row replaced it or a new hold took the pill.
    void show_notice(const NoticeKind& kind, std::uint64_t hold);
    // The same for a notice of no hold's own (a kept clip the service refused): whatever the pill
    // shows for hold `hold` is hidden first, over the window in front.
    void replace_with_notice(const NoticeKind& kind, std::uint64_t hold);
    // A note on the pill (`ok`: it reports something that went well).
    void show_note(const std::string& text, bool ok);

private:
    static void run_timer(std::weak_ptr<NoticeBoard> board, std::uint64_t row, std::uint64_t hold, int remaining);

    const NoticePorts ports_;
};

}  // namespace vexo
