#include "platform/windows/audio.hpp"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <RtAudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtaudio_microphone.hpp"
#include "platform/windows/system_win32.hpp"

namespace vexo::platform::windows_desktop {
namespace {

// "Access is denied. (0x80070005)": the system's sentence for the code, and the code itself, which
// is all some codes of the audio engine have.
std::string hresult_text(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    // The audio engine's own codes have no sentence in the system's message table.
    const char* engine = nullptr;
    switch (hr) {
        case AUDCLNT_E_DEVICE_INVALIDATED: engine = "the microphone was unplugged or turned off"; break;
        case AUDCLNT_E_SERVICE_NOT_RUNNING: engine = "the Windows audio service is not running"; break;
        case AUDCLNT_E_ENDPOINT_CREATE_FAILED: engine = "the audio system could not make a stream for the microphone"; break;
        case AUDCLNT_E_DEVICE_IN_USE: engine = "the microphone is in use by another program"; break;
        case AUDCLNT_E_UNSUPPORTED_FORMAT: engine = "the microphone does not record in that format"; break;
        default: break;
    }
    if (engine) return std::string(engine) + " (" + code + ")";
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer) text = narrow(std::wstring_view(buffer, length));
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "the audio system failed";
    return text + " (" + code + ")";
}

// --- What RtAudio's WASAPI backend is given in place of the system's endpoint enumerator.
//
// RtAudio 5.2 starts a capture stream on its own thread with IAudioClient3's low-latency shared
// initialisation whenever the client offers it, and fails when the engine period cannot be read,
// as under Wine. And any failure on that thread (the initialisation, a device that goes away while
// it records) makes RtAudio wait for its own thread to end, from that very thread: it hangs for
// good, and the failure is never told. So the endpoints RtAudio works through are the system's own
// behind thin forwarding objects that:
// - offer IAudioClient alone, so the stream starts with the plain shared-mode initialisation every
//   WASAPI has (the microphone's own mix format, the engine's default period);
// - keep the system's text and code of the first failure, for the error the caller sees;
// - once the stream's client has failed, answer every later call as a device with nothing to say,
//   so RtAudio's thread goes on waiting harmlessly until the stream is dropped;
// - keep the capture event, which the stream's end signals so that RtAudio's thread wakes to see
//   the stop even when the device has gone quiet.

// What the endpoints saw, shared by every forwarding object of one RtAudio and by its stream.
class Endpoints {
public:
    enum class Phase { opening, starting, running, stopping };

    void set_phase(Phase phase) {
        std::lock_guard guard(lock_);
        phase_ = phase;
        if (phase == Phase::opening || phase == Phase::starting) failure_.reset();
        if (phase == Phase::starting) started_ = false;
    }

    // A call that failed. While the stream starts, its start fails with the text; while it runs,
    // the stream ends with it; at other times it is kept for the error of the call in progress.
    void failed(const char* call, HRESULT hr) {
        std::function<void(const std::string&)> lost;
        const std::string text = std::string(call) + ": " + hresult_text(hr);
        {
            std::lock_guard guard(lock_);
            if (!failure_) failure_ = text;
            if (phase_ == Phase::running && !told_lost_) {
                told_lost_ = true;
                lost = on_lost_;
            }
        }
        changed_.notify_all();
        if (lost) lost(text);
    }

    void started() {
        {
            std::lock_guard guard(lock_);
            started_ = true;
        }
        changed_.notify_all();
    }

    // The start's outcome: nothing once the stream's client has started, else the failure's text;
    // a start that says nothing within `limit` is a failure too.
    std::optional<std::string> wait_started(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, limit, [&] { return started_ || failure_.has_value(); }))
            return "the microphone did not start within " + std::to_string(limit.count() / 1000) + " s";
        if (started_ && !failure_) return std::nullopt;
        return failure_;
    }

    std::optional<std::string> failure() const {
        std::lock_guard guard(lock_);
        return failure_;
    }

    void set_on_lost(std::function<void(const std::string&)> on_lost) {
        std::lock_guard guard(lock_);
        on_lost_ = std::move(on_lost);
    }

    void set_event(HANDLE event) { event_.store(event); }
    HANDLE event() const { return event_.load(); }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    Phase phase_ = Phase::opening;
    std::optional<std::string> failure_;
    bool started_ = false;
    bool told_lost_ = false;
    std::function<void(const std::string&)> on_lost_;
    std::atomic<HANDLE> event_{nullptr};
};

// A counted reference to a system object.
template <class T>
class Com {
public:
    Com() = default;
    explicit Com(T* p) : p_(p) {}
    ~Com() {
        if (p_) p_->Release();
    }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T** out() { return &p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// The reference counting and the one interface of a forwarding object.
template <class Interface>
class Forwarder : public Interface {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

protected:
    virtual ~Forwarder() = default;

private:
    std::atomic<ULONG> refs_{1};
};

// The capture client of a started stream. A failed client (`real` null, or after a failure)
// answers as a device with no audio yet.
class CaptureClient final : public Forwarder<IAudioCaptureClient> {
public:
    CaptureClient(IAudioCaptureClient* real, std::shared_ptr<Endpoints> endpoints, std::uint32_t block_align)
        : real_(real), endpoints_(std::move(endpoints)), block_align_(block_align) {}

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position,
                                        UINT64* counter) override {
        if (!failed_ && real_) {
            const HRESULT hr = real_->GetBuffer(data, frames, flags, position, counter);
            if (SUCCEEDED(hr)) {
                // A silent packet's bytes are not audio: they are to be taken as silence.
                if (hr == S_OK && flags && (*flags & AUDCLNT_BUFFERFLAGS_SILENT) && data && *data && frames)
                    std::memset(*data, 0, std::size_t(*frames) * block_align_);
                return hr;
            }
            failed_ = true;
            endpoints_->failed("IAudioCaptureClient::GetBuffer", hr);
        }
        if (data) *data = nullptr;
        if (frames) *frames = 0;
        if (flags) *flags = 0;
        return AUDCLNT_S_BUFFER_EMPTY;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
        if (failed_ || !real_) return S_OK;
        const HRESULT hr = real_->ReleaseBuffer(frames);
        if (FAILED(hr)) {
            failed_ = true;
            endpoints_->failed("IAudioCaptureClient::ReleaseBuffer", hr);
            return S_OK;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
        if (failed_ || !real_) {
            if (frames) *frames = 0;
            return S_OK;
        }
        return real_->GetNextPacketSize(frames);
    }

private:
    Com<IAudioCaptureClient> real_;
    std::shared_ptr<Endpoints> endpoints_;
    std::uint32_t block_align_;
    bool failed_ = false;  // RtAudio's thread only
};

// The stream's audio client, offered as IAudioClient alone.
class Client final : public Forwarder<IAudioClient> {
public:
    Client(IAudioClient* real, std::shared_ptr<Endpoints> endpoints) : real_(real), endpoints_(std::move(endpoints)) {}

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration,
                                         REFERENCE_TIME period, const WAVEFORMATEX* format, LPCGUID session) override {
        if (dead_) return S_OK;
        return check("IAudioClient::Initialize", real_->Initialize(mode, flags, duration, period, format, session));
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
        if (dead_) {
            // A tenth of a second at the rate seen when the stream opened: room for RtAudio's buffer.
            if (frames) *frames = std::max<UINT32>(480, mix_rate_ / 10);
            return S_OK;
        }
        return check("IAudioClient::GetBufferSize", real_->GetBufferSize(frames));
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override {
        if (dead_) {
            if (latency) *latency = 0;
            return S_OK;
        }
        return real_->GetStreamLatency(latency);
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override {
        if (dead_) {
            if (frames) *frames = 0;
            return S_OK;
        }
        return check("IAudioClient::GetCurrentPadding", real_->GetCurrentPadding(frames));
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closest) override {
        return real_->IsFormatSupported(mode, format, closest);
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
        if (!dead_) {
            const HRESULT hr = real_->GetMixFormat(format);
            if (SUCCEEDED(hr) && format && *format) {
                const std::size_t size = sizeof(WAVEFORMATEX) + (*format)->cbSize;
                mix_.assign(reinterpret_cast<const std::uint8_t*>(*format),
                            reinterpret_cast<const std::uint8_t*>(*format) + size);
                mix_rate_ = (*format)->nSamplesPerSec;
                return hr;
            }
            check("IAudioClient::GetMixFormat", hr);
            if (mix_.empty()) return hr;
        }
        // A failed client gives the format it had when the stream opened.
        if (!format || mix_.empty()) return E_POINTER;
        *format = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(mix_.size()));
        if (!*format) return E_OUTOFMEMORY;
        std::memcpy(*format, mix_.data(), mix_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* period, REFERENCE_TIME* minimum) override {
        return real_->GetDevicePeriod(period, minimum);
    }
    HRESULT STDMETHODCALLTYPE Start() override {
        if (dead_) return S_OK;
        const HRESULT hr = check("IAudioClient::Start", real_->Start());
        if (SUCCEEDED(hr) && !dead_) endpoints_->started();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        if (dead_) return S_OK;
        return real_->Stop();
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        if (dead_) return S_OK;
        return check("IAudioClient::Reset", real_->Reset());
    }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
        endpoints_->set_event(event);
        if (dead_) return S_OK;
        return check("IAudioClient::SetEventHandle", real_->SetEventHandle(event));
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid != __uuidof(IAudioCaptureClient)) {
            if (dead_) return E_NOINTERFACE;
            return real_->GetService(iid, out);
        }
        IAudioCaptureClient* capture = nullptr;
        if (!dead_) {
            const HRESULT hr = real_->GetService(iid, reinterpret_cast<void**>(&capture));
            if (FAILED(hr)) check("IAudioClient::GetService", hr);
        }
        const std::uint32_t align =
            mix_.size() >= sizeof(WAVEFORMATEX) ? reinterpret_cast<const WAVEFORMATEX*>(mix_.data())->nBlockAlign : 0;
        *out = static_cast<IAudioCaptureClient*>(new CaptureClient(dead_ ? nullptr : capture, endpoints_, align));
        if (dead_ && capture) capture->Release();
        return S_OK;
    }

private:
    // A failed call marks the client dead and is answered as a success: RtAudio's thread must not
    // meet a failure (see above); the failure reaches the stream through the endpoints.
    HRESULT check(const char* call, HRESULT hr) {
        if (SUCCEEDED(hr)) return hr;
        dead_ = true;
        endpoints_->failed(call, hr);
        return S_OK;
    }

    Com<IAudioClient> real_;
    std::shared_ptr<Endpoints> endpoints_;
    std::vector<std::uint8_t> mix_;  // the mix format as last read
    UINT32 mix_rate_ = 0;
    std::atomic<bool> dead_{false};
};

class Device final : public Forwarder<IMMDevice> {
public:
    Device(IMMDevice* real, std::shared_ptr<Endpoints> endpoints) : real_(real), endpoints_(std::move(endpoints)) {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** out) override {
        if (iid != __uuidof(IAudioClient)) return real_->Activate(iid, context, params, out);
        if (!out) return E_POINTER;
        *out = nullptr;
        IAudioClient* client = nullptr;
        const HRESULT hr = real_->Activate(iid, context, params, reinterpret_cast<void**>(&client));
        if (FAILED(hr)) {
            endpoints_->failed("IMMDevice::Activate", hr);
            return hr;
        }
        *out = static_cast<IAudioClient*>(new Client(client, endpoints_));
        return hr;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) override {
        return real_->OpenPropertyStore(access, store);
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override { return real_->GetId(id); }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override { return real_->GetState(state); }

private:
    Com<IMMDevice> real_;
    std::shared_ptr<Endpoints> endpoints_;
};

HRESULT wrap_device(HRESULT hr, IMMDevice* real, const std::shared_ptr<Endpoints>& endpoints, IMMDevice** out) {
    if (FAILED(hr) || !real) return hr;
    *out = new Device(real, endpoints);
    return hr;
}

class Collection final : public Forwarder<IMMDeviceCollection> {
public:
    Collection(IMMDeviceCollection* real, std::shared_ptr<Endpoints> endpoints)
        : real_(real), endpoints_(std::move(endpoints)) {}

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override { return real_->GetCount(count); }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        IMMDevice* device = nullptr;
        const HRESULT hr = real_->Item(index, &device);
        return wrap_device(hr, device, endpoints_, out);
    }

private:
    Com<IMMDeviceCollection> real_;
    std::shared_ptr<Endpoints> endpoints_;
};

class Enumerator final : public Forwarder<IMMDeviceEnumerator> {
public:
    Enumerator(IMMDeviceEnumerator* real, std::shared_ptr<Endpoints> endpoints)
        : real_(real), endpoints_(std::move(endpoints)) {}

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD states, IMMDeviceCollection** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        IMMDeviceCollection* devices = nullptr;
        const HRESULT hr = real_->EnumAudioEndpoints(flow, states, &devices);
        if (FAILED(hr) || !devices) return hr;
        *out = new Collection(devices, endpoints_);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        IMMDevice* device = nullptr;
        const HRESULT hr = real_->GetDefaultAudioEndpoint(flow, role, &device);
        return wrap_device(hr, device, endpoints_, out);
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        IMMDevice* device = nullptr;
        const HRESULT hr = real_->GetDevice(id, &device);
        return wrap_device(hr, device, endpoints_, out);
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        return real_->RegisterEndpointNotificationCallback(client);
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        return real_->UnregisterEndpointNotificationCallback(client);
    }

private:
    Com<IMMDeviceEnumerator> real_;
    std::shared_ptr<Endpoints> endpoints_;
};

// Hands RtAudio's constructor the forwarding enumerator when it asks COM for the system's.
class EnumeratorFactory final : public Forwarder<IClassFactory> {
public:
    EnumeratorFactory(IMMDeviceEnumerator* real, std::shared_ptr<Endpoints> endpoints)
        : real_(real), endpoints_(std::move(endpoints)) {}

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        real_->AddRef();
        auto* enumerator = new Enumerator(real_.get(), endpoints_);
        const HRESULT hr = enumerator->QueryInterface(iid, out);
        enumerator->Release();
        if (SUCCEEDED(hr)) handed_out = true;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    bool handed_out = false;

private:
    Com<IMMDeviceEnumerator> real_;
    std::shared_ptr<Endpoints> endpoints_;
};

// One RtAudio with the forwarding endpoints behind it.
struct Backend {
    std::shared_ptr<Endpoints> endpoints = std::make_shared<Endpoints>();
    std::unique_ptr<RtAudio> rt;
    bool forwarded = false;  // RtAudio works through the forwarding endpoints
};

// The class registration is seen by every thread of the process's multi-threaded apartment: one
// RtAudio is made at a time, so each gets the endpoints of its own.
std::mutex g_backend_lock;

Backend make_backend() {
    Backend backend;
    std::lock_guard guard(g_backend_lock);
    // The registration belongs to this thread's apartment, as RtAudio's own request does (RtAudio
    // enters a single-threaded apartment unless the thread is already in the multi-threaded one).
    const HRESULT entered = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Com<IMMDeviceEnumerator> real;
    EnumeratorFactory* factory = nullptr;
    DWORD cookie = 0;
    bool registered = false;
    if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                                   __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(real.out())))) {
        real->AddRef();
        factory = new EnumeratorFactory(real.get(), backend.endpoints);
        registered = SUCCEEDED(CoRegisterClassObject(__uuidof(MMDeviceEnumerator), factory, CLSCTX_INPROC_SERVER,
                                                     REGCLS_MULTIPLEUSE, &cookie));
    }
    try {
        backend.rt = std::make_unique<RtAudio>(RtAudio::WINDOWS_WASAPI);
        backend.rt->showWarnings(false);
    } catch (const std::exception&) {
        backend.rt.reset();
    }
    if (registered) CoRevokeClassObject(cookie);
    if (factory) {
        backend.forwarded = factory->handed_out;
        factory->Release();
    }
    if (SUCCEEDED(entered)) CoUninitialize();
    return backend;
}

// One RtAudio of the system's over the forwarding endpoints: the stream starts on RtAudio's thread
// and its outcome, and any later failure of the device, are told by the endpoints.
class WasapiClient final : public RtAudioClient {
public:
    RtAudio* rt() override { return backend_.rt.get(); }
    void opening() override { backend_.endpoints->set_phase(Endpoints::Phase::opening); }
    std::optional<std::string> open_failure_cause() override { return backend_.endpoints->failure(); }
    void opened(const std::string&, LoseStream lose) override { backend_.endpoints->set_on_lost(std::move(lose)); }
    void starting() override { backend_.endpoints->set_phase(Endpoints::Phase::starting); }

    Result<void> started(const std::optional<std::string>& fault, const LoseStream& lose) override {
        if (fault) return fail(*fault);
        if (backend_.forwarded) {
            // The stream's client starts on RtAudio's thread; its outcome is told by the endpoints.
            if (auto failure = backend_.endpoints->wait_started(std::chrono::seconds(10)))
                return fail("the microphone could not be started: " + *failure);
        }
        backend_.endpoints->set_phase(Endpoints::Phase::running);
        // A failure between the start and the phase change is told now.
        if (auto failure = backend_.endpoints->failure()) lose(*failure);
        return {};
    }

    void stopping() override { backend_.endpoints->set_phase(Endpoints::Phase::stopping); }

    // RtAudio's thread waits for the capture event without a limit and sees the stop only when it
    // wakes: a device that has gone quiet is woken here until it has.
    void abort() override {
        std::atomic<bool> done{false};
        std::thread waker([&] {
            while (!done.load()) {
                if (HANDLE event = backend_.endpoints->event()) SetEvent(event);
                Sleep(5);
            }
        });
        try {
            backend_.rt->abortStream();
        } catch (const std::exception&) {
        }
        done = true;
        waker.join();
    }

private:
    Backend backend_ = make_backend();
};

}  // namespace

std::unique_ptr<Audio> make_wasapi_audio() {
    MicrophoneRules rules;
    rules.client = [] { return std::make_unique<WasapiClient>(); };
    rules.system_name = "the system";
    rules.unreachable = "the Windows audio system could not be reached";
    rules.format_refused = "the microphone cannot record as ";
    rules.dropped = "the system dropped some of the microphone's audio";
    // An endpoint whose name cannot be read is left out; the mix format always names its rate; no
    // default endpoint means no microphone. A failure on RtAudio's thread is the endpoints' to tell
    // (RtAudio would hang stopping its thread from inside), and dropped audio is told only once
    // some audio came.
    rules.unnamed = MicrophoneRules::Unnamed::left_out;
    rules.rate_unsaid = MicrophoneRules::RateUnsaid::none;
    rules.no_default = MicrophoneRules::NoDefault::none;
    rules.warnings = MicrophoneRules::Warnings::passed_over;
    rules.thread_faults = MicrophoneRules::ThreadFaults::the_clients;
    rules.early_overflow = MicrophoneRules::EarlyOverflow::passed_over;
    return make_rtaudio_microphones(std::move(rules));
}

}  // namespace vexo::platform::windows_desktop
