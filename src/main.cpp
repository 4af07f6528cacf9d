#include "app/startup.hpp"
#include "platform/sim/process_platform.hpp"
#ifdef VEXO_GTK_SHELL
#include "platform/gtk/gtk_shell.hpp"
#endif

int main(int argc, char** argv) {
    std::unique_ptr<vexo::platform::Shell> shell;
#ifdef VEXO_GTK_SHELL
    // Real windows when there is a display to show them on; the other facilities stay simulated.
    if (vexo::platform::gtk::display_present())
        shell = vexo::platform::gtk::make_gtk_shell(std::vector<std::string>(argv, argv + argc));
#endif
    vexo::platform::sim::install_process_platform(argc, argv, std::move(shell));
    vexo::end_process(vexo::run());
}
