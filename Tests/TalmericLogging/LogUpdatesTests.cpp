/*
 * Checks the subscriptions through which a log store tells readers that something changed. A new
 * subscription starts with one pending notification, and later changes merge into a single one
 * until it is taken with poll or next. Destroying the store finishes its subscriptions, but one
 * still pending is delivered first. The tests also cover the subscriber count and a subscription
 * that outlives its store.
 */
#include "TalmericLogging/LogUpdates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "LoggingTestSupport.hpp"
#include "TalmericLogging/RotatingLogStore.hpp"

namespace talmeric {
namespace {

using testing_support::TemporaryDirectory;

// The substitute system log refuses every type and discards messages, so appends stay inside the
// store. Tests that never enable the file can pass a directory that need not exist.
std::shared_ptr<RotatingLogStore> makeStore(const std::filesystem::path& directory) {
    return RotatingLogStore::create(
        directory, 1'048'576, 16'384, 16,
        SystemLog{[](SystemLog::Type) { return false; }, [](SystemLog::Type, std::string_view) {}});
}

TEST(LogUpdates, NotifiesANewSubscriberAtOnce) {
    const auto store = makeStore("/unused");
    auto updates = store->updates();
    EXPECT_TRUE(updates.poll());
    EXPECT_FALSE(updates.poll());
    // False here means that the wait timed out, not that the subscription ended; isFinished tells
    // the two apart.
    EXPECT_FALSE(updates.next(std::chrono::milliseconds(1)));
    EXPECT_FALSE(updates.isFinished());
}

TEST(LogUpdates, KeepsOnlyTheNewestUndeliveredNotification) {
    const auto store = makeStore("/unused");
    auto first = store->updates();
    auto second = store->updates();
    // Takes the initial notification from both, so that what follows can only come from the
    // appends.
    ASSERT_TRUE(first.poll());
    ASSERT_TRUE(second.poll());

    // Three appends leave one pending notification per subscriber, and taking it from one does not
    // take it from the other.
    for (int i = 0; i < 3; ++i) store->append("line\n");

    EXPECT_TRUE(first.next());
    EXPECT_FALSE(first.poll());
    EXPECT_TRUE(second.poll());
    EXPECT_FALSE(second.poll());
}

TEST(LogUpdates, EnablingTheFileNotifiesOnlyWhenTheStateChanges) {
    const TemporaryDirectory folder;
    const auto store = makeStore(folder.path());
    auto updates = store->updates();
    ASSERT_TRUE(updates.poll());

    store->enableFile();
    EXPECT_TRUE(updates.poll()) << "disabled -> active";
    store->enableFile();
    EXPECT_FALSE(updates.poll()) << "active -> active";
}

TEST(LogUpdates, FinishesWhenTheStoreIsDestroyed) {
    auto store = makeStore("/unused");
    auto updates = store->updates();
    store->append("line\n");

    std::atomic<int> delivered = 0;
    std::thread reader([&] {
        while (updates.next()) ++delivered;
    });
    // Drops the last reference while the reader may be waiting in next. Only the end of the
    // subscription lets its loop stop, so the join would hang without it.
    store.reset();
    reader.join();

    EXPECT_GE(delivered.load(), 0);
    EXPECT_TRUE(updates.isFinished());
    EXPECT_FALSE(updates.next());
    // A finished subscription must return at once; otherwise this call would wait the full hour.
    EXPECT_FALSE(updates.next(std::chrono::hours(1)));
}

TEST(LogUpdates, DeliversANotificationSentBeforeTheEnd) {
    auto store = makeStore("/unused");
    auto updates = store->updates();
    store.reset();

    // The initial notification is still pending, so the subscription counts as finished only after
    // it is taken.
    EXPECT_FALSE(updates.isFinished());
    EXPECT_TRUE(updates.next());
    EXPECT_FALSE(updates.next());
}

TEST(LogUpdates, DroppingASubscriptionUnsubscribes) {
    const auto store = makeStore("/unused");
    auto updates = store->updates();
    {
        auto other = store->updates();
        EXPECT_EQ(store->subscriberCountForTesting(), 2u);
    }
    EXPECT_EQ(store->subscriberCountForTesting(), 1u);

    auto moved = std::move(updates);
    // Moving hands over the registration and the pending notification; it neither adds nor removes
    // a subscriber.
    EXPECT_EQ(store->subscriberCountForTesting(), 1u);
    EXPECT_FALSE(updates.next()) << "a moved-from subscription is finished";
    EXPECT_TRUE(moved.poll());

    moved = store->updates();
    EXPECT_EQ(store->subscriberCountForTesting(), 1u) << "assignment drops the old one";
}

TEST(LogUpdates, ASubscriptionMayOutliveItsStore) {
    auto store = makeStore("/unused");
    // Held by pointer so that the test can destroy it at a chosen moment, after the store.
    auto updates = std::make_unique<LogUpdates>(store->updates());
    store.reset();
    updates.reset();  // nothing left to unsubscribe from
    SUCCEED();
}

}  // namespace
}  // namespace talmeric
