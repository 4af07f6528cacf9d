#pragma once
// The word settings the stand-in service keeps for the person (GET and PUT
// /api/v1/dictation/settings): a GET answers {"settings": ...} with what is kept, a PUT keeps its
// JSON body whole and answers it the same way. Both want a bearer token (any will do).
#include <memory>
#include <mutex>

#include "devservice/devservice.hpp"

namespace vexo::devservice {

class WordsRoutes {
public:
    static std::shared_ptr<WordsRoutes> install(DevService& service);

    void set_settings(Json settings);
    Json settings() const;

    Answer get(const Request& request) const;
    Answer put(const Request& request);

private:
    mutable std::mutex mutex_;
    Json settings_ = Json{{"polish", true}, {"removeFillers", true}, {"vocabulary", Json::array()}};
};

}  // namespace vexo::devservice
