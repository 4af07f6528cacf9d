#include "app/startup.hpp"
#include "platform/choose/choose.hpp"

int main(int argc, char** argv) {
    using namespace vexo;
    const platform::Session session = platform::read_session(argc, argv);
    const auto stop = stop_without_desktop(session.args, session.display, session.unopened_display);
    // No display named: nothing is started, and nothing is written. A display named that does not
    // open is said in the log as well, where a person who started the program from a menu looks.
    if (stop && !session.unopened_display) end_process(*stop);
    if (auto installed = platform::install_platform(platform::choose_platform(session)); !installed)
        fatal_stop(installed.error());
    end_process(run(stop ? session.unopened_display : std::nullopt));
}
