#include <gtest/gtest.h>

#include "app/program.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The account side reaches the dictation pipeline through ports, joined as the program joins them.
    vexo::join_account_to_dictation();
    return RUN_ALL_TESTS();
}
