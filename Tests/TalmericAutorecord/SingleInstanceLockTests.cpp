#include "TalmericAutorecord/SingleInstanceLock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "Support/Subprocess.hpp"

namespace talmeric {
namespace {

TEST(SingleInstanceLock, ASecondHolderIsRefusedWithTheFirstOnesProcessUntilItLetsGo) {
    testing::TemporaryDirectory runtime;
    const auto path = runtime.path() / "talmeric-autorecord.lock";
    {
        const SingleInstanceLock first(path);
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        // Each lock opens the file anew, so that a second one in this process meets the first
        // as another process would.
        try {
            const SingleInstanceLock second(path);
            ADD_FAILURE() << "a second lock was taken";
        } catch (const SingleInstanceLock::AlreadyHeld& held) {
            EXPECT_EQ(held.holder(), ::getpid());
            EXPECT_EQ(std::string(held.what()), "already running in this session (process " +
                                                    std::to_string(::getpid()) +
                                                    "); that one records the meetings");
        }
    }
    // Let go with the first: the file stays, and the next one takes the lock.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_NO_THROW(SingleInstanceLock{path});
}

TEST(SingleInstanceLock, LivesInTheRuntimeDirectoryOfTheSession) {
    testing::TemporaryDirectory runtime;
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> previous =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    EXPECT_EQ(SingleInstanceLock::defaultPath(), runtime.path() / "talmeric-autorecord.lock");
    if (previous) {
        ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
}  // namespace talmeric
