// The tamselapp program itself: without a registered control it says so
// and ends with a failure instead of opening an empty dialog.
#include <gtest/gtest.h>

#include <string>

#include "support/Program.h"
#include "support/TestEnv.h"

namespace {

TEST(TamselAppProgram, WithoutRegisteredControlSaysSoAndFails) {
    testenv::IsolatedEnv env; // an empty registry store
    testenv::Program app;
    ASSERT_TRUE(app.start({testenv::binDir() + "/tamselapp"}));
    const int status = app.finish(30000);
    EXPECT_NE(status, 0);
    const std::string out = app.all();
    EXPECT_NE(out.find("is not available"), std::string::npos) << out;
    EXPECT_NE(out.find("{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}"), std::string::npos) << out;
    EXPECT_NE(out.find("tamsel-cli --install"), std::string::npos) << out;
}

} // namespace
