#pragma once
// The desktop's microphones through RtAudio on the sound server (PulseAudio, or PipeWire through
// its PulseAudio service): the server's input sources by their descriptions, the default source
// and its own rate and channels, and streams that deliver on RtAudio's own thread. The library's
// texts for failures are passed on as they stand.
#include <memory>

#include "platform/audio.hpp"

namespace vexo::platform::linux_desktop {

// Asks the sound server afresh on every call: devices plugged in or out while the program runs are
// seen by the next listing, and told to a watch of the input devices as they come and go. With no
// server reachable, the listing is empty and there is no default device.
std::unique_ptr<Audio> make_rtaudio_audio();

}  // namespace vexo::platform::linux_desktop
