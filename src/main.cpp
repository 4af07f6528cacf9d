#include "app/startup.hpp"
#include "platform/choose/choose.hpp"

int main(int argc, char** argv) {
    using namespace vexo;
    const platform::Session session = platform::read_session(argc, argv);
    if (auto code = stop_without_desktop(session.args, session.display, session.unopened_display)) end_process(*code);
    if (auto installed = platform::install_platform(platform::choose_platform(session)); !installed)
        fatal_stop(installed.error());
    end_process(run());
}
