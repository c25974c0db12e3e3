#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "LoggingTestSupport.hpp"
#include "TalmericLogging/RotatingLogStore.hpp"

namespace talmeric {
namespace {

namespace fs = std::filesystem;
using testing_support::permissionBits;
using testing_support::readBytes;
using testing_support::RecordingSystemLog;
using testing_support::TemporaryDirectory;
using testing_support::writeBytes;

class RotatingLogStoreFiles : public testing::Test {
  protected:
    // Only the file limit varies here; lines may be up to 16,384 bytes and the ring holds 64 of
    // them. The store gets a handle to internalLog, which is what lets reports() see its failures.
    std::shared_ptr<RotatingLogStore> makeStore(const fs::path& directory,
                                                std::int64_t maximumFileBytes = 1'048'576) {
        return RotatingLogStore::create(directory, maximumFileBytes, 16'384, 64,
                                        internalLog.handle());
    }

    // The reports the store sent to the system log.
    std::vector<std::string> reports() const {
        std::vector<std::string> texts;
        for (const auto& entry : internalLog.entries()) {
            // Checked while collecting, so a report sent under another type fails the calling test
            // even when its text matches. ASSERT could not stand here, because it returns void
            // from a function that has a value to return.
            EXPECT_EQ(entry.type, SystemLog::Type::error);
            texts.push_back(entry.message);
        }
        return texts;
    }

    std::string description(const LogFileState& state) const {
        // A state without an error gives an empty text, so a comparison with an expected message
        // fails readably instead of dereferencing nothing.
        return state.error() ? state.error()->description() : "";
    }

    // Must stay ahead of the paths: members initialise in declaration order and the paths are
    // built from root. The paths are only names at this point, and a test that needs the folder
    // beforehand creates it itself.
    TemporaryDirectory root;
    fs::path logs = root.path() / "state" / "talmeric";
    fs::path current = logs / "talmeric.log";
    fs::path previous = logs / "talmeric.1.log";
    RecordingSystemLog internalLog;
};

TEST_F(RotatingLogStoreFiles, EnableFileCreatesTheFolderAndAnOwnerOnlyCurrentFile) {
    const auto store = makeStore(logs);
    EXPECT_EQ(store->fileState(), LogFileState::disabled());
    EXPECT_FALSE(fs::exists(logs)) << "nothing is touched before the file is enabled";

    store->enableFile();

    EXPECT_EQ(store->fileState(), LogFileState::active());
    EXPECT_EQ(readBytes(current), "");
    EXPECT_EQ(permissionBits(current), 0600u);
    // Both folders it made are its owner's alone.
    EXPECT_EQ(permissionBits(logs), 0700u);
    EXPECT_EQ(permissionBits(logs.parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_TRUE(reports().empty());
}

TEST_F(RotatingLogStoreFiles, NarrowsExistingFilesToOwnerOnly) {
    fs::create_directories(logs);
    writeBytes(current, "old current\n");
    writeBytes(previous, "old previous\n");
    // Mode 0644 lets everyone read, so the 0600 checks below can pass only if enabling the file
    // changes both files, not just the one that lines are appended to.
    fs::permissions(current, fs::perms(0644));
    fs::permissions(previous, fs::perms(0644));

    const auto store = makeStore(logs);
    store->enableFile();

    EXPECT_EQ(permissionBits(current), 0600u);
    EXPECT_EQ(permissionBits(previous), 0600u);
    // The previous file comes first in a report, which keeps the text oldest first.
    EXPECT_EQ(store->readForReport(), "old previous\nold current\n");
}

TEST_F(RotatingLogStoreFiles, AppendsLinesAndReadsThemBackForAReport) {
    const auto store = makeStore(logs);
    EXPECT_EQ(store->readForReport(), "") << "no folder, no files";
    store->enableFile();
    store->append("first\n");
    store->append("second\n");

    // Read from disk while the store is still alive, so each line must have reached the file by
    // the time append returned.
    EXPECT_EQ(readBytes(current), "first\nsecond\n");
    EXPECT_EQ(store->readForReport(), "first\nsecond\n") << "no previous file";
}

TEST_F(RotatingLogStoreFiles, ReadsIllFormedBytesAsReplacementCharacters) {
    const auto store = makeStore(logs);
    store->enableFile();
    // Written past the store, straight to disk. The byte 0xFF cannot occur in UTF-8. The literal
    // is split because a hex escape takes in every hex digit that follows, and the letter b is
    // one.
    writeBytes(current,
               "a\xFF"
               "b\n");
    EXPECT_EQ(store->readForReport(), "a\uFFFDb\n");
}

TEST_F(RotatingLogStoreFiles, RotatesWhenTheNextLineWouldPassTheLimit) {
    struct Case {
        std::size_t existingBytes;
        bool rotates;
    };
    const std::string line = std::string(99, 'x') + "\n";
    // The line is 100 bytes and the limit 1,048,576. With 1,048,476 bytes present the sum lands
    // exactly on the limit and the line still fits; with 1,048,477 it would be one byte over, so
    // the store rotates first.
    const Case cases[] = {{1'048'500, true}, {1'048'477, true}, {1'048'476, false}};
    for (const auto& setup : cases) {
        SCOPED_TRACE(setup.existingBytes);
        fs::remove_all(logs);
        fs::create_directories(logs);
        // Planted to show what happens to the previous file: a rotation must replace it, and an
        // append without rotation must leave it alone.
        writeBytes(previous, "older generation\n");
        const std::string existing(setup.existingBytes, 'o');
        writeBytes(current, existing);

        const auto store = makeStore(logs);
        store->enableFile();
        store->append(line);

        if (setup.rotates) {
            // The old current file becomes the previous one unchanged, and the line that caused
            // the rotation opens the new file whole; it is not split across the two.
            EXPECT_EQ(readBytes(previous), existing);
            EXPECT_EQ(readBytes(current), line);
        } else {
            EXPECT_EQ(readBytes(previous), "older generation\n");
            EXPECT_EQ(readBytes(current), existing + line);
        }
        // Checked in both outcomes, because the file that a rotation creates must be as private as
        // the ones narrowed by enableFile.
        EXPECT_EQ(permissionBits(current), 0600u);
        EXPECT_EQ(permissionBits(previous), 0600u);
        EXPECT_EQ(store->fileState(), LogFileState::active());
    }
}

TEST_F(RotatingLogStoreFiles, NeverRotatesAwayAnOverLongFirstLine) {
    const auto store = makeStore(logs, 64);
    store->enableFile();
    const std::string longLine = std::string(99, 'l') + "\n";
    // The line has 100 bytes against a limit of 64, but the current file is empty. Rotating could
    // not make room for it, so it is written as it is.
    store->append(longLine);

    EXPECT_EQ(readBytes(current), longLine);
    EXPECT_FALSE(fs::exists(previous));

    // The file now holds 100 bytes, already past the limit, so even these 6 bytes make it rotate.
    store->append("short\n");
    EXPECT_EQ(readBytes(previous), longLine);
    EXPECT_EQ(readBytes(current), "short\n");
    EXPECT_EQ(store->readForReport(), longLine + "short\n");
}

TEST_F(RotatingLogStoreFiles, StartsANewFileForEveryLineWithAFileLimitOfZero) {
    // The store raises a limit of 0 to 1 byte, so any file with a line in it is full. Line a goes
    // into the empty file, b moves it to the previous one, and c moves b there, which drops a.
    const auto store = makeStore(logs, 0);
    store->enableFile();
    store->append("a\n");
    store->append("b\n");
    store->append("c\n");

    EXPECT_EQ(readBytes(previous), "b\n");
    EXPECT_EQ(readBytes(current), "c\n");
}

TEST_F(RotatingLogStoreFiles, AFolderThatCannotBeCreatedMakesTheFileUnavailable) {
    // A regular file where a folder should be stops root as well.
    writeBytes(root.path() / "state", "not a folder");
    const auto store = makeStore(logs);
    auto updates = store->updates();
    // Takes the update that already waits on a new subscription, so that the later poll speaks for
    // enableFile.
    ASSERT_TRUE(updates.poll());

    store->enableFile();

    const auto state = store->fileState();
    EXPECT_EQ(state.kind(), LogFileState::Kind::unavailable);
    EXPECT_TRUE(description(state).starts_with("create directory: ")) << description(state);
    EXPECT_TRUE(updates.poll());
    EXPECT_EQ(reports(),
              std::vector<std::string>{"file journal unavailable: " + description(state)});

    // Lines still reach the ring. Every line tries the file again; its own failure (the
    // folder is still missing) is reported once, and not again on the next line.
    store->append("kept in memory 1\n");
    store->append("kept in memory 2\n");
    EXPECT_EQ(store->tail(2), (std::vector<std::string>{"kept in memory 1", "kept in memory 2"}));
    // The path leads through the regular file named state, so the open fails with ENOTDIR rather
    // than ENOENT.
    EXPECT_EQ(description(store->fileState()), "open current file: Not a directory");
    // One report is for the folder that enableFile could not create, the other for the open that
    // failed in the first append. The second append fails with the same text and adds none.
    EXPECT_EQ(reports().size(), 2u);
}

TEST_F(RotatingLogStoreFiles, RecoversOnceWritesSucceedAndReportsEachNewFailure) {
    fs::create_directories(current);  // a folder where the current file belongs
    const auto store = makeStore(logs);
    auto updates = store->updates();
    ASSERT_TRUE(updates.poll());

    store->enableFile();
    EXPECT_EQ(description(store->fileState()), "open current file: Is a directory");
    EXPECT_TRUE(updates.poll());
    store->append("lost 1\n");
    EXPECT_EQ(reports().size(), 1u) << "the same failure is reported once";

    // The folder is empty, so remove is enough. The next append tries the open again and clears
    // the error by itself, without another enableFile.
    fs::remove(current);
    store->append("written 2\n");
    EXPECT_EQ(store->fileState(), LogFileState::active());
    // The line lost earlier is not written afterwards; it survives only in the ring, as the tail
    // check below shows.
    EXPECT_EQ(readBytes(current), "written 2\n");

    // The store has to notice this on the next append, which works only because it opens the file
    // by its path again.
    fs::remove_all(logs);
    store->append("lost 3\n");
    EXPECT_EQ(description(store->fileState()), "open current file: No such file or directory");

    fs::create_directories(logs);
    store->append("written 4\n");
    EXPECT_EQ(store->fileState(), LogFileState::active());
    EXPECT_EQ(store->readForReport(), "written 4\n");
    EXPECT_EQ(store->tail(4),
              (std::vector<std::string>{"lost 1", "written 2", "lost 3", "written 4"}));
    // Three failed attempts, two of them with the same text, give two reports. Recovering adds
    // none.
    EXPECT_EQ(reports(), (std::vector<std::string>{
                             "file journal unavailable: open current file: Is a directory",
                             "file journal unavailable: open current file: No such file or "
                             "directory"}));
}

TEST_F(RotatingLogStoreFiles, NamesTheStepThatFailed) {
    struct Case {
        std::string name;
        // A plain function pointer takes only lambdas without captures, so each setup gets the
        // folder as an argument instead of using the fixture's member.
        void (*setUp)(const fs::path& logs);
        std::int64_t maximumFileBytes;
        std::string expected;
    };
    // The limit of 8 bytes matters in the first case: the 11 bytes of the first line go into the
    // empty file, and the second line then forces a rotation whose rename meets a folder. The
    // second case fails at the open and does not get as far as rotating.
    const Case cases[] = {
        {"rename onto a folder",
         [](const fs::path& logs) { fs::create_directories(logs / "talmeric.1.log" / "x"); }, 8,
         "rotate file: Is a directory"},
        {"current file is a folder",
         [](const fs::path& logs) { fs::create_directories(logs / "talmeric.log"); }, 1'048'576,
         "open current file: Is a directory"},
    };
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.name);
        fs::remove_all(logs);
        fs::create_directories(logs);
        failure.setUp(logs);

        const auto store = makeStore(logs, failure.maximumFileBytes);
        store->enableFile();
        store->append("first line\n");
        store->append("second line\n");
        EXPECT_EQ(description(store->fileState()), failure.expected);
    }
}

TEST_F(RotatingLogStoreFiles, ReadForReportFailsWithTheNameOfTheUnreadableFile) {
    struct Case {
        std::string folderName;
        std::string expected;
    };
    const Case cases[] = {
        {"talmeric.1.log", "read talmeric.1.log: Is a directory"},
        {"talmeric.log", "read talmeric.log: Is a directory"},
    };
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.folderName);
        fs::remove_all(logs);
        // Only the named entry exists. In the second case the read must therefore pass over the
        // absent previous file before it meets the folder.
        fs::create_directories(logs / failure.folderName);
        // The file is not enabled, since a report is read from whatever is on disk. A failure
        // reaches the caller as an exception.
        const auto store = makeStore(logs);
        try {
            store->readForReport();
            // Without this line, a call that wrongly succeeded would let the case pass unnoticed.
            ADD_FAILURE() << "readForReport did not fail";
        } catch (const LogFileError& error) {
            EXPECT_EQ(error.description(), failure.expected);
            EXPECT_STREQ(error.what(), failure.expected.c_str());
        }
    }
}

}  // namespace
}  // namespace talmeric
