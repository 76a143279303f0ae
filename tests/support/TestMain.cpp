// The main of every test program: a helper mode when asked for one, the
// tests otherwise.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <optional>

int main(int argc, char** argv) {
    if (const std::optional<int> helperExit =
            qrprocess::RunHelperIfAsked(argc, argv, qrtest::RegisteredHelpers())) {
        return *helperExit;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
