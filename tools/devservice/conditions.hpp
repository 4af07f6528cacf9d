#pragma once
// Conditions of the service that a test switches while it runs: out of reach (the listener
// closed, so connections are refused), slow (every answer waits), and refusing the clip upload
// with one of the service's refusals. Each switch takes effect for the next request.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "devservice/devservice.hpp"

namespace vexo::devservice {

inline constexpr const char* transcribe_path = "/api/v1/speech/transcribe";

// The refusals the clip upload meets.
namespace refusal {
Answer rate_limited();                                   // 429 {"code":"rate_limited"}
Answer server_error(unsigned status);                    // 5xx with no code: {}
Answer server_error(unsigned status, std::string code);  // 5xx {"code": code}
Answer bad_audio();                                      // 400 {"code":"bad_audio"}
}  // namespace refusal

class Conditions {
public:
    // Takes over the service's answer filter for its life.
    explicit Conditions(DevService& service);
    ~Conditions();
    Conditions(const Conditions&) = delete;
    Conditions& operator=(const Conditions&) = delete;

    // Closes the listener and every open connection; until `reachable`, connecting is refused.
    void unreachable();
    // Listens again on the same port.
    Result<void> reachable();

    // Every answer waits this long before it goes out; zero: at once.
    void slow(std::chrono::milliseconds delay);
    // Every clip upload is answered with this refusal until `accepting`.
    void refusing(Answer answer);
    void accepting();

private:
    Answer apply(const Request& request, Answer answer);

    DevService& service_;
    std::uint16_t port_;
    std::mutex mutex_;
    std::chrono::milliseconds delay_{0};
    std::optional<Answer> refusal_;
};

}  // namespace vexo::devservice
