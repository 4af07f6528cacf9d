#pragma once
// The microphones of any system RtAudio speaks to: the listing, the default device, and streams
// that deliver on RtAudio's own thread, written once. What differs between systems comes in from
// the backend: the library object with what it does around a stream's open, start and end
// (`RtAudioClient`), and how its devices are named and what stands in where the system says
// nothing (`MicrophoneRules`). Built into the backends that link RtAudio.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/audio.hpp"

class RtAudio;

namespace vexo::platform {

// The stream's end, told once: the text goes to the stream's `on_error`, then `on_ended`.
using LoseStream = std::function<void(const std::string& text)>;

// One RtAudio of the backend's, made for one listing or for one stream's whole life.
class RtAudioClient {
public:
    virtual ~RtAudioClient() = default;
    // The library object; null when the system cannot be reached.
    virtual RtAudio* rt() = 0;
    // Whether the devices may be listed now (a sound server the library cannot list safely says no).
    virtual bool can_list() { return true; }
    // Whether the recording device the listing names `name` hears the room, asked of each one of a
    // listing `can_list` allowed. A system that lists what its own outputs play among its inputs (a
    // sound server's monitor of the speakers) says no to those: they are never a microphone.
    virtual bool hears_the_room(const std::string&) { return true; }

    // Around a stream: before it opens; what is added to an open's failure; once it is open (with
    // the stream's end, for a device that goes away while it records); before it starts; after the
    // library said it started (with the fault it told, if any); and before it is stopped.
    virtual void opening() {}
    virtual std::optional<std::string> open_failure_cause() { return std::nullopt; }
    virtual void opened(const std::string&, LoseStream) {}
    virtual void starting() {}
    virtual Result<void> started(const std::optional<std::string>&, const LoseStream&) { return {}; }
    virtual void stopping() {}
    // Stops a running stream at once; the library's own abort unless the backend must wake it.
    virtual void abort();
};

// How the backend's system names its devices and what stands in where it says nothing.
struct MicrophoneRules {
    // A fresh client, for one listing or one stream.
    std::function<std::unique_ptr<RtAudioClient>()> client;
    // Who answers, in "<who> gives no recording format for ..." ("the sound server", "the system").
    std::string system_name;
    // The failure of a listing when the client has no library object.
    std::string unreachable;
    // The start of the failure for a sample format the stream cannot take, before its name.
    std::string format_refused;
    // The failure told when the library drops audio.
    std::string dropped;
    // Watches the system's input devices (`Audio::watch_input_devices`); none where it cannot.
    std::function<std::unique_ptr<AudioWatch>(std::function<void()> changed)> watch;

    enum class Unnamed { listed, left_out };
    // A device without a name: listed (its `name()` is then an error) or left out of the listing.
    Unnamed unnamed = Unnamed::listed;
    enum class RateUnsaid { highest_offered, none };
    // A device that gives no preferred rate: the highest it offers, or none (then it has no format).
    RateUnsaid rate_unsaid = RateUnsaid::highest_offered;
    enum class NoDefault { first_device, none };
    // A system that names no default input: its first one, as it would record by default, or none.
    NoDefault no_default = NoDefault::first_device;
    enum class Warnings { kept, passed_over };
    // The library's warnings: kept as faults, or passed over.
    Warnings warnings = Warnings::kept;
    enum class ThreadFaults { end_the_stream, the_clients };
    // A fault the library tells on the stream's own thread: it ends the stream there (and the
    // library is asked to stop calling), or the client tells it (and the library's thread is never
    // asked to stop from inside).
    ThreadFaults thread_faults = ThreadFaults::end_the_stream;
    enum class EarlyOverflow { told, passed_over };
    // Dropped audio before the first chunk came: told, or passed over (a system that says so at
    // every start).
    EarlyOverflow early_overflow = EarlyOverflow::told;
};

// Asks the system afresh on every call: devices plugged in or out while the program runs are seen
// by the next listing.
std::unique_ptr<Audio> make_rtaudio_microphones(MicrophoneRules rules);

}  // namespace vexo::platform
