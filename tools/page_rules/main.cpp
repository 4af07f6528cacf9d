// Build-time writer of the page-call rules the browser tests' stand-in of the IPC bridge follows:
// the shell's grants by window label, the program's page commands and the channel fetch. Both come
// from the program's own code (its router's rows and the permission list derived from them), so
// the pages are tested against the rules the program runs by. Beside them, the pill's words for
// each notice code, which the pill surface sends with a notice: the pill page is tested with the
// words the program sends it, and every notice of the program's table as the pill gets it.
//
//   vexo-page-rules <output .json>
#include <cstdio>

#include "app/router.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "context/permissions.hpp"
#include "dictation/notices.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vexo-page-rules <output .json>\n");
        return 2;
    }
    auto router = vexo::ProgramRouter::create();
    if (!router) {
        std::fprintf(stderr, "page_rules: the page commands: %s\n", router.error().c_str());
        return 1;
    }
    const vexo::PermissionList permissions = vexo::build_permission_list((*router)->page_commands());
    vexo::Json rules = vexo::Json::object();
    vexo::Json grants = vexo::Json::object();
    for (const auto& [command, list] : permissions.grants) {
        vexo::Json labels = vexo::Json::array();
        for (const vexo::Grant& grant : list) {
            for (const std::string& label : grant.windows) labels.push_back(label);
        }
        grants[command] = labels;
    }
    rules["grants"] = grants;
    rules["commands"] = vexo::Json::array();
    for (const vexo::CommandRow& row : (*router)->rows()) rules["commands"].push_back(std::string(row.name));
    rules["channelFetch"] = std::string(vexo::channel_fetch_command);
    rules["noticeWords"] = vexo::Json::object();
    for (const auto& row : vexo::notice_pill_rows()) {
        const std::string code(row.first);
        vexo::Json state{{"state", "error"}, {"code", code}};
        vexo::add_pill_words(state);
        state.erase("state");
        state.erase("code");
        rules["noticeWords"][code] = state;
    }
    // Every notice of the table as the pill gets it.
    rules["notices"] = vexo::Json::array();
    for (const auto& [key, state] : vexo::notice_table_states())
        rules["notices"].push_back(vexo::Json{{"key", std::string(key)}, {"state", state}});
    if (auto written = vexo::write_whole(argv[1], vexo::json_pretty(rules) + "\n"); !written) {
        std::fprintf(stderr, "page_rules: %s\n", written.error().c_str());
        return 1;
    }
    return 0;
}
