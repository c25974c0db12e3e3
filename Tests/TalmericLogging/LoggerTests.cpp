/*
 * Checks that one logger call reaches two destinations: a line with a prefix in the log store and
 * the bare message in the system log. The fixture connects a logger to a store whose file is never
 * enabled and to a recording system log. storedMessage strips and verifies the prefix, so tests
 * can compare both sides as the same text. Escaping, redaction and cutting must therefore happen
 * before the two paths part.
 */
#include "TalmericLogging/Logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "LoggingTestSupport.hpp"

namespace talmeric {
namespace {

using testing_support::RecordingSystemLog;

constexpr std::string_view marker = " \u2026[truncated]";

class LoggerTest : public testing::Test {
  protected:
    // The line in the store after the prefix of `level`, or "" when the line does not
    // carry a time stamp, the expected level, the process id and the category.
    static std::string storedMessage(const std::string& line, const std::string& level) {
        // Each '0' stands for any digit and the other characters must match exactly. The length
        // check that follows keeps the loop inside the line.
        const std::string shape = "0000-00-00T00:00:00.000Z";
        if (line.size() < shape.size()) return "";
        for (std::size_t i = 0; i < shape.size(); ++i) {
            // The cast matters because isdigit is undefined for negative values, which a plain
            // char may have for bytes outside ASCII.
            const bool matches = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i]))
                                                 : line[i] == shape[i];
            if (!matches) return "";
        }
        // The category is written out here and must match the one given to the logger below. An
        // empty result can also mean an empty message, so tests compare with non-empty text.
        const std::string rest = " " + level + " " + std::to_string(getpid()) + " stereo-writer ";
        if (line.compare(shape.size(), rest.size(), rest) != 0) return "";
        return line.substr(shape.size() + rest.size());
    }

    std::shared_ptr<RotatingLogStore> store = RotatingLogStore::create(
        "/nonexistent/never-enabled", 1'048'576, 16'384, 64,
        SystemLog{[](SystemLog::Type) { return false; }, [](SystemLog::Type, std::string_view) {}});
    RecordingSystemLog systemLog;
    // Members are initialized in order of declaration, so the logger has to come after the store
    // and the system log it uses.
    Logger logger{systemLog.handle(), "stereo-writer", store};
};

TEST_F(LoggerTest, WritesTheLevelWordToTheStoreAndItsTypeToTheSystemLog) {
    struct Case {
        void (Logger::*operation)(const LogMessage&) const noexcept;
        std::string word;
        SystemLog::Type type;
    };
    // Warning and error share one system log type; only the word in the stored line tells them
    // apart.
    const Case cases[] = {
        {&Logger::notice, "notice", SystemLog::Type::default_},
        {&Logger::info, "info", SystemLog::Type::info},
        {&Logger::warning, "warning", SystemLog::Type::error},
        {&Logger::error, "error", SystemLog::Type::error},
    };
    for (const auto& level : cases) {
        SCOPED_TRACE(level.word);
        (logger.*level.operation)("writer finished");
        EXPECT_EQ(storedMessage(store->tail(1).at(0), level.word), "writer finished");
        EXPECT_EQ(systemLog.entries().back(),
                  (RecordingSystemLog::Entry{level.type, "writer finished"}));
    }
    // Four calls must give four entries, so none was sent twice.
    EXPECT_EQ(systemLog.entries().size(), 4u);
}

TEST_F(LoggerTest, EscapesLineBreaksInBothDestinations) {
    logger.notice(LogMessage("device=", pub(std::string("Line\nOne\r\nTwo"))));

    const auto lines = store->tail(10);
    // One message must stay one line; an unescaped break would split it or let its text pass for a
    // separate entry.
    ASSERT_EQ(lines.size(), 1u);
    // In the raw string, \n is a backslash and a letter, which is what the escaped text holds.
    EXPECT_EQ(storedMessage(lines[0], "notice"), R"(device=Line\nOne\r\nTwo)");
    ASSERT_EQ(systemLog.entries().size(), 1u);
    EXPECT_EQ(systemLog.entries()[0].message, R"(device=Line\nOne\r\nTwo)");
}

TEST_F(LoggerTest, SendsTheSameRedactedTextToBothDestinations) {
    logger.error(LogMessage("status=", pub(-5), " secret=", priv(-5)));

    EXPECT_EQ(storedMessage(store->tail(1).at(0), "error"), "status=-5 secret=<private>");
    EXPECT_EQ(systemLog.entries().at(0).message, "status=-5 secret=<private>");
}

TEST_F(LoggerTest, SendsTheCutTextOfAVeryLongMessageToTheSystemLog) {
    logger.notice(LogMessage("payload=", pub(std::string(20'000, 'x'))));

    const std::string line = store->tail(1).at(0);
    EXPECT_EQ(line.size(), 16'383u);
    const std::string message = systemLog.entries().at(0).message;
    EXPECT_TRUE(message.ends_with(marker)) << message.substr(message.size() - 20);
    // The prefix counts toward the line's length. With a five-digit process id it takes 24 + 8 + 5
    // + 15 = 52 bytes, which leaves 16,331 for the message including the marker. The system log
    // must receive exactly this cut text.
    EXPECT_EQ(storedMessage(line, "notice"), message);
}

TEST_F(LoggerTest, StoresTheLineWhenTheSystemLogSkipsItsType) {
    // This handle accepts only the error type, so an info message is dropped there but must still
    // be stored.
    const Logger quiet(systemLog.handle({SystemLog::Type::error}), "stereo-writer", store);
    quiet.info("buffer queued");

    EXPECT_TRUE(systemLog.entries().empty());
    EXPECT_EQ(storedMessage(store->tail(1).at(0), "info"), "buffer queued");
}

TEST(LoggerDefaults, LogsIntoTheSharedStore) {
    const Logger logger("talmeric", "recording-controller");
    // The process id makes the text recognizable. The check reads the newest line, so nothing else
    // may log to the shared store between the two calls.
    const std::string text = "shared store check " + std::to_string(getpid());
    logger.notice(LogMessage(pub(text)));

    const auto line = RotatingLogStore::shared()->tail(1).at(0);
    EXPECT_TRUE(line.ends_with(" recording-controller " + text)) << line;
    EXPECT_EQ(logger.store(), RotatingLogStore::shared());
}

}  // namespace
}  // namespace talmeric
