/*
 * Runs the built capture binary with --summarize-devices and checks its exit status, standard
 * output and standard error. The good case compares the printed report with the lines computed in
 * this process from the same folder. Each failing case prepares a temporary folder, then expects
 * status 3, one prefixed error line and no report.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Support/Subprocess.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchSummary.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchTestJournal.hpp"

namespace talmeric {
namespace {

using testing::TemporaryDirectory;

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream file(path, std::ios::binary);
    file << contents;
}

// The realistic journal without its line `dropped` (1-based), or whole.
std::string realisticLines(std::size_t count, std::size_t dropped = 0) {
    const std::string text = testing::deviceWatch::realisticJournalText();
    std::string kept;
    std::size_t start = 0;
    for (std::size_t number = 1; number <= count; ++number) {
        const std::size_t end = text.find('\n', start) + 1;
        if (number != dropped) kept += text.substr(start, end - start);
        start = end;
    }
    return kept;
}

TEST(SummarizeDevicesBinary, PrintsTheReportOfAJournalWithStatusZero) {
    TemporaryDirectory directory;
    writeFile(directory.path() / "events.jsonl", testing::deviceWatch::realisticJournalText());

    const auto result = testing::runToCompletion(
        testing::Subprocess::captureBinary(), {"--summarize-devices", directory.path().string()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.standardError, "");
    std::string expected;
    // The newline is added here, so the comparison also covers the line ends that the binary
    // writes.
    for (const auto& line : DeviceWatchSummary::lines(directory.path())) expected += line + "\n";
    EXPECT_EQ(result.standardOutput, expected);
    // The comparison alone would still hold if both sides changed together, so the opening is
    // pinned as literal text too.
    EXPECT_TRUE(
        result.standardOutput.starts_with("Device-watch facts\nlate: N/A\nstart devices: "));
}

TEST(SummarizeDevicesBinary, EndsABadFolderOrJournalWithItsErrorAndStatusThree) {
    struct Case {
        std::string name;
        // Prepares the case inside the temporary folder; returns the argument and the text.
        std::function<std::pair<std::filesystem::path, std::string>(
            const std::filesystem::path& folder)>
            prepare;
    };
    const auto journalHolding = [](std::string contents, std::string text) {
        // Captures copies, because the parameters of journalHolding are gone by the time the loop
        // calls the returned function.
        return [contents, text](const std::filesystem::path& folder) {
            writeFile(folder / "events.jsonl", contents);
            return std::pair{folder, text};
        };
    };
    const std::vector<Case> cases = {
        {"missing folder",
         [](const std::filesystem::path& folder) {
             return std::pair{folder / "absent",
                              "device-watch folder not found: " + (folder / "absent").string()};
         }},
        {"a file for a folder",
         [](const std::filesystem::path& folder) {
             writeFile(folder / "file", "");
             return std::pair{folder / "file",
                              "not a device-watch folder: " + (folder / "file").string()};
         }},
        {"missing journal",
         [](const std::filesystem::path& folder) {
             return std::pair{
                 folder, "device-watch journal not found: " + (folder / "events.jsonl").string()};
         }},
        {"unreadable journal",
         [](const std::filesystem::path& folder) {
             // A directory under the journal's name exists but cannot be read as a file, which
             // brings the system's own error text into the message.
             std::filesystem::create_directory(folder / "events.jsonl");
             return std::pair{folder, "could not read device-watch journal " +
                                          (folder / "events.jsonl").string() + ": Is a directory"};
         }},
        {"not UTF-8", journalHolding(realisticLines(2) + "{\"message\":\"\xc3\x28\"}\n",
                                     "device-watch journal is not valid UTF-8 (line 3)")},
        {"a line that does not decode",
         journalHolding(realisticLines(2) + "{\"sequence\":3}\n",
                        "device-watch journal line 3 does not decode: missing key "
                        "\"schemaVersion\"")},
        {"a sequence gap", journalHolding(realisticLines(4, 3),
                                          "device-watch journal is corrupt at sequence 4: the "
                                          "previous record has sequence 2")},
        {"an empty journal",
         journalHolding("", "device-watch journal is corrupt: it holds no records")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new folder for each case keeps the files of one case from changing the outcome of the
        // next.
        TemporaryDirectory directory;
        const auto [argument, text] = testCase.prepare(directory.path());
        const auto result = testing::runToCompletion(testing::Subprocess::captureBinary(),
                                                     {"--summarize-devices", argument.string()});
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.standardError, "talmeric-capture: " + text + "\n");
        // An error must leave standard output empty, so a caller that pipes the report gets no
        // partial one.
        EXPECT_EQ(result.standardOutput, "");
    }
}

}  // namespace
}  // namespace talmeric
