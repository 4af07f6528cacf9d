/*
 * Runs a pulseaudio server of its own inside a folder and feeds virtual microphones into it.
 * `SoundServer::start` writes a startup script and client config, spawns pulseaudio with its
 * runtime, home and state pointed into the folder, and polls its socket until it answers; every
 * `pactl` command then goes through `run_program` with `client_env`. `add_microphone` loads a
 * `module-pipe-source` reading a FIFO, opens that FIFO's write end non-blocking with a small pipe,
 * and hands the descriptor to a `VirtualMicrophone`. Its feeder thread writes one 20 ms block of
 * s16le at a time: queued clip samples first, faint noise after, and `wait_played` waits until the
 * clips' samples are all in the pipe. The destructor ends the server with SIGTERM, then SIGKILL;
 * `crash` kills it at once.
 */
#include "desktop_support/sound_server.hpp"
#include "desktop_support/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>


namespace vexo::desktoptest {
namespace {

using Clock = std::chrono::steady_clock;
// At 16000 Hz mono a block is 320 samples, 640 bytes.
constexpr auto kBlock = std::chrono::milliseconds(20);
// At 48000 Hz stereo, 4096 bytes is about 21 ms of sound, so writes cannot run far ahead of the
// reader.
constexpr int kPipeBytes = 4096;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool socket_answers(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A longer path is cut short; the last byte stays zero from `addr{}`.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(s);
    return ok;
}

std::int16_t to_i16(float x) {
    if (std::isnan(x)) return 0;
    // A full scale of 32768 clamped to 16 bits: 1.0 gives 32767, -1.0 gives -32768, 0.5 gives
    // 16384.
    return std::int16_t(std::clamp(std::lround(double(x) * 32768.0), -32768L, 32767L));
}

}  // namespace

Result<std::string> run_program(const std::vector<std::string>& argv,
                                const std::vector<std::pair<std::string, std::string>>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text("pipe"));
    pid_t pid = spawn_child(argv, {.env = env, .out_fd = fds[1]});
    // The parent's copy of the write end is closed so the read below sees end of file once the
    // child's side closes.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) out.append(buf, std::size_t(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A nonzero exit or a death by signal fails with the command line and the raw wait status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
        return fail(line + " failed (status " + std::to_string(status) + ")");
    }
    return out;
}

std::vector<float> match_channels(const std::vector<float>& interleaved, std::uint16_t channels, std::uint16_t to) {
    // A channel count of 0 is taken as 1.
    channels = std::max<std::uint16_t>(1, channels);
    to = std::max<std::uint16_t>(1, to);
    if (channels == to) return interleaved;
    std::vector<float> out;
    // A trailing partial frame is dropped; stereo (0.2, 0.6) to mono gives 0.4, and mono to stereo
    // repeats the value.
    const std::size_t frames = interleaved.size() / channels;
    out.reserve(frames * to);
    for (std::size_t f = 0; f < frames; ++f) {
        float mix = 0;
        for (std::uint16_t c = 0; c < channels; ++c) mix += interleaved[f * channels + c];
        mix /= float(channels);
        for (std::uint16_t c = 0; c < to; ++c) out.push_back(mix);
    }
    return out;
}

// --- the microphone

VirtualMicrophone::VirtualMicrophone(MicrophoneSpec spec, std::uint32_t module, int fd)
    : spec_(std::move(spec)), module_(module), fd_(fd) {
    // The feeder starts at once, so `fd` must already be the open write end.
    feeder_ = std::jthread([this](std::stop_token stop) { feed(stop); });
}

VirtualMicrophone::~VirtualMicrophone() {
    // The notify wakes the feeder's `wait_until`, whose condition checks the stop.
    feeder_.request_stop();
    changed_.notify_all();
    if (feeder_.joinable()) feeder_.join();
    // Closed only after the thread is joined, so no write reaches a closed descriptor.
    if (fd_ >= 0) close(fd_);
}

void VirtualMicrophone::play(std::vector<float> clip) {
    std::vector<std::int16_t> samples(clip.size());
    std::transform(clip.begin(), clip.end(), samples.begin(), to_i16);
    std::lock_guard guard(lock_);
    // Counts clip samples not yet in the pipe; `feed` takes them off block by block.
    queued_samples_ += samples.size();
    queue_.push_back(std::move(samples));
}

bool VirtualMicrophone::wait_played(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    // True once every queued clip sample was written into the pipe, not once the server read it.
    return changed_.wait_for(guard, limit, [&] { return queued_samples_ == 0; });
}

std::uint64_t VirtualMicrophone::rebases() const {
    std::lock_guard guard(lock_);
    return rebases_;
}

void VirtualMicrophone::feed(std::stop_token stop) {
    // A write after the source was unloaded fails with EPIPE on this thread instead of ending the
    // whole test process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // Blocked for this thread only; `pthread_sigmask` leaves the test's other threads as they
    // were.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // Counts interleaved values: 48000 Hz stereo gives 1920 per block.
    const std::size_t block_samples = std::size_t(spec_.rate) * spec_.channels * kBlock.count() / 1000;
    // Seeded from the spec, so a given spec gives the same noise every run.
    std::mt19937 noise_source(spec_.rate + spec_.channels);
    // A room's faint noise, about -65 dB: a real microphone is never exactly zero.
    std::uniform_int_distribution<int> noise(-20, 20);
    std::vector<std::uint8_t> pending;  // bytes of the current block not yet in the pipe
    std::size_t pending_clip = 0;       // clip samples among them
    auto next = Clock::now();
    while (!stop.stop_requested()) {
        if (pending.empty()) {
            std::vector<std::int16_t> block;
            {
                std::lock_guard guard(lock_);
                // Clips are taken from the front: one clip can span blocks and several short ones
                // can share a block.
                while (block.size() < block_samples && !queue_.empty()) {
                    auto& clip = queue_.front();
                    const std::size_t n = std::min(block_samples - block.size(), clip.size());
                    block.insert(block.end(), clip.begin(), clip.begin() + std::ptrdiff_t(n));
                    clip.erase(clip.begin(), clip.begin() + std::ptrdiff_t(n));
                    if (clip.empty()) queue_.pop_front();
                }
            }
            // Taken before the noise padding, so only clip samples are counted off later.
            pending_clip = block.size();
            while (block.size() < block_samples) block.push_back(std::int16_t(noise(noise_source)));
            pending.resize(block.size() * 2);
            for (std::size_t i = 0; i < block.size(); ++i) {
                // Low byte first, as s16le asks.
                pending[2 * i] = std::uint8_t(std::uint16_t(block[i]) & 0xff);
                pending[2 * i + 1] = std::uint8_t(std::uint16_t(block[i]) >> 8);
            }
        }
        // Into the pipe until the block's time is up. While nobody records the source leaves the
        // pipe full: the block waits, and a clip does not move on.
        next += kBlock;
        while (!pending.empty() && !stop.stop_requested()) {
            ssize_t n = write(fd_, pending.data(), pending.size());
            if (n > 0) {
                // A partial write drops the written prefix and writes the rest.
                pending.erase(pending.begin(), pending.begin() + n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // the source is gone
            // Polls at most 5 ms at a time, so a stop request is seen soon.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
            // Past the block's time, the unwritten bytes stay in `pending` and go first next
            // round, before any new block is made.
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, int(std::min<std::int64_t>(left.count(), 5)));
        }
        // Clip samples count as played only once the whole block is in the pipe.
        if (pending.empty() && pending_clip > 0) {
            std::lock_guard guard(lock_);
            queued_samples_ -= pending_clip;
            pending_clip = 0;
            changed_.notify_all();
        }
        const auto now = Clock::now();
        // More than five blocks (100 ms) late.
        if (now > next + 5 * kBlock) {
            // Fallen behind: go on from now instead of catching up in a burst.
            next = now;
            std::lock_guard guard(lock_);
            ++rebases_;
        } else if (now < next) {
            std::unique_lock guard(lock_);
            // Sleeps until the block's time; the destructor's notify with a stop request ends it
            // early.
            changed_.wait_until(guard, next, [&] { return stop.stop_requested(); });
        }
    }
}

// --- the server

Result<std::unique_ptr<SoundServer>> SoundServer::start(const std::filesystem::path& folder, ServerOptions options) {
    std::unique_ptr<SoundServer> server(new SoundServer());
    server->folder_ = folder;
    const auto runtime = folder / "runtime";
    const auto home = folder / "home";
    // Errors here are ignored; one that matters shows as a server that does not answer.
    std::error_code ec;
    std::filesystem::create_directories(runtime, ec);
    std::filesystem::create_directories(home, ec);
    // The runtime folder becomes 0700.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ec);
    const std::string socket = (folder / "native").string();
    server->address_ = "unix:" + socket;
    {
        // In a scope of their own so both files are flushed and closed before pulseaudio reads
        // them.
        std::ofstream script(folder / "server.pa");
        script << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n";
        if (options.null_sink) script << "load-module module-null-sink sink_name=speakers\n";
        std::ofstream client(folder / "client.conf");
        // A client using this config does not start a server of its own.
        client << "autospawn = no\n";
    }
    // `-n` skips the default script and `-F` runs this one; `--exit-idle-time=-1` keeps the server
    // up with no client.
    server->pid_ = spawn_child({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                "--disallow-exit=yes", "--log-target=file:" + (folder / "server.log").string(), "-F",
                                (folder / "server.pa").string()},
                               {.env = {{"XDG_RUNTIME_DIR", runtime.string()},
                                        // Device names in English whatever the machine's language.
                                        {"LC_ALL", "C"},
                                        {"HOME", home.string()},
                                        {"XDG_CONFIG_HOME", (home / "config").string()},
                                        {"PULSE_STATE_PATH", (home / "state").string()},
                                        {"PULSE_CLIENTCONFIG", (folder / "client.conf").string()}}});
    if (server->pid_ < 0) return fail(errno_text("fork"));
    // The server is up once its socket answers; it may end first (pulseaudio missing, a bad script).
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!socket_answers(socket)) {
        int status = 0;
        if (waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
            // Marked reaped so neither the destructor nor `crash` signals a pid that may be
            // reused.
            server->reaped_ = true;
            return fail("pulseaudio ended at start (status " + std::to_string(status) + "); see " +
                        (folder / "server.log").string());
        }
        // The socket is tried every 10 ms for up to 30 s.
        if (Clock::now() > until) return fail("pulseaudio did not answer on " + socket + " within 30 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server;
}

SoundServer::~SoundServer() {
    if (pid_ > 0 && !reaped_) {
        // SIGTERM first, checked every 5 ms for 5 s, then SIGKILL and a blocking wait.
        kill(pid_, SIGTERM);
        int status = 0;
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

std::vector<std::pair<std::string, std::string>> SoundServer::client_env() const {
    return {{"PULSE_SERVER", address_},
            {"PULSE_CLIENTCONFIG", (folder_ / "client.conf").string()},
            {"PULSE_COOKIE", (folder_ / "cookie").string()}};
}

Result<std::string> SoundServer::pactl(std::vector<std::string> args) const {
    // `-s` makes each command talk to this server only.
    args.insert(args.begin(), {"pactl", "-s", address_});
    return run_program(args, client_env());
}

std::string SoundServer::who_records() const {
    std::string said;
    for (const char* what : {"sources", "source-outputs"}) {
        auto listed = pactl({"list", "short", what});
        // A listing that fails is reported by its error text instead of failing the whole answer.
        said += std::string(what) + ":\n" + (listed ? *listed : listed.error() + "\n");
    }
    return said;
}

Result<std::shared_ptr<VirtualMicrophone>> SoundServer::add_microphone(const MicrophoneSpec& spec) {
    const auto fifo = folder_ / (spec.source + ".fifo");
    std::string description = spec.description;
    // The name goes inside both quotes of the module's argument.
    std::erase_if(description, [](char c) { return c == '"' || c == '\'' || c == '\\'; });
    auto loaded = pactl({"load-module", "module-pipe-source", "source_name=" + spec.source, "file=" + fifo.string(),
                         "format=s16le", "rate=" + std::to_string(spec.rate), "channels=" + std::to_string(spec.channels),
                         "source_properties='device.description=\"" + description + "\"'"});
    if (!loaded) return fail(loaded.error());
    // `load-module` prints the module's index; text that is no number gives 0.
    const auto module = std::uint32_t(std::strtoul(loaded->c_str(), nullptr, 10));
    // The source holds its end open from now on; shrink the pipe while it is still empty.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errno_text("open " + fifo.string()));
    // `F_SETPIPE_SZ` takes at least a page, so 4096 stays as asked on common systems.
    if (fcntl(fd, F_SETPIPE_SZ, kPipeBytes) < 0) {
        close(fd);
        return fail(errno_text("F_SETPIPE_SZ " + fifo.string()));
    }
    // The module index is kept for `remove_microphone` to unload it.
    return std::shared_ptr<VirtualMicrophone>(new VirtualMicrophone(spec, module, fd));
}

Result<void> SoundServer::remove_microphone(VirtualMicrophone& microphone) {
    // After unloading, the feeder's next write fails with EPIPE and `feed` returns, the microphone
    // object staying alive.
    auto done = pactl({"unload-module", std::to_string(microphone.module())});
    if (!done) return fail(done.error());
    return {};
}

Result<void> SoundServer::set_default_source(const std::string& source) {
    auto done = pactl({"set-default-source", source});
    if (!done) return fail(done.error());
    return {};
}

void SoundServer::crash() {
    // Nothing to do when the server never started or was already reaped.
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling or waiting again.
    reaped_ = true;
}

}  // namespace vexo::desktoptest
