#pragma once
// The dictation pipeline as the parts it is made of, made by `Dictation::create` in the order
// they need each other: the notice board; the offline queue, which shows its notes on the board;
// the finish, which keeps the clips it cannot send in the queue; and the hold session, which hands
// each voiced hold to the finish. Each part is given the parts it uses when it is made, and the
// rest of the program calls the part that owns what it asks for. The program makes one at set-up
// with its ports; tests make their own over scripted ports.
#include <memory>

#include "dictation/finish.hpp"
#include "dictation/hold.hpp"
#include "dictation/hold_session.hpp"
#include "dictation/notice_board.hpp"
#include "dictation/offline.hpp"
#include "hotkeys/instance.hpp"
#include "platform/platform.hpp"

namespace vexo {

class DictationHistory;
class Stats;
namespace analytics {
class Analytics;
}

// The records a hold ends in: the counts of words, the kept dictations and the analytics queue.
// The program hands in the ones its pages and account side share; a member left empty is one of
// the pipeline's own (counts in memory, the history on the program's own sources, a queue nothing
// sends).
struct RecordPorts {
    std::shared_ptr<Stats> stats{};
    std::shared_ptr<DictationHistory> history{};
    std::shared_ptr<analytics::Analytics> analytics{};
};

// What the pipeline reaches outside itself, and the waits of its finish.
struct DictationPorts {
    // The desktop the members left empty below are made over (the microphone, the system, the
    // keys, the desktop's windows, the delivery, the idle time of its live sessions): the program
    // hands in its bundle; left empty, those members stay empty.
    platform::Platform facilities{};
    HoldPorts hold{};
    FinishPorts finish{};
    FinishTimings finish_timings{};
    FinishSurfacePorts surfaces{};
    // The live sessions its holds take and park; none: a fresh set with the program's own ports.
    std::shared_ptr<LiveSessions> live{};
    // The delivery into the focused window (its private clipboard, its password slot); the program
    // hands in the one it made over its platform. None: the pipeline makes its own over its
    // facilities.
    std::shared_ptr<TextDelivery> delivery{};
    // The ports of the offline queue the pipeline makes; its flags, notice board, history and
    // (when none is given) delivery are the pipeline's.
    QueuePorts offline{};
    RecordPorts records{};
    // The hotkey engine once set-up started it (the paste-last chord, the hold watcher's keys,
    // whether the settings page is recording keys); none: a slot no engine is ever put in.
    std::shared_ptr<hotkeys::HotkeysSlot> hotkeys{};
};

struct Dictation {
    // Missing members of the ports are filled from the facilities and the program's own functions.
    // `flags` is the set this pipeline writes: the program passes the one it shares with the
    // surfaces, tests leave a fresh one.
    static std::shared_ptr<Dictation> create(DictationPorts ports, std::shared_ptr<DictationFlags> flags = fresh());
    static std::shared_ptr<Dictation> create(HoldPorts hold, std::shared_ptr<DictationFlags> flags = fresh()) {
        DictationPorts ports;
        ports.hold = std::move(hold);
        return create(std::move(ports), std::move(flags));
    }
    static std::shared_ptr<DictationFlags> fresh() { return std::make_shared<DictationFlags>(); }

    std::shared_ptr<DictationFlags> flags;
    std::shared_ptr<LiveSessions> live;
    // The hotkey engine once set-up started it; null inside until then.
    std::shared_ptr<hotkeys::HotkeysSlot> hotkeys;
    // The delivery in force; none without a desktop, keys and a clipboard.
    std::shared_ptr<TextDelivery> delivery;
    // Every member set.
    RecordPorts records;
    std::shared_ptr<StartTimes> start_times;
    std::shared_ptr<NoticeBoard> notices;
    std::shared_ptr<OfflineQueue> offline;
    std::shared_ptr<FinishPipeline> finish;
    std::shared_ptr<HoldSession> hold;
};

}  // namespace vexo
