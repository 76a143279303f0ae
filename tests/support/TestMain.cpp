// The main of every test program: a helper mode when asked for one, the
// tests otherwise.
#include "TestSupport.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    const int helperExit = qrtest::RunHelperIfAsked(argc, argv);
    if (helperExit >= 0) {
        return helperExit;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
