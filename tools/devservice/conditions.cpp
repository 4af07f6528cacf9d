/*
 * Implements switchable service conditions by installing an answer filter on the service at
 * construction and removing it at destruction. The filter reads the delay and the refusal under a
 * mutex, so tests can switch them from their own thread while requests are being answered.
 */
#include "devservice/conditions.hpp"

namespace vexo::devservice {

namespace refusal {
Answer rate_limited() { return Answer::json(429, Json{{"code", "rate_limited"}}); }
Answer server_error(unsigned status) { return Answer::json(status, Json::object()); }
Answer server_error(unsigned status, std::string code) { return Answer::json(status, Json{{"code", std::move(code)}}); }
Answer bad_audio() { return Answer::json(400, Json{{"code", "bad_audio"}}); }
}  // namespace refusal

Conditions::Conditions(DevService& service) : service_(service), port_(service.port()) {
    service_.filter_answers([this](const Request& request, Answer answer) { return apply(request, std::move(answer)); });
}

Conditions::~Conditions() { service_.filter_answers(nullptr); }

void Conditions::unreachable() {
    // Keeps the last nonzero port, so reachable() listens again where clients already point.
    if (service_.port() != 0) port_ = service_.port();
    service_.stop();
}

Result<void> Conditions::reachable() {
    auto started = service_.start(port_);
    if (!started) return fail(started.error());
    return {};
}

void Conditions::slow(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

void Conditions::refusing(Answer answer) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(answer);
}

void Conditions::accepting() {
    std::lock_guard lock(mutex_);
    refusal_.reset();
}

Answer Conditions::apply(const Request& request, Answer answer) {
    std::lock_guard lock(mutex_);
    // Only a POST to the transcribe path is refused. The delay adds to any delay the answer
    // already had: a scripted 100 ms answer under slow(50 ms) waits 150 ms.
    if (refusal_ && request.method == "POST" && request.path == transcribe_path) answer = *refusal_;
    answer.delay += delay_;
    return answer;
}

}  // namespace vexo::devservice
