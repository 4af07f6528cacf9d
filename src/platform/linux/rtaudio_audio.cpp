#include "platform/linux/rtaudio_audio.hpp"

#include <RtAudio.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include <optional>
#include <string>
#include <vector>

namespace vexo::platform::linux_desktop {
namespace {

// RtAudio calls its error callback without a user pointer, on the thread that met the fault: the
// caller's own thread while a stream opens or starts, and the stream's thread while it runs (each
// stream has a thread of its own). So the text waits in a slot of that thread, and whoever works on
// that thread next takes it.
thread_local std::optional<std::string> t_fault;

void keep_fault(RtAudioError::Type type, const std::string& text) {
    if (type == RtAudioError::DEBUG_WARNING) return;
    if (!t_fault) t_fault = text;
}

std::optional<std::string> take_fault() {
    auto fault = std::move(t_fault);
    t_fault.reset();
    return fault;
}

// Whether the server can be asked through RtAudio. RtAudio 5.2 copies the server's default sink
// and source names without looking, so a server without a sink or without a source (a machine with
// no sound card, a bare PipeWire) would crash the program the moment the devices are listed; and a
// server that is not running would be started on demand. So the server is asked first, directly,
// without starting one.
struct ServerFacts {
    bool reachable = false;
    bool default_sink = false;
    bool default_source = false;
};

ServerFacts ask_server() {
    ServerFacts facts;
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return facts;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "vexo-dictation");
    bool answered = false;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        pa_operation* asked = nullptr;
        struct Reply {
            ServerFacts* facts;
            bool* answered;
        } reply{&facts, &answered};
        while (!answered && std::chrono::steady_clock::now() < until) {
            const auto state = pa_context_get_state(context);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
            if (state == PA_CONTEXT_READY && !asked) {
                asked = pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* user) {
                        auto* r = static_cast<Reply*>(user);
                        r->facts->reachable = true;
                        r->facts->default_sink = info && info->default_sink_name && *info->default_sink_name;
                        r->facts->default_source = info && info->default_source_name && *info->default_source_name;
                        *r->answered = true;
                    },
                    &reply);
                if (!asked) break;
            }
            if (pa_mainloop_prepare(loop, 100000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) break;
        }
        if (asked) pa_operation_unref(asked);
        pa_context_disconnect(context);
    }
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    return facts;
}

// What one enumeration found about one input source.
struct SourceInfo {
    unsigned index = 0;
    std::string name;
    AudioConfig config;
    bool is_default = false;
};

AudioConfig config_of(const RtAudio::DeviceInfo& info) {
    AudioConfig config;
    config.channels = static_cast<std::uint16_t>(info.inputChannels);
    config.sample_rate = info.preferredSampleRate;
    if (config.sample_rate == 0 && !info.sampleRates.empty()) config.sample_rate = info.sampleRates.back();
    // The server converts to whichever format the stream asks for; float is its own mixing format.
    if (info.nativeFormats & RTAUDIO_FLOAT32) config.format = SampleFormat::f32;
    else if (info.nativeFormats & RTAUDIO_SINT16) config.format = SampleFormat::i16;
    else if (info.nativeFormats & RTAUDIO_SINT32) config.format = SampleFormat::i32;
    else if (info.nativeFormats & RTAUDIO_SINT8) config.format = SampleFormat::i8;
    else config.format = SampleFormat::f64;
    return config;
}

// The sources that record, in the server's order. A source that cannot be asked about is left out.
std::vector<SourceInfo> list_sources(RtAudio& rt) {
    std::vector<SourceInfo> out;
    const auto server = ask_server();
    if (!server.reachable || !server.default_source || !server.default_sink) return out;
    unsigned count = 0;
    try {
        count = rt.getDeviceCount();
    } catch (const std::exception&) {
        return out;
    }
    for (unsigned i = 0; i < count; ++i) {
        try {
            RtAudio::DeviceInfo info = rt.getDeviceInfo(i);
            if (!info.probed || info.inputChannels == 0) continue;
            out.push_back({i, info.name, config_of(info), info.isDefaultInput});
        } catch (const std::exception&) {
            continue;
        }
    }
    take_fault();
    return out;
}

// Watches the server while a stream records from a source: when the source goes away (a device
// unplugged, its module unloaded) the server would quietly move the recording to another source,
// perhaps the speakers' monitor, and the hold would go on recording something else. `on_lost` is
// called once, on the watch's own thread, when no source of that name is left or the connection
// to the server fails.
class SourceWatch {
public:
    SourceWatch(std::string description, std::function<void(const std::string&)> on_lost)
        : description_(std::move(description)), on_lost_(std::move(on_lost)) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "vexo-dictation microphone watch");
        if (!context_) return;
        pa_context_set_state_callback(context_, &SourceWatch::on_state, this);
        pa_context_set_subscribe_callback(context_, &SourceWatch::on_event, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
        pa_threaded_mainloop_start(loop_);
    }

    ~SourceWatch() {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

private:
    static void on_state(pa_context* context, void* user) {
        auto& w = *static_cast<SourceWatch*>(user);
        switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY:
                if (auto* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
                    pa_operation_unref(op);
                break;
            case PA_CONTEXT_FAILED:
                w.lost("the connection to the sound server was lost");
                break;
            default:
                break;
        }
    }

    static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t, void* user) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) return;
        auto& w = *static_cast<SourceWatch*>(user);
        w.found_ = false;
        if (auto* op = pa_context_get_source_info_list(context, &SourceWatch::on_source, user)) pa_operation_unref(op);
    }

    static void on_source(pa_context*, const pa_source_info* info, int end, void* user) {
        auto& w = *static_cast<SourceWatch*>(user);
        if (end > 0) {
            if (!w.found_) w.lost("the microphone \"" + w.description_ + "\" was unplugged");
            return;
        }
        if (end < 0) return;
        if (info && info->description && w.description_ == info->description) w.found_ = true;
    }

    void lost(const std::string& text) {
        if (told_) return;
        told_ = true;
        on_lost_(text);
    }

    std::string description_;
    std::function<void(const std::string&)> on_lost_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool found_ = false;  // the watch's thread only
    bool told_ = false;   // the watch's thread only
};

std::unique_ptr<RtAudio> server_client() {
    auto rt = std::make_unique<RtAudio>(RtAudio::LINUX_PULSE);
    rt->showWarnings(false);
    return rt;
}

class RtStream final : public AudioStream {
public:
    RtStream(AudioConfig config, StreamCallbacks callbacks) : config_(config), callbacks_(std::move(callbacks)) {}

    ~RtStream() override {
        watch_.reset();
        try {
            if (rt_->isStreamRunning()) rt_->abortStream();
        } catch (const std::exception&) {
        }
        try {
            // Joins the stream's thread: no callback runs after this.
            if (rt_->isStreamOpen()) rt_->closeStream();
        } catch (const std::exception&) {
        }
        take_fault();
    }

    Result<void> open(const std::string& name, unsigned index_hint) {
        auto sources = list_sources(*rt_);
        const SourceInfo* source = nullptr;
        for (const auto& s : sources) {
            if (s.name != name) continue;
            if (!source || s.index == index_hint) source = &s;
        }
        if (!source) return fail("the microphone \"" + name + "\" is not connected any more");

        RtAudioFormat format = 0;
        switch (config_.format) {
            case SampleFormat::f32: format = RTAUDIO_FLOAT32; break;
            case SampleFormat::i16: format = RTAUDIO_SINT16; break;
            case SampleFormat::u16:
            default:
                return fail("the sound server does not record as " + std::string(sample_format_name(config_.format)));
        }
        RtAudio::StreamParameters input;
        input.deviceId = source->index;
        input.nChannels = config_.channels;
        input.firstChannel = 0;
        RtAudio::StreamOptions options;
        options.streamName = "dictation";
        // Chunks of 10 ms: the level meter and the live words see the voice without delay.
        unsigned frames = std::max(1u, config_.sample_rate / 100);
        take_fault();
        try {
            rt_->openStream(nullptr, &input, format, config_.sample_rate, &frames, &RtStream::on_audio, this, &options,
                            &keep_fault);
        } catch (const std::exception& e) {
            take_fault();
            return fail(e.what());
        }
        auto fault = take_fault();
        if (!rt_->isStreamOpen()) return fail(fault ? *fault : "the microphone \"" + name + "\" could not be opened");
        watch_ = std::make_unique<SourceWatch>(name, [this](const std::string& text) { lose(text); });
        return {};
    }

    Result<void> play() override {
        if (rt_->isStreamRunning()) return {};
        take_fault();
        try {
            rt_->startStream();
        } catch (const std::exception& e) {
            take_fault();
            return fail(e.what());
        }
        auto fault = take_fault();
        if (!rt_->isStreamRunning()) return fail(fault ? *fault : "the microphone could not be started");
        return {};
    }

private:
    // On the stream's own thread. A failed read is reported by RtAudio just before it calls here
    // with the last chunk again: that chunk is not audio, and the stream cannot recover (the source
    // is gone or the server closed the connection), so the stream ends.
    static int on_audio(void*, void* input, unsigned frames, double, RtAudioStreamStatus status, void* self) {
        auto& s = *static_cast<RtStream*>(self);
        if (auto fault = take_fault()) {
            s.lose(*fault);
            return 2;
        }
        std::lock_guard guard(s.delivering_);
        if (s.ended_) return 2;
        if ((status & RTAUDIO_INPUT_OVERFLOW) && !s.overflow_told_) {
            s.overflow_told_ = true;
            if (s.callbacks_.on_error) s.callbacks_.on_error("the sound server dropped some of the microphone's audio");
        }
        if (!input) return 0;
        const std::size_t n = std::size_t(frames) * s.config_.channels;
        if (s.config_.format == SampleFormat::f32) {
            if (s.callbacks_.on_f32) s.callbacks_.on_f32({static_cast<const float*>(input), n});
        } else if (s.callbacks_.on_i16) {
            s.callbacks_.on_i16({static_cast<const std::int16_t*>(input), n});
        }
        return 0;
    }

    // The stream's end, from its own thread (a failed read) or the source watch's (unplugged):
    // told once, and no chunk is delivered after it.
    void lose(const std::string& text) {
        {
            std::lock_guard guard(delivering_);
            if (ended_) return;
            ended_ = true;
        }
        if (callbacks_.on_error) callbacks_.on_error(text);
        if (callbacks_.on_ended) callbacks_.on_ended();
    }

    std::unique_ptr<RtAudio> rt_ = server_client();
    AudioConfig config_;
    StreamCallbacks callbacks_;
    std::mutex delivering_;       // a chunk on its way, or the end being decided
    bool ended_ = false;          // under `delivering_`
    bool overflow_told_ = false;  // the stream's thread only
    std::unique_ptr<SourceWatch> watch_;
};

class RtDevice final : public AudioDevice {
public:
    explicit RtDevice(SourceInfo info) : info_(std::move(info)) {}

    Result<std::string> name() const override {
        if (info_.name.empty()) return fail("the sound server gives this microphone no name");
        return info_.name;
    }

    Result<AudioConfig> default_input_config() const override {
        if (info_.config.channels == 0 || info_.config.sample_rate == 0)
            return fail("the sound server gives no recording format for \"" + info_.name + "\"");
        return info_.config;
    }

    Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioConfig& config,
                                                            StreamCallbacks callbacks) override {
        auto stream = std::make_unique<RtStream>(config, std::move(callbacks));
        if (auto opened = stream->open(info_.name, info_.index); !opened) return fail(opened.error());
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

private:
    SourceInfo info_;
};

class RtAudioAudio final : public Audio {
public:
    Result<std::vector<std::shared_ptr<AudioDevice>>> input_devices() override {
        std::vector<std::shared_ptr<AudioDevice>> out;
        auto rt = server_client();
        for (auto& s : list_sources(*rt)) out.push_back(std::make_shared<RtDevice>(std::move(s)));
        return out;
    }

    std::shared_ptr<AudioDevice> default_input_device() override {
        auto rt = server_client();
        auto sources = list_sources(*rt);
        for (auto& s : sources)
            if (s.is_default) return std::make_shared<RtDevice>(std::move(s));
        // A server that names no default source: its first one, as it would record by default.
        if (!sources.empty()) return std::make_shared<RtDevice>(std::move(sources.front()));
        return nullptr;
    }
};

}  // namespace

std::unique_ptr<Audio> make_rtaudio_audio() { return std::make_unique<RtAudioAudio>(); }

}  // namespace vexo::platform::linux_desktop
