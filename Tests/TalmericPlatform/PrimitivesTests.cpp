// The small primitives: signal sources, semaphores, UUIDs and the host clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <set>
#include <thread>

#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/Semaphore.hpp"
#include "TalmericPlatform/SerialQueue.hpp"
#include "TalmericPlatform/SignalSource.hpp"
#include "TalmericPlatform/UUID.hpp"

namespace talmeric {
namespace {

TEST(SignalSource, DeliversOnTheGlobalQueueIgnoresAfterCancelAndDeliversToALaterSource) {
    // Declared outside the block so that both outlive the source, whose handler refers to them
    // from another thread.
    Semaphore received;
    std::atomic<bool> onGlobalQueue{false};
    {
        SignalSource source(SIGUSR2, [&] {
            // Stored before the semaphore is signalled, so the flag is already set when the wait
            // below returns.
            onGlobalQueue = SerialQueue::global().isCurrent();
            received.signal();
        });
        kill(getpid(), SIGUSR2);
        ASSERT_TRUE(received.waitFor(std::chrono::seconds(30)));
        EXPECT_TRUE(onGlobalQueue.load());
    }
    // Cancelled: the process survives the signal and the handler stays silent. Signals
    // raced against the cancellation itself must not end the process either.
    for (int i = 0; i < 200; ++i) {
        SignalSource racing(SIGUSR2, [] {});
        std::thread sender([] { kill(getpid(), SIGUSR2); });
        // The signal may land before, during or after this call. Joining the sender afterwards
        // keeps each round's signal from being sent in the next round.
        racing.cancel();
        sender.join();
    }
    // The default action of SIGUSR2 ends the process, so merely reaching the next line is part of
    // the check. The earlier wait used up the one count, so any count found now would come from a
    // cancelled handler.
    kill(getpid(), SIGUSR2);
    EXPECT_FALSE(received.tryWait());

    Semaphore laterReceived;
    SignalSource later(SIGUSR2, [&] { laterReceived.signal(); });
    kill(getpid(), SIGUSR2);
    EXPECT_TRUE(laterReceived.waitFor(std::chrono::seconds(30)));
}

TEST(SignalSource, EachSignalThatAsksAProgramToStopReachesTheStopHandler) {
    // A closed terminal window (SIGHUP) is one of them: it must finish a recording, not end
    // the process in the middle of one.
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        Semaphore received;
        const auto sources = SignalSource::forStopSignals([&] { received.signal(); });
        EXPECT_EQ(sources.size(), 3u);
        kill(getpid(), signalNumber);
        EXPECT_TRUE(received.waitFor(std::chrono::seconds(30)));
    }
}

TEST(Semaphore, TimedWaitReportsWhetherItWasSignalled) {
    Semaphore semaphore;
    // wait takes an absolute deadline, here 1 ms from now, whereas waitFor takes a duration.
    EXPECT_FALSE(semaphore.wait(HostClock::now() + HostClock::fromNanos(1'000'000)));
    // Signals add up: two of them satisfy exactly two waits, and the third attempt fails.
    semaphore.signal();
    semaphore.signal();
    EXPECT_TRUE(semaphore.waitFor(std::chrono::milliseconds(1)));
    EXPECT_TRUE(semaphore.tryWait());
    EXPECT_FALSE(semaphore.tryWait());
}

TEST(UUID, PrintsTheUpperCaseHyphenatedFormAndReadsItBack) {
    const UUID id;
    const std::string text = id.uuidString();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t index : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[index], '-');
    for (char character : text) EXPECT_FALSE(std::islower(static_cast<unsigned char>(character)));
    EXPECT_EQ(text[14], '4');  // random identifiers are version 4
    EXPECT_EQ(UUID::parse(text), id);
    EXPECT_EQ(UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")->uuidString(),
              "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    for (const char* bad :
         {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G"}) {
        EXPECT_FALSE(UUID::parse(bad).has_value()) << bad;
    }
    std::set<UUID> many;
    for (int index = 0; index < 1000; ++index) many.insert(UUID());
    EXPECT_EQ(many.size(), 1000u);
}

TEST(HostClock, ReadsTheMonotonicClockInNanoseconds) {
    const auto before = std::chrono::steady_clock::now();
    const HostTime now = HostClock::now();
    const auto after = std::chrono::steady_clock::now();
    EXPECT_LE(HostClock::toSteadyClock(now), after);
    EXPECT_GE(HostClock::toSteadyClock(now), before);
    EXPECT_EQ(HostClock::fromSeconds(1.5), 1'500'000'000u);
    // Negative and NaN inputs give 0; converting either straight to an unsigned integer would be
    // undefined behaviour.
    EXPECT_EQ(HostClock::fromSeconds(-1.0), 0u);
    EXPECT_EQ(HostClock::fromSeconds(std::nan("")), 0u);
    EXPECT_DOUBLE_EQ(HostClock::toSeconds(2'500'000'000u), 2.5);
}

}  // namespace
}  // namespace talmeric
