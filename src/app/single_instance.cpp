#include "app/single_instance.hpp"

#include "base/log.hpp"

namespace vexo {

bool is_link(std::string_view arg) {
    if (arg.size() < link_prefix.size()) return false;
    for (size_t i = 0; i < link_prefix.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(arg[i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(link_prefix[i])) return false;
    }
    return true;
}

void on_second_launch(const FollowUps& follow_ups, const std::vector<std::string>& args, std::string_view /*cwd*/) {
    const bool taken = follow_ups.deep_link_args(args);
    log_line("shell", "a second launch handed over to this copy");
    // Only a link of ours that the deep-link facility took is acted on there; any other launch
    // (a link beside other arguments, or one that is not a URL it reads) brings up Settings, so
    // the person always sees the running copy answer.
    if (taken && args.size() == 2 && is_link(args[1])) return;
    follow_ups.open_settings("general");
}

}  // namespace vexo
