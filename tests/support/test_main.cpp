#include <gtest/gtest.h>

// The suites of the lower libraries alone (the Windows build's base, stand-in service and shell
// suites) link no program to join.
#ifndef VEXO_TEST_MAIN_WITHOUT_PROGRAM
#include "app/program.hpp"
#include "dictation/dictation.hpp"
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
#ifndef VEXO_TEST_MAIN_WITHOUT_PROGRAM
    // The account side reaches the dictation pipeline through ports, joined as the program joins them.
    vexo::join_account_to_dictation(vexo::Dictation::create(vexo::HoldPorts{}));
#endif
    return RUN_ALL_TESTS();
}
