#include "zonix/version/version.h"

#include <gtest/gtest.h>

namespace zonix {
namespace {

TEST(PythonVersionText, FollowsTheReleaseRule) {
    struct Case {
        const char* build_version;
        const char* expected;
    };
    const Case cases[] = {
        {"0.2.0-dev0 (abc123)", "0.2.0.dev0"},
        {"0.2.0-dev0", "0.2.0.dev0"},           // no blank: the whole text is used
        {"1.0.0 (abc123)", "1.0.0"},            // no "-dev": unchanged
        {"1.0-dev2-dev3 (x)", "1.0.dev2-dev3"},  // only the first "-dev" is rewritten
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(python_version_text(c.build_version), c.expected) << c.build_version;
    }
}

}  // namespace
}  // namespace zonix
