#pragma once
// A sound server of the test's own with virtual microphones: `pulseaudio` started as a child
// process in a folder of the caller's (its runtime folder, socket, state and log all inside it),
// reached only through its own socket, and pipe sources fed in real time from WAV clips. The
// server of whoever runs the test is never touched: clients are pointed at this one through
// `client_env`, and they never start a server of their own.
//
// What a virtual microphone does, and why (each measured on Debian 12's PulseAudio 16):
// - The pipe source neither paces nor makes silence: a recorder gets exactly what is written, and
//   blocks when nothing is. The feeder writes 20 ms blocks on a real-time clock, a clip when one is
//   queued and a room's faint noise otherwise.
// - The source reads its pipe only while something records. The pipe is shrunk to 4096 bytes as
//   soon as the server has made it, so what waits in it when a recorder connects is a short
//   moment, not seconds of backlog arriving in one burst; and a clip advances only while it is
//   actually recorded.
// - A feeder that falls behind (a loaded machine) starts its clock again from now rather than
//   writing the missed blocks in a burst.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vexo::desktoptest {

// Runs a program (no shell) with `env` added to this process's environment, and answers its
// standard output, or why it failed.
Result<std::string> run_program(const std::vector<std::string>& argv,
                                const std::vector<std::pair<std::string, std::string>>& env = {});

struct MicrophoneSpec {
    std::string source;       // the server's source name (letters, digits, '_')
    std::string description;  // what listings show: the device's friendly name
    std::uint32_t rate = 16000;
    std::uint16_t channels = 1;
};

// One pipe source and its feeder thread.
class VirtualMicrophone {
public:
    ~VirtualMicrophone();
    VirtualMicrophone(const VirtualMicrophone&) = delete;
    VirtualMicrophone& operator=(const VirtualMicrophone&) = delete;

    const MicrophoneSpec& spec() const { return spec_; }
    std::uint32_t module() const { return module_; }

    // Queues a clip: interleaved samples (-1..1) at the microphone's rate and channel count.
    void play(std::vector<float> clip);
    // Waits until everything queued has gone into the pipe; false when it had not within `limit`.
    bool wait_played(std::chrono::milliseconds limit);
    // How often the feeder fell behind and started its clock again.
    std::uint64_t rebases() const;

private:
    friend class SoundServer;
    VirtualMicrophone(MicrophoneSpec spec, std::uint32_t module, int fd);
    void feed(std::stop_token stop);

    MicrophoneSpec spec_;
    std::uint32_t module_ = 0;
    int fd_ = -1;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::vector<std::int16_t>> queue_;  // clips waiting, as the pipe's samples
    std::size_t queued_samples_ = 0;               // left to write across the queue
    std::uint64_t rebases_ = 0;
    std::jthread feeder_;
};

struct ServerOptions {
    // A null sink (whose monitor is itself a source) beside the microphones: a machine with sound.
    // Without it, the server has no source at all until a microphone is added.
    bool null_sink = true;
};

class SoundServer {
public:
    // Starts the server in `folder` (which must exist) and waits until it answers on its socket.
    static Result<std::unique_ptr<SoundServer>> start(const std::filesystem::path& folder, ServerOptions options = {});
    // Ends the server (and every feeder) by its process id.
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // "unix:<folder>/native"
    const std::string& address() const { return address_; }
    // What a client of this server needs in its environment: PULSE_SERVER, and a client
    // configuration and cookie of the folder's own (no server is started on demand, nothing is
    // written to the home folder).
    std::vector<std::pair<std::string, std::string>> client_env() const;
    pid_t pid() const { return pid_; }

    Result<std::shared_ptr<VirtualMicrophone>> add_microphone(const MicrophoneSpec& spec);
    // Unloads the microphone's source as an unplugged device would vanish; its feeder stops.
    Result<void> remove_microphone(VirtualMicrophone& microphone);
    Result<void> set_default_source(const std::string& source);
    // Kills the server at once, as a crash would; the destructor then only reaps it.
    void crash();
    // "pactl -s <address> <args...>"
    Result<std::string> pactl(std::vector<std::string> args) const;
    // The server's sources with their states (RUNNING while something records, IDLE, SUSPENDED)
    // and the streams recording, each with its source and whether it is corked: why a microphone
    // is not being read.
    std::string who_records() const;

private:
    SoundServer() = default;
    std::filesystem::path folder_;
    std::string address_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Scales interleaved samples of `channels` channels to the microphone's channel count (copied to
// every channel from mono, mixed down to mono by mean). The rate must already match.
std::vector<float> match_channels(const std::vector<float>& interleaved, std::uint16_t channels, std::uint16_t to);

}  // namespace vexo::desktoptest
