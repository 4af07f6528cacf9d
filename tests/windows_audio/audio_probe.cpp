// The Windows side of the microphone tests under Wine: a hold's capture thread on the WASAPI
// facility, driven by the Linux test that owns the sound server (wine_audio_test.cpp). It prints
// what it found, one fact a line, and flushes each line at once so the driver can act on it.
//   audio_probe devices                the default microphone, then every microphone
//   audio_probe tone [MICROPHONE]      a second of what the microphone hears: rate, level, pitch
//   audio_probe until-ended            records until the microphone's stream ends
// The capture's own log lines come out among them.
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dictation/capture.hpp"
#include "platform/windows/audio.hpp"

namespace {

using namespace std::chrono_literals;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Checks `done` every few milliseconds until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

int devices(vexo::platform::Audio& audio) {
    if (auto device = audio.default_input_device()) say("default: " + device->name().value_or("?"));
    else say("default: none");
    auto all = audio.input_devices();
    if (!all) {
        say("devices: error: " + all.error());
        return 1;
    }
    for (const auto& d : *all) {
        const auto config = d->default_input_config();
        say("device: " + d->name().value_or("?") + " (" +
            (config ? std::to_string(config->channels) + " ch, " + std::to_string(config->sample_rate) + " Hz, " +
                          std::string(vexo::platform::sample_format_name(config->format))
                    : config.error()) +
            ")");
    }
    return 0;
}

int capture(vexo::platform::Audio& audio, bool tone, std::optional<std::string> microphone) {
    auto buffer = std::make_shared<vexo::CaptureBuffer>();
    auto [stop_sender, stop_receiver] = vexo::capture_stop_channel();
    auto [report_sender, report_receiver] = vexo::capture_report_channel();
    std::thread thread([&audio, buffer, r = std::move(stop_receiver), s = std::move(report_sender),
                        microphone]() mutable { vexo::run_capture(audio, buffer, std::move(r), std::move(s), microphone); });
    auto report = report_receiver.wait_for(30s);
    int status = 0;
    auto length = [&] { return vexo::capture_snapshot(*buffer).samples.size(); };
    if (!report) {
        say("report: none");
        status = 1;
    } else if (!*report) {
        say("report: error: " + report->error());
    } else {
        say("report: opened");
        const std::uint32_t rate = buffer->rate.load();
        say("rate: " + std::to_string(rate));
        if (tone) {
            // A second and a half, of which the last second is measured (the start may be a
            // moment of the room's noise).
            if (!eventually([&] { return length() >= rate * 3 / 2; }, 30s)) {
                say("tone: too little arrived (" + std::to_string(length()) + " samples)");
                status = 1;
            } else {
                const auto snapshot = vexo::capture_snapshot(*buffer);
                const std::span<const float> last(snapshot.samples.end() - rate, snapshot.samples.end());
                const auto heard = vexo::resample_to_16k(last, rate);
                double squares = 0;
                std::size_t crossings = 0;
                for (std::size_t i = 0; i < heard.size(); ++i) {
                    squares += double(heard[i]) * heard[i];
                    if (i > 0 && (heard[i - 1] < 0) != (heard[i] < 0)) ++crossings;
                }
                const double seconds = double(heard.size()) / 16000.0;
                char line[96];
                std::snprintf(line, sizeof line, "tone: rms=%.4f hz=%.1f", std::sqrt(squares / double(heard.size())),
                              double(crossings) / 2.0 / seconds);
                say(line);
            }
        } else {
            // The driver unplugs the microphone once it reads the report.
            say(eventually([&] { return buffer->ended.load(); }, 30s) ? "ended" : "not ended");
        }
    }
    stop_sender.send();
    thread.join();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return 2;
    // The capture's log lines (a microphone's errors) go where the driver reads.
    _dup2(_fileno(stdout), _fileno(stderr));
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    auto audio = vexo::platform::windows_desktop::make_wasapi_audio();
    if (args[0] == "devices") return devices(*audio);
    if (args[0] == "tone")
        return capture(*audio, true, args.size() > 1 ? std::optional<std::string>(args[1]) : std::nullopt);
    if (args[0] == "until-ended") return capture(*audio, false, std::nullopt);
    return 2;
}
