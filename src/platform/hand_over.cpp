/*
 * Writes a launch hand-over as compact JSON with an "args" array and a "cwd" string, and reads
 * such text back.
 */
#include "platform/hand_over.hpp"

#include "base/json.hpp"

namespace vexo::platform {

std::string hand_over_text(const LaunchHandOver& launch) {
    Json message = Json::object();
    message["args"] = launch.args;
    message["cwd"] = launch.cwd;
    return json_compact(message);
}

std::optional<LaunchHandOver> read_hand_over(std::string_view text) {
    auto json = parse_json(text);
    if (!json || !json->is_object()) return std::nullopt;
    LaunchHandOver launch;
    auto args = json->find("args");
    auto cwd = json->find("cwd");
    // A missing or mistyped member, or any non-string argument below, rejects the whole message;
    // extra members are ignored.
    if (args == json->end() || !args->is_array() || cwd == json->end() || !cwd->is_string()) return std::nullopt;
    for (const auto& a : *args) {
        if (!a.is_string()) return std::nullopt;
        launch.args.push_back(a.get<std::string>());
    }
    launch.cwd = cwd->get<std::string>();
    return launch;
}

}  // namespace vexo::platform
