/*
 * Checks how RotatingLogStore builds log lines, keeps them in its memory ring and behaves when
 * several threads log at once. A line takes two steps: prepare turns message, level and category
 * into a finished line within the size limit, and append stores it. The prepare tests look at the
 * first step alone, while the ring tests append short lines written by hand. Only the concurrency
 * test enables the file; it joins both steps and compares the file with the ring.
 */
#include "TalmericLogging/RotatingLogStore.hpp"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoggingTestSupport.hpp"

namespace talmeric {
namespace {

using testing_support::TemporaryDirectory;

// Takes 15 bytes in UTF-8: a space, 3 for the ellipsis and 11 for the bracketed word. With the
// newline that makes 16, the smallest line limit the store accepts.
constexpr std::string_view truncationMarker = " \u2026[truncated]";

// Answers that each type is switched off and drops whatever is written, so these tests leave no
// trace in the machine's log.
SystemLog silentSystemLog() {
    return SystemLog{[](SystemLog::Type) { return false; },
                     [](SystemLog::Type, std::string_view) {}};
}

std::shared_ptr<RotatingLogStore> memoryStore(std::int64_t maximumLineBytes = 16'384,
                                              std::int64_t bufferCapacity = 512) {
    // The folder is not touched as long as enableFile is not called, so lines from these stores
    // live only in the ring.
    return RotatingLogStore::create("/nonexistent/never-enabled", 1'048'576, maximumLineBytes,
                                    bufferCapacity, silentSystemLog());
}

// The UTC time of an ISO 8601 stamp such as 2026-03-01T09:15:02.345Z, in milliseconds.
std::optional<std::int64_t> parsedMilliseconds(const std::string& stamp) {
    tm parts{};
    int milliseconds = 0;
    char zone = 0;
    // The widths stop each number at its field, and all eight conversions must succeed. The size
    // check is needed as well, because %2d also accepts a single digit and sscanf ignores text
    // after the zone letter.
    if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &milliseconds,
                    &zone) != 8 ||
        zone != 'Z' || stamp.size() != 24) {
        return std::nullopt;
    }
    // A tm counts years from 1900 and months from 0, so March 2026 becomes 126 and 2.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm reads the parts as UTC; mktime would shift the result by the local time zone.
    return static_cast<std::int64_t>(timegm(&parts)) * 1000 + milliseconds;
}

std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(RotatingLogStorePrepare, BuildsATimeStampedLineWithLevelProcessAndCategory) {
    const auto store = memoryStore();
    // The clock is read on both sides of the call, so the stamp must lie between the two. Equal
    // values are allowed, since all of this can happen within one millisecond.
    const std::int64_t before = nowMilliseconds();
    const auto prepared = store->prepare("tap started", "notice", "system-tap");
    const std::int64_t after = nowMilliseconds();

    const std::string tail = " notice " + std::to_string(getpid()) + " system-tap tap started\n";
    ASSERT_TRUE(prepared.line.ends_with(tail)) << prepared.line;
    const auto stamp = parsedMilliseconds(prepared.line.substr(0, 24));
    ASSERT_TRUE(stamp.has_value()) << prepared.line;
    EXPECT_LE(before, *stamp);
    EXPECT_LE(*stamp, after);
    // Together with the check of the ending, this proves that nothing stands between the 24
    // characters of the stamp and the level.
    EXPECT_EQ(prepared.line.size(), 24 + tail.size());
    EXPECT_EQ(prepared.message, "tap started");
}

TEST(RotatingLogStorePrepare, EscapesLineBreaksInCategoryAndMessageOnly) {
    const auto store = memoryStore();
    const auto prepared = store->prepare("a\r\nb\tc\\n", "info", "odd\ncategory");

    // Carriage return and line feed become a backslash and a letter, while the tab stays. The
    // backslash already in the message is not doubled, so afterwards a typed \n and a real line
    // break look the same.
    EXPECT_TRUE(prepared.line.ends_with(" odd\\ncategory a\\r\\nb\tc\\n\n")) << prepared.line;
    EXPECT_EQ(prepared.message, "a\\r\\nb\tc\\n");
    // The one real line feed is the last byte, which is what keeps an entry on a single line of
    // the file.
    EXPECT_EQ(prepared.line.find('\n'), prepared.line.size() - 1);
}

TEST(RotatingLogStorePrepare, ReplacesIllFormedUTF8) {
    const auto store = memoryStore();
    // 0xFF fits nowhere in UTF-8. E2 82 is a three-byte character missing its last byte and gives
    // one replacement, not two. C3 A9 is well formed and passes through.
    const auto prepared = store->prepare(
        "a\xFF"
        "b\xE2\x82"
        "c\xC3\xA9",
        "notice", "x");
    EXPECT_EQ(prepared.message, "a\uFFFDb\uFFFDc\u00E9");
}

TEST(RotatingLogStorePrepare, CutsALongMessageToTheLineLimitOfTheSharedStore) {
    const auto prepared =
        RotatingLogStore::shared()->prepare(std::string(20'000, 'a'), "notice", "system-tap");

    // The limit counts the newline too. Each character here is one byte, so the cut line fills the
    // limit exactly.
    EXPECT_EQ(prepared.line.size(), 16'384u);
    EXPECT_TRUE(prepared.line.ends_with(std::string(truncationMarker) + "\n"));
    EXPECT_TRUE(prepared.message.ends_with(truncationMarker));
    // The returned message is the shortened one, byte for byte what stands in the line before its
    // newline.
    EXPECT_EQ(prepared.line.substr(prepared.line.size() - 1 - prepared.message.size()),
              prepared.message + "\n");
}

TEST(RotatingLogStorePrepare, DropsACharacterThatStraddlesTheCutWhole) {
    constexpr std::int64_t lineLimit = 128;
    const auto store = memoryStore(lineLimit);
    // An empty message leaves just the prefix and the newline. The prefix is equally long in the
    // calls below, because the stamp has a fixed width and the process number does not change.
    const std::size_t prefixSize = store->prepare("", "notice", "mic-input").line.size() - 1;
    // Bytes of the line kept before the truncationMarker when it is cut.
    const std::size_t kept = lineLimit - 1 - truncationMarker.size();

    // These take two, three and four bytes in UTF-8.
    for (const std::string character : {"\u00E9", "\u20AC", "\U0001F3A4"}) {
        // `fitting` bytes of the character lie before the cut.
        for (std::size_t fitting = 0; fitting <= character.size(); ++fitting) {
            SCOPED_TRACE(character + " with " + std::to_string(fitting) + " bytes before the cut");
            // Places the character so that it starts `fitting` bytes before the cut. For the
            // three-byte euro sign and a value of 2, its last byte falls behind the cut, so all
            // three bytes go and the message is the lead and the marker.
            const std::string lead(kept - prefixSize - fitting, 'a');
            const auto prepared =
                store->prepare(lead + character + std::string(200, 'b'), "notice", "mic-input");
            const std::string expected = lead + (fitting == character.size() ? character : "") +
                                         std::string(truncationMarker);
            EXPECT_EQ(prepared.message, expected);
            // Dropping a partial character leaves the line up to 3 bytes short of the limit, so it
            // need not be filled.
            EXPECT_LE(prepared.line.size(), static_cast<std::size_t>(lineLimit));
        }
    }
}

TEST(RotatingLogStorePrepare, GivesTheMarkerAloneWhenThePrefixItselfIsCut) {
    // The limit of 0 is raised to 16, which the marker and the newline use up. Not one byte of the
    // prefix remains.
    const auto store = memoryStore(0);
    EXPECT_EQ(store->maximumLineBytes(), 16);
    const auto prepared = store->prepare("hello", "notice", "recording-controller");
    EXPECT_EQ(prepared.line, std::string(truncationMarker) + "\n");
    EXPECT_EQ(prepared.message, truncationMarker);
}

TEST(RotatingLogStore, RaisesLimitsBelowTheirMinimum) {
    struct Case {
        std::int64_t given;
        std::int64_t file, line, capacity;
    };
    // One value feeds all three limits. 0 and -7 rise to 1 byte per file, 16 bytes per line and 1
    // line in the ring; 20 lies above each minimum and stays.
    const Case cases[] = {{0, 1, 16, 1}, {-7, 1, 16, 1}, {20, 20, 20, 20}};
    for (const auto& limits : cases) {
        SCOPED_TRACE(limits.given);
        const auto store = RotatingLogStore::create("/unused", limits.given, limits.given,
                                                    limits.given, silentSystemLog());
        EXPECT_EQ(store->maximumFileBytes(), limits.file);
        EXPECT_EQ(store->maximumLineBytes(), limits.line);
        EXPECT_EQ(store->bufferCapacity(), limits.capacity);
    }
}

TEST(RotatingLogStore, KeepsOneLineInARingOfCapacityZero) {
    const auto store = memoryStore(16'384, 0);
    store->append("first\n");
    store->append("second\n");
    // The ring gives lines back without their newline, while the file keeps it.
    EXPECT_EQ(store->tail(10), std::vector<std::string>{"second"});
}

TEST(RotatingLogStore, TailReturnsTheNewestLinesOldestFirst) {
    const auto store = memoryStore(16'384, 512);
    for (int i = 0; i < 513; ++i) store->append("line " + std::to_string(i) + "\n");

    const auto all = store->tail(1000);
    ASSERT_EQ(all.size(), 512u);
    EXPECT_EQ(all.front(), "line 1");
    EXPECT_EQ(all.back(), "line 512");

    struct Case {
        std::int64_t limit;
        std::vector<std::string> expected;
    };
    // A negative limit counts as zero, and a small one takes lines from the new end without
    // reversing them.
    const Case cases[] = {
        {-3, {}},
        {0, {}},
        {1, {"line 512"}},
        {3, {"line 510", "line 511", "line 512"}},
    };
    for (const auto& request : cases) {
        SCOPED_TRACE(request.limit);
        EXPECT_EQ(store->tail(request.limit), request.expected);
    }
}

TEST(RotatingLogStore, TailOfAnEmptyRingIsEmpty) {
    EXPECT_TRUE(memoryStore()->tail(5).empty());
}

// Several threads log at once, with the file on and a subscriber reading: every line
// reaches the file whole and in the order of the ring.
TEST(RotatingLogStore, KeepsLinesWholeAndInRingOrderUnderConcurrentLogging) {
    constexpr int threadCount = 4;
    constexpr int linesPerThread = 200;
    const TemporaryDirectory folder;
    // 801 lines fit a ring of 1024, and at little more than 100 bytes each they stay far below the
    // file limit. Nothing is pushed out or rotated away, so file and ring can be compared in full.
    const auto store =
        RotatingLogStore::create(folder.path(), 1'048'576, 16'384, 1024, silentSystemLog());
    store->enableFile();
    auto updates = store->updates();

    // Looks only at the newest line on each wake-up, not at one line per update. It can rely on
    // meeting the final line there, because nothing is appended after it.
    std::thread reader([&] {
        while (updates.next()) {
            if (store->tail(1).size() == 1 && store->tail(1)[0].ends_with("done")) return;
        }
    });
    std::vector<std::thread> writers;
    for (int thread = 0; thread < threadCount; ++thread) {
        writers.emplace_back([&, thread] {
            for (int i = 0; i < linesPerThread; ++i) {
                // Other threads may append between this call and the append below. The ring
                // therefore follows the order of the appends, and the stamps in it need not rise.
                const auto prepared = store->prepare(
                    "writer=" + std::to_string(thread) + " line=" + std::to_string(i) +
                        std::string(static_cast<std::size_t>(i % 50), '.'),
                    "notice", "concurrency");
                store->append(prepared.line);
            }
        });
    }
    // All writers must have ended before the closing line is appended; otherwise one of theirs
    // could follow it.
    for (auto& writer : writers) writer.join();
    store->append(store->prepare("done", "notice", "concurrency").line);
    reader.join();

    const auto ring = store->tail(2000);
    ASSERT_EQ(ring.size(), threadCount * linesPerThread + 1u);
    std::vector<std::string> fileLines;
    std::istringstream file(store->readForReport());
    for (std::string line; std::getline(file, line);) fileLines.push_back(line);
    EXPECT_EQ(fileLines, ring);

    // The number expected next from each writer. Lines of different writers may mix freely, but
    // those of one writer must come out as 0, 1, 2 and so on.
    std::vector<int> nextLine(threadCount, 0);
    // Stops before the closing line, which carries no writer number.
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
        int thread = -1;
        int line = -1;
        const auto position = ring[i].find(" concurrency writer=");
        ASSERT_NE(position, std::string::npos) << ring[i];
        ASSERT_EQ(std::sscanf(ring[i].c_str() + position, " concurrency writer=%d line=%d", &thread,
                              &line),
                  2)
            << ring[i];
        EXPECT_EQ(line, nextLine.at(static_cast<std::size_t>(thread))++) << ring[i];
        EXPECT_TRUE(ring[i].ends_with(std::string(static_cast<std::size_t>(line % 50), '.')));
    }
    EXPECT_EQ(store->fileState(), LogFileState::active());
}

}  // namespace
}  // namespace talmeric
