#include "TalmericLogging/PrivateDirectories.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "TalmericLogging/LoggingTestSupport.hpp"

namespace talmeric {
namespace {

namespace fs = std::filesystem;
using testing_support::permissionBits;
using testing_support::TemporaryDirectory;

// Sets the process's umask for a scope.
class Umask {
  public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    const mode_t saved_;
};

TEST(PrivateDirectories, MakesEveryMissingFolderForItsOwnerAloneAndLeavesOthersAsTheyAre) {
    TemporaryDirectory root;
    // A folder that exists with a wider mode, as a user's home does.
    const auto home = root.path() / "home";
    fs::create_directory(home);
    fs::permissions(home, fs::perms(0755));
    const auto deepest = home / ".local" / "state" / "talmeric";
    {
        // Even where the umask would let everyone in.
        const Umask open(0);
        EXPECT_TRUE(PrivateDirectories::create(deepest));
    }
    EXPECT_EQ(permissionBits(home), 0755u);
    for (const auto& made : {home / ".local", home / ".local" / "state", deepest}) {
        SCOPED_TRACE(made.string());
        EXPECT_EQ(permissionBits(made), 0700u);
    }
    // There already, whatever its mode: nothing to make, nothing changed.
    fs::permissions(deepest, fs::perms(0750));
    EXPECT_FALSE(PrivateDirectories::create(deepest));
    EXPECT_FALSE(PrivateDirectories::create(deepest.string() + "/"));
    EXPECT_EQ(permissionBits(deepest), 0750u);
    // A stricter umask narrows the mode further.
    {
        const Umask strict(0077);
        EXPECT_TRUE(PrivateDirectories::create(home / "Talmeric"));
    }
    EXPECT_EQ(permissionBits(home / "Talmeric"), 0700u);
}

TEST(PrivateDirectories, AFileInTheWayIsAnErrorWithItsPath) {
    TemporaryDirectory root;
    const auto file = root.path() / "user";
    std::ofstream(file) << "a file where a folder should be";
    struct Case {
        fs::path path;
        std::errc error;
    };
    for (const Case& testCase : {Case{file, std::errc::not_a_directory},
                                 Case{file / "Talmeric", std::errc::not_a_directory}}) {
        SCOPED_TRACE(testCase.path.string());
        std::error_code error;
        EXPECT_FALSE(PrivateDirectories::create(testCase.path, error));
        EXPECT_EQ(error, std::make_error_code(testCase.error));
        try {
            PrivateDirectories::create(testCase.path);
            ADD_FAILURE() << "no error";
        } catch (const fs::filesystem_error& thrown) {
            EXPECT_EQ(thrown.code(), std::make_error_code(testCase.error));
            EXPECT_EQ(thrown.path1(), testCase.path);
        }
    }
    EXPECT_TRUE(fs::is_regular_file(file));
}

}  // namespace
}  // namespace talmeric
