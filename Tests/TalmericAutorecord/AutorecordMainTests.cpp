#include "TalmericAutorecord/AutorecordMain.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "Support/Subprocess.hpp"

#include "TalmericCapture/Activity/MicActivityMonitor.hpp"

namespace talmeric {
namespace {

using Request = AutorecordMain::Request;

// Sets variables (null: unsets them) for a scope, and restores them after.
class ScopedEnvironment {
  public:
    explicit ScopedEnvironment(std::vector<std::pair<std::string, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) {
                ::setenv(name.c_str(), value, 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AutorecordMain, ReadsRepeatedAlsoOptionsAndHelp) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<Request> request;  // absent: the usage error
    };
    const std::vector<Case> cases = {
        {{}, Request{}},
        {{"--help"}, Request{.help = true}},
        {{"-h"}, Request{.help = true}},
        {{"--version"}, Request{.version = true}},
        {{"--also", "jitsi-meet"}, Request{.alsoIdentifiers = {"jitsi-meet"}}},
        {{"--also", "a", "--also", "b", "--also", "a"}, Request{.alsoIdentifiers = {"a", "b"}}},
        {{"--also"}, std::nullopt},
        {{"--also", ""}, std::nullopt},
        {{"--watch-mic"}, std::nullopt},
        {{"jitsi-meet"}, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(::testing::PrintToString(testCase.arguments));
        if (testCase.request) {
            EXPECT_EQ(AutorecordMain::parse(testCase.arguments), *testCase.request);
        } else {
            EXPECT_THROW(AutorecordMain::parse(testCase.arguments), std::invalid_argument);
        }
    }
}

TEST(AutorecordMain, HelpFitsAnEightyColumnTerminal) {
    std::istringstream help(AutorecordMain::helpText());
    for (std::string line; std::getline(help, line);) EXPECT_LT(line.size(), 80u) << line;
    EXPECT_EQ(AutorecordMain::versionText(),
              std::string("talmeric-autorecord ") + TALMERIC_VERSION);
}

TEST(AutorecordMain, ReadsFurtherApplicationsOnePerLineFromItsConfigurationFile) {
    testing::TemporaryDirectory folder;
    const auto file = folder.path() / "meeting-applications";
    EXPECT_EQ(AutorecordMain::readApplicationsFile(file), std::set<std::string>{})
        << "no file, no applications";
    std::ofstream(file) << "# Jitsi's desktop client\n  jitsi-meet  \n\n\tim.riot.Riot\r\n#zoom\n";
    EXPECT_EQ(AutorecordMain::readApplicationsFile(file),
              (std::set<std::string>{"jitsi-meet", "im.riot.Riot"}));

    // A folder where the file belongs cannot be read, and the error says which.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    try {
        AutorecordMain::readApplicationsFile(file);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("cannot read " + file.string()), std::string::npos)
            << error.what();
    }
}

TEST(AutorecordMain, FindsItsConfigurationFileUnderXdgConfigHomeElseTheHomeFolder) {
    struct Case {
        const char* xdgConfigHome;  // null: unset
        const char* expected;
    };
    for (const auto& testCase : {Case{"/cfg", "/cfg/talmeric/meeting-applications"},
                                 Case{nullptr, "/home/u/.config/talmeric/meeting-applications"},
                                 // Relative values are to be ignored, says the XDG convention.
                                 Case{"cfg", "/home/u/.config/talmeric/meeting-applications"}}) {
        SCOPED_TRACE(testCase.xdgConfigHome ? testCase.xdgConfigHome : "unset");
        ScopedEnvironment environment(
            {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", testCase.xdgConfigHome}});
        EXPECT_EQ(AutorecordMain::applicationsFile(), std::filesystem::path(testCase.expected));
    }
}

TEST(AutorecordMain, AddsExtraIdentifiersAsTheSoundServerLayerNamesThem) {
    // Starting from the built-in set shows that extra identifiers are added to it and do not
    // replace it.
    auto expected = MicActivityMonitor::allowedBundleRoots();
    EXPECT_EQ(AutorecordMain::bundleRoots({}), expected);
    // A known application's Linux name adds nothing new; any other identifier is its own root.
    expected.insert("jitsi-meet");
    EXPECT_EQ(AutorecordMain::bundleRoots({"zoom", "jitsi-meet"}), expected);
}

}  // namespace
}  // namespace talmeric
