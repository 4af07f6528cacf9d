#pragma once
// The update host of the stand-in service: a static feed at /dictation/latest.json (answering
// 204 "no update" until a test sets it) and package files at the paths a test puts them under,
// each served whole, slowly, cut short or stalled as the test asks.
#include <memory>
#include <mutex>
#include <string>

#include "devservice/devservice.hpp"

namespace vexo::devservice {

inline constexpr std::string_view update_feed_path = "/dictation/latest.json";

class UpdateHost {
public:
    // Installs the feed route; the answer is the state tests steer.
    static std::shared_ptr<UpdateHost> install(DevService& service);

    // The feed's answer from now on: a status with a body as is (204 with no body means no update;
    // 5xx a broken host), or a JSON feed with status 200.
    void set_feed(unsigned status, std::string body = {});
    void set_feed_json(const Json& feed);

    // Serves these bytes at `path` (GET); `shape` says how (status, pace, cut, stall; its body is
    // replaced by the bytes).
    void put_package(const std::string& path, std::string bytes, Answer shape = {});

private:
    explicit UpdateHost(DevService& service) : service_(service) {}
    DevService& service_;
    mutable std::mutex mutex_;
    Answer feed_ = Answer::text(204, "");
};

void add_update_routes(DevService& service);

}  // namespace vexo::devservice
