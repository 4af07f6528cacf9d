#include "platform/linux/rtaudio_audio.hpp"

#include "platform/rtaudio_microphone.hpp"

#include <RtAudio.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace vexo::platform::linux_desktop {
namespace {

// Whether the server can be asked through RtAudio. RtAudio 5.2 copies the server's default sink
// and source names without looking, so a server without a sink or without a source (a machine with
// no sound card, a bare PipeWire) would crash the program the moment the devices are listed; and a
// server that is not running would be started on demand. So the server is asked first, directly,
// without starting one.
//
// The same asking tells the monitors apart. The server makes a monitor source of every output,
// which records what that output plays, and RtAudio lists each one as an input named by its
// description ("Monitor of ..."), with nothing to tell it from a microphone. When the last real
// microphone goes (a USB one pulled), the server makes such a monitor its default source: recorded,
// a hold would hear the speakers, or silence.
struct ServerFacts {
    bool reachable = false;
    bool default_sink = false;
    bool default_source = false;
    // The descriptions (the names RtAudio lists) of the sources that hear the room, and of the
    // monitors.
    std::set<std::string> microphones;
    std::set<std::string> monitors;
};

// The name RtAudio gives a source: its description property, as the server's own description.
std::string listed_name(const pa_source_info& info) {
    if (const char* said = pa_proplist_gets(info.proplist, PA_PROP_DEVICE_DESCRIPTION)) return said;
    return info.description ? info.description : "";
}

ServerFacts ask_server() {
    ServerFacts facts;
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return facts;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "vexo-dictation");
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        struct Reply {
            ServerFacts* facts;
            int answers = 0;      // of the two questions
            bool listed = false;  // the sources' list came whole
        } reply{&facts};
        pa_operation* info = nullptr;
        pa_operation* sources = nullptr;
        bool asked = false;
        while (reply.answers < 2 && std::chrono::steady_clock::now() < until) {
            const auto state = pa_context_get_state(context);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
            if (state == PA_CONTEXT_READY && !asked) {
                asked = true;
                info = pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* said, void* user) {
                        auto* r = static_cast<Reply*>(user);
                        r->facts->reachable = true;
                        r->facts->default_sink = said && said->default_sink_name && *said->default_sink_name;
                        r->facts->default_source = said && said->default_source_name && *said->default_source_name;
                        ++r->answers;
                    },
                    &reply);
                sources = pa_context_get_source_info_list(
                    context,
                    [](pa_context*, const pa_source_info* said, int end, void* user) {
                        auto* r = static_cast<Reply*>(user);
                        if (end != 0) {
                            r->listed = end > 0;
                            ++r->answers;
                            return;
                        }
                        if (!said) return;
                        const bool monitor = said->monitor_of_sink != PA_INVALID_INDEX;
                        (monitor ? r->facts->monitors : r->facts->microphones).insert(listed_name(*said));
                    },
                    &reply);
                if (!info || !sources) break;
            }
            if (pa_mainloop_prepare(loop, 100000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) break;
        }
        if (info) pa_operation_unref(info);
        if (sources) pa_operation_unref(sources);
        // Without the sources' whole list nothing can be told apart: the devices are not listed.
        if (reply.answers < 2 || !reply.listed) facts.reachable = false;
        pa_context_disconnect(context);
    }
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    return facts;
}

// A connection to the sound server on a thread of its own that sleeps until the server tells it
// something: `on_state` and `on_event` (given `user`) run on that thread. Made last in its owner, so
// it ends first, before what the callbacks touch.
class ServerSubscription {
public:
    ServerSubscription(const char* name, pa_context_notify_cb_t on_state, pa_context_subscribe_cb_t on_event,
                       void* user) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name);
        if (!context_) return;
        pa_context_set_state_callback(context_, on_state, user);
        pa_context_set_subscribe_callback(context_, on_event, user);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
        pa_threaded_mainloop_start(loop_);
    }

    ~ServerSubscription() {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    ServerSubscription(const ServerSubscription&) = delete;
    ServerSubscription& operator=(const ServerSubscription&) = delete;

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// Watches the server while a stream records from a source: when the source goes away (a device
// unplugged, its module unloaded) the server would quietly move the recording to another source,
// perhaps the speakers' monitor, and the hold would go on recording something else. `on_lost` is
// called once, on the watch's own thread, when no source of that name is left or the connection
// to the server fails.
class SourceWatch {
public:
    SourceWatch(std::string description, std::function<void(const std::string&)> on_lost)
        : description_(std::move(description)), on_lost_(std::move(on_lost)),
          server_("vexo-dictation microphone watch", &SourceWatch::on_state, &SourceWatch::on_event, this) {}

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
    bool found_ = false;  // the watch's thread only
    bool told_ = false;   // the watch's thread only
    ServerSubscription server_;
};

// Follows the server's sources for `Audio::watch_input_devices`: a source added or removed, or
// another default, is told; the watch's thread sleeps in the server's connection in between. A
// connection that fails (the server went away) is told once, as the devices' end, and the watch
// ends with it.
class InputsWatch final : public AudioWatch {
public:
    explicit InputsWatch(std::function<void()> changed)
        : changed_(std::move(changed)),
          server_("vexo-dictation microphone list", &InputsWatch::on_state, &InputsWatch::on_event, this) {}

private:
    static void on_state(pa_context* context, void* user) {
        auto& w = *static_cast<InputsWatch*>(user);
        switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY: {
                const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                                      PA_SUBSCRIPTION_MASK_SERVER);
                if (auto* op = pa_context_subscribe(context, mask, nullptr, nullptr)) pa_operation_unref(op);
                break;
            }
            case PA_CONTEXT_FAILED:
                w.changed_();
                break;
            default:
                break;
        }
    }

    static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user) {
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // A source's own changes (its volume, a recording starting on it) leave the list as it was.
        const bool source_came_or_went = facility == PA_SUBSCRIPTION_EVENT_SOURCE && what != PA_SUBSCRIPTION_EVENT_CHANGE;
        // The server's changes include another default source.
        const bool server_changed = facility == PA_SUBSCRIPTION_EVENT_SERVER;
        if (source_came_or_went || server_changed) static_cast<InputsWatch*>(user)->changed_();
    }

    std::function<void()> changed_;
    ServerSubscription server_;
};

// One client of the sound server: RtAudio is asked only when the server answered directly, and a
// stream's source is watched while it records.
class ServerClient final : public RtAudioClient {
public:
    ServerClient() : rt_(std::make_unique<RtAudio>(RtAudio::LINUX_PULSE)) { rt_->showWarnings(false); }

    RtAudio* rt() override { return rt_.get(); }
    bool can_list() override {
        server_ = ask_server();
        return server_.reachable && server_.default_source && server_.default_sink;
    }
    // A name both a monitor and a microphone have stays listed: a microphone is never hidden.
    bool hears_the_room(const std::string& name) override {
        return !server_.monitors.contains(name) || server_.microphones.contains(name);
    }
    void opened(const std::string& description, LoseStream lose) override {
        watch_ = std::make_unique<SourceWatch>(description, std::move(lose));
    }
    void stopping() override { watch_.reset(); }

private:
    std::unique_ptr<RtAudio> rt_;
    ServerFacts server_;  // as the latest `can_list` found it
    std::unique_ptr<SourceWatch> watch_;
};

}  // namespace

std::unique_ptr<Audio> make_rtaudio_audio() {
    MicrophoneRules rules;
    rules.client = [] { return std::make_unique<ServerClient>(); };
    rules.system_name = "the sound server";
    rules.unreachable = "the sound server could not be reached";
    rules.format_refused = "the sound server does not record as ";
    rules.dropped = "the sound server dropped some of the microphone's audio";
    rules.watch = [](std::function<void()> changed) -> std::unique_ptr<AudioWatch> {
        return std::make_unique<InputsWatch>(std::move(changed));
    };
    // The server lists a source without a description as it is, names its default source (else
    // its first one records), keeps a rate list for a source without a preferred rate, and a
    // failed read on the stream's thread ends the stream.
    rules.unnamed = MicrophoneRules::Unnamed::listed;
    rules.rate_unsaid = MicrophoneRules::RateUnsaid::highest_offered;
    rules.no_default = MicrophoneRules::NoDefault::first_device;
    rules.warnings = MicrophoneRules::Warnings::kept;
    rules.thread_faults = MicrophoneRules::ThreadFaults::end_the_stream;
    rules.early_overflow = MicrophoneRules::EarlyOverflow::told;
    return make_rtaudio_microphones(std::move(rules));
}

}  // namespace vexo::platform::linux_desktop
