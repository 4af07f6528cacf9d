#include "platform/rtaudio_microphone.hpp"

#include <RtAudio.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace vexo::platform {

void RtAudioClient::abort() {
    if (auto* library = rt()) library->abortStream();
}

namespace {

// RtAudio calls its error callback without a user pointer, on the thread that met the fault: the
// caller's own thread while a stream opens or starts, and the stream's thread while it runs. So the
// text waits in a slot of that thread, and whoever works on that thread next takes it. Whether
// warnings count is the backend's, set on the calling thread before it calls the library (the
// stream's thread keeps them, which only a backend whose faults end the stream there reads).
thread_local std::optional<std::string> t_fault;
thread_local MicrophoneRules::Warnings t_warnings = MicrophoneRules::Warnings::kept;

void keep_fault(RtAudioError::Type type, const std::string& text) {
    if (type == RtAudioError::DEBUG_WARNING) return;
    if (type == RtAudioError::WARNING && t_warnings == MicrophoneRules::Warnings::passed_over) return;
    if (!t_fault) t_fault = text;
}

std::optional<std::string> take_fault() {
    auto fault = std::move(t_fault);
    t_fault.reset();
    return fault;
}

// RtAudio's PulseAudio backend collects the devices into state of the whole process (the list and
// the main loop its callbacks end): two threads listing at once (the settings page's list and a
// hold's capture) corrupt each other's list or never return. Every listing, and every open (which
// lists again), takes its turn.
std::mutex& library_listing() {
    static std::mutex lock;
    return lock;
}

// What one listing found about one input device.
struct DeviceFacts {
    unsigned index = 0;
    std::string name;
    AudioConfig config;
    bool is_default = false;
};

AudioConfig config_of(const RtAudio::DeviceInfo& info, MicrophoneRules::RateUnsaid rate_unsaid) {
    AudioConfig config;
    config.channels = static_cast<std::uint16_t>(info.inputChannels);
    config.sample_rate = info.preferredSampleRate;
    if (config.sample_rate == 0 && rate_unsaid == MicrophoneRules::RateUnsaid::highest_offered &&
        !info.sampleRates.empty())
        config.sample_rate = info.sampleRates.back();
    // The device's own sample type: the system converts to it, or records in it.
    if (info.nativeFormats & RTAUDIO_FLOAT32) config.format = SampleFormat::f32;
    else if (info.nativeFormats & RTAUDIO_SINT16) config.format = SampleFormat::i16;
    else if (info.nativeFormats & (RTAUDIO_SINT32 | RTAUDIO_SINT24)) config.format = SampleFormat::i32;
    else if (info.nativeFormats & RTAUDIO_SINT8) config.format = SampleFormat::i8;
    else config.format = SampleFormat::f64;
    return config;
}

// The devices that record, in the system's order. A device that cannot be asked about is left out,
// and so is one that only hears what the machine plays: the default among the rest is the system's
// default, and without one the `no_default` rule chooses among the rest.
std::vector<DeviceFacts> list_devices(RtAudioClient& client, const MicrophoneRules& rules) {
    std::vector<DeviceFacts> out;
    RtAudio* rt = client.rt();
    if (!rt || !client.can_list()) return out;
    t_warnings = rules.warnings;
    std::lock_guard turn(library_listing());
    unsigned count = 0;
    try {
        count = rt->getDeviceCount();
    } catch (const std::exception&) {
        take_fault();
        return out;
    }
    for (unsigned i = 0; i < count; ++i) {
        try {
            RtAudio::DeviceInfo info = rt->getDeviceInfo(i);
            if (!info.probed || info.inputChannels == 0) continue;
            if (info.name.empty() && rules.unnamed == MicrophoneRules::Unnamed::left_out) continue;
            if (!client.hears_the_room(info.name)) continue;
            out.push_back({i, info.name, config_of(info, rules.rate_unsaid), info.isDefaultInput});
        } catch (const std::exception&) {
            continue;
        }
    }
    take_fault();
    return out;
}

class Stream final : public AudioStream {
public:
    Stream(std::shared_ptr<const MicrophoneRules> rules, AudioConfig config, StreamCallbacks callbacks)
        : rules_(std::move(rules)), client_(rules_->client()), config_(config), callbacks_(std::move(callbacks)) {}

    ~Stream() override {
        client_->stopping();
        RtAudio* rt = client_->rt();
        if (!rt) return;
        try {
            if (rt->isStreamRunning()) client_->abort();
        } catch (const std::exception&) {
        }
        try {
            // Joins the stream's thread: no callback runs after this.
            if (rt->isStreamOpen()) rt->closeStream();
        } catch (const std::exception&) {
        }
        take_fault();
    }

    Result<void> open(const std::string& name, unsigned index_hint) {
        RtAudio* rt = client_->rt();
        if (!rt) return fail(rules_->unreachable);
        auto devices = list_devices(*client_, *rules_);
        const DeviceFacts* device = nullptr;
        for (const auto& d : devices) {
            if (d.name != name) continue;
            if (!device || d.index == index_hint) device = &d;
        }
        if (!device) return fail("the microphone \"" + name + "\" is not connected any more");

        RtAudioFormat format = 0;
        switch (config_.format) {
            case SampleFormat::f32: format = RTAUDIO_FLOAT32; break;
            case SampleFormat::i16: format = RTAUDIO_SINT16; break;
            default: return fail(rules_->format_refused + std::string(sample_format_name(config_.format)));
        }
        RtAudio::StreamParameters input;
        input.deviceId = device->index;
        input.nChannels = config_.channels;
        input.firstChannel = 0;
        RtAudio::StreamOptions options;
        options.streamName = "dictation";
        // Chunks of 10 ms: the level meter and the live words see the voice without delay.
        unsigned frames = std::max(1u, config_.sample_rate / 100);
        client_->opening();
        t_warnings = rules_->warnings;
        take_fault();
        std::optional<std::string> fault;
        try {
            std::lock_guard turn(library_listing());
            rt->openStream(nullptr, &input, format, config_.sample_rate, &frames, &Stream::on_audio, this, &options,
                           &keep_fault);
        } catch (const std::exception& e) {
            fault = e.what();
        }
        if (auto kept = take_fault(); !fault) fault = kept;
        if (!rt->isStreamOpen()) {
            std::string text = fault ? *fault : "the microphone \"" + name + "\" could not be opened";
            if (auto cause = client_->open_failure_cause()) text += ": " + *cause;
            return fail(text);
        }
        client_->opened(name, [this](const std::string& text) { lose(text); });
        return {};
    }

    Result<void> play() override {
        RtAudio* rt = client_->rt();
        if (rt->isStreamRunning()) return {};
        client_->starting();
        t_warnings = rules_->warnings;
        take_fault();
        try {
            rt->startStream();
        } catch (const std::exception& e) {
            take_fault();
            return fail(e.what());
        }
        auto fault = take_fault();
        if (!rt->isStreamRunning()) return fail(fault ? *fault : "the microphone could not be started");
        return client_->started(fault, [this](const std::string& text) { lose(text); });
    }

private:
    // On the stream's own thread. Where faults end the stream there, a failed read is told by
    // RtAudio just before it calls here with the last chunk again: that chunk is not audio, and the
    // stream cannot recover, so it ends.
    static int on_audio(void*, void* input, unsigned frames, double, RtAudioStreamStatus status, void* self) {
        auto& s = *static_cast<Stream*>(self);
        const bool ends_here = s.rules_->thread_faults == MicrophoneRules::ThreadFaults::end_the_stream;
        const int stop = ends_here ? 2 : 0;
        if (ends_here) {
            if (auto fault = take_fault()) {
                s.lose(*fault);
                return stop;
            }
        }
        std::lock_guard guard(s.delivering_);
        if (s.ended_) return stop;
        const bool early = !s.delivered_ && s.rules_->early_overflow == MicrophoneRules::EarlyOverflow::passed_over;
        if ((status & RTAUDIO_INPUT_OVERFLOW) && !s.overflow_told_ && !early) {
            s.overflow_told_ = true;
            if (s.callbacks_.on_error) s.callbacks_.on_error(s.rules_->dropped);
        }
        if (!input) return 0;
        s.delivered_ = true;
        const std::size_t n = std::size_t(frames) * s.config_.channels;
        if (s.config_.format == SampleFormat::f32) {
            if (s.callbacks_.on_f32) s.callbacks_.on_f32({static_cast<const float*>(input), n});
        } else if (s.callbacks_.on_i16) {
            s.callbacks_.on_i16({static_cast<const std::int16_t*>(input), n});
        }
        return 0;
    }

    // The stream's end, from its own thread, the client's (a device gone) or the start: told once,
    // and no chunk is delivered after it.
    void lose(const std::string& text) {
        {
            std::lock_guard guard(delivering_);
            if (ended_) return;
            ended_ = true;
        }
        if (callbacks_.on_error) callbacks_.on_error(text);
        if (callbacks_.on_ended) callbacks_.on_ended();
    }

    const std::shared_ptr<const MicrophoneRules> rules_;
    const std::unique_ptr<RtAudioClient> client_;
    AudioConfig config_;
    StreamCallbacks callbacks_;
    std::mutex delivering_;       // a chunk on its way, or the end being decided
    bool ended_ = false;          // under `delivering_`
    bool delivered_ = false;      // the stream's thread only
    bool overflow_told_ = false;  // the stream's thread only
};

class Device final : public AudioDevice {
public:
    Device(std::shared_ptr<const MicrophoneRules> rules, DeviceFacts facts)
        : rules_(std::move(rules)), facts_(std::move(facts)) {}

    Result<std::string> name() const override {
        if (facts_.name.empty()) return fail(rules_->system_name + " gives this microphone no name");
        return facts_.name;
    }

    Result<AudioConfig> default_input_config() const override {
        if (facts_.config.channels == 0 || facts_.config.sample_rate == 0)
            return fail(rules_->system_name + " gives no recording format for \"" + facts_.name + "\"");
        return facts_.config;
    }

    Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioConfig& config,
                                                            StreamCallbacks callbacks) override {
        auto stream = std::make_unique<Stream>(rules_, config, std::move(callbacks));
        if (auto opened = stream->open(facts_.name, facts_.index); !opened) return fail(opened.error());
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

private:
    const std::shared_ptr<const MicrophoneRules> rules_;
    DeviceFacts facts_;
};

class Microphones final : public Audio {
public:
    explicit Microphones(MicrophoneRules rules) : rules_(std::make_shared<const MicrophoneRules>(std::move(rules))) {}

    Result<std::vector<std::shared_ptr<AudioDevice>>> input_devices() override {
        std::vector<std::shared_ptr<AudioDevice>> out;
        auto client = rules_->client();
        if (!client->rt()) return fail(rules_->unreachable);
        for (auto& d : list_devices(*client, *rules_)) out.push_back(std::make_shared<Device>(rules_, std::move(d)));
        return out;
    }

    std::shared_ptr<AudioDevice> default_input_device() override {
        auto client = rules_->client();
        auto devices = list_devices(*client, *rules_);
        for (auto& d : devices)
            if (d.is_default) return std::make_shared<Device>(rules_, std::move(d));
        if (!devices.empty() && rules_->no_default == MicrophoneRules::NoDefault::first_device)
            return std::make_shared<Device>(rules_, std::move(devices.front()));
        return nullptr;
    }

    std::unique_ptr<AudioWatch> watch_input_devices(std::function<void()> changed) override {
        return rules_->watch ? rules_->watch(std::move(changed)) : nullptr;
    }

private:
    const std::shared_ptr<const MicrophoneRules> rules_;
};

}  // namespace

std::unique_ptr<Audio> make_rtaudio_microphones(MicrophoneRules rules) {
    return std::make_unique<Microphones>(std::move(rules));
}

}  // namespace vexo::platform
