// The checksum an update is checked against, on known vectors.
#include "platform/file_hash.hpp"

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace corvanta::platform {
namespace {

TEST(FileSha256, KnownDigestsInUpperCase) {
    testing::TempFolder dir;
    struct Case {
        std::string content;
        const char* digest;
    } cases[] = {
        {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        // Longer than one read of the file.
        {std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
    };
    for (const auto& c : cases) {
        const auto file = dir.write("f", c.content);
        auto digest = file_sha256(file);
        ASSERT_TRUE(digest) << digest.error().report();
        EXPECT_EQ(*digest, c.digest) << c.content.size();
    }
    EXPECT_FALSE(file_sha256(dir.path() / "missing"));
}

}  // namespace
}  // namespace corvanta::platform
