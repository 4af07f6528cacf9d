#pragma once
// The microphones of Windows through RtAudio's WASAPI backend, in shared mode: the capture
// endpoints by their friendly names, the default one with its mix format (channels, rate, sample
// format), and streams that deliver on RtAudio's own thread.
//
// RtAudio's backend is used as it stands, with forwarding objects in front of the system's endpoint
// enumerator (see audio.cpp): the stream starts with the plain shared-mode initialisation every
// WASAPI has, and a failure of the device is told with the system's text and code ("Access is
// denied. (0x80070005)" when the microphone is refused) instead of hanging RtAudio's thread.
#include <memory>

#include "platform/audio.hpp"

namespace vexo::platform::windows_desktop {

// Asks the system afresh on every call: microphones plugged in or out while the program runs are
// seen by the next listing.
std::unique_ptr<Audio> make_wasapi_audio();

}  // namespace vexo::platform::windows_desktop
