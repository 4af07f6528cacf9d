#include "app/startup.hpp"
#include "platform/sim/process_platform.hpp"

int main(int argc, char** argv) {
    vexo::platform::sim::install_process_platform(argc, argv);
    vexo::end_process(vexo::run());
}
