#include "app/startup.hpp"
#include "platform/choose/choose.hpp"

int main(int argc, char** argv) {
    vexo::platform::install_platform(vexo::platform::choose_platform(vexo::platform::read_session(argc, argv)));
    vexo::end_process(vexo::run());
}
