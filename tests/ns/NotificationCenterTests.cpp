/*
 * Runs a notification center from registration through posting to removal, mostly by letting
 * observers append to a string log and comparing it with the exact sequence expected. Observers
 * come in two forms: a shared object, tied to the center by its address and lifetime, and a block
 * whose returned handle has to be kept while deliveries are wanted. Each test builds its own
 * center, so registrations cannot leak from one to the next. The later tests post from other
 * threads, which covers delivery through the main queue and removal while posts are under way.
 */
#include "ns/NotificationCenter.h"
#include "ns/Object.h"
#include "ns/OperationQueue.h"
#include "ns/Thread.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using ns::Notification;
using ns::NotificationCenter;

namespace {

// Writes "name:notification" entries, so one log shows both who was called and in which order. The
// log is borrowed and must outlive the recorder; it has no lock, so calls have to come from one
// thread at a time.
struct Recorder {
    // Within the initializers the bare names mean the parameters, so log(log) copies the argument
    // into the member.
    explicit Recorder(std::string name, std::vector<std::string>* log)
        : name(std::move(name))
        , log(log)
    {
    }
    void received(const Notification& notification) { log->push_back(name + ":" + notification.name); }
    std::string name;
    std::vector<std::string>* log;
};

// Adds nothing to ns::Object; the filter tests need only distinct identities.
class Sender : public ns::Object { };

// ns::Object is not the first base here, so a Context* and its ns::Object* differ in address.
struct Payload {
    // The virtual destructor and the field give this base a size, which pushes the ns::Object part
    // of Context to a later address.
    virtual ~Payload() = default;
    int value = 0;
};
class Context : public Payload, public ns::Object { };

TEST(NotificationCenter, PostsSynchronouslyToObserversFilteredByNameAndObject)
{
    NotificationCenter center;
    std::vector<std::string> log;
    auto first = std::make_shared<Sender>();
    auto second = std::make_shared<Sender>();
    // Only the address matters: it acts as a sender that is not an ns::Object.
    int rawSender = 0;

    // An empty name matches every notification name and a null object matches every sender, so {
    // "any", "", nullptr } hears all posts.
    struct Case {
        const char* observer;
        const char* name;
        const void* object;
    };
    const Case cases[] = {
        { "any", "", nullptr },
        { "refresh", "RefreshAllViews", nullptr },
        { "refresh-first", "RefreshAllViews", first.get() },
        { "badge-raw", "updateTabBadge", &rawSender },
        { "first-any-name", "", first.get() },
    };
    // Keeps the recorders alive past the loop; without it each would be destroyed at the end of
    // its pass and receive nothing.
    std::vector<std::shared_ptr<Recorder>> recorders;
    for (auto& entry : cases) {
        auto recorder = std::make_shared<Recorder>(entry.observer, &log);
        center.addObserver(recorder, &Recorder::received, entry.name, entry.object);
        recorders.push_back(recorder);
    }

    // The object is what the notification carries, while sender is a bare address used for
    // identity. The expected entries follow the order of registration, not how specific a filter
    // is.
    struct Post {
        const char* name;
        ns::Value object;
        const void* sender;
        std::vector<std::string> expected;
    };
    // For example, RefreshAllViews carrying first reaches four observers and misses only
    // badge-raw, whose name differs. A dictionary as object matches no registered sender, so that
    // post reaches "any" alone.
    const Post posts[] = {
        { "RefreshAllViews", ns::Value(), nullptr, { "any:RefreshAllViews", "refresh:RefreshAllViews" } },
        { "RefreshAllViews", ns::Value(ns::ObjectPtr(first)), nullptr,
            { "any:RefreshAllViews", "refresh:RefreshAllViews", "refresh-first:RefreshAllViews",
                "first-any-name:RefreshAllViews" } },
        { "RefreshAllViews", ns::Value(ns::ObjectPtr(second)), nullptr,
            { "any:RefreshAllViews", "refresh:RefreshAllViews" } },
        { "updateTabBadge", ns::Value::dictionary({ { "category", "exam" }, { "badgeNum", 3 } }), nullptr,
            { "any:updateTabBadge" } },
        { "updateTabBadge", ns::Value(), &rawSender, { "any:updateTabBadge", "badge-raw:updateTabBadge" } },
        { "Other", ns::Value(ns::ObjectPtr(first)), nullptr, { "any:Other", "first-any-name:Other" } },
    };
    for (auto& post : posts) {
        SCOPED_TRACE(post.name);
        log.clear();
        center.post(post.name, post.object, {}, post.sender);
        EXPECT_EQ(log, post.expected);
    }
}

TEST(NotificationCenter, AnObjectIsTheSameSenderThroughAnyOfItsPointers)
{
    NotificationCenter center;
    auto context = std::make_shared<Context>();
    // If both pointers were equal, the rest of the test would pass without proving anything, hence
    // an assertion that stops it.
    ASSERT_NE(
        static_cast<const void*>(context.get()), static_cast<const void*>(static_cast<ns::Object*>(context.get())));
    std::vector<std::string> log;
    auto observer = std::make_shared<Recorder>("o", &log);
    // Registers with the address of the whole Context, whereas the second post below names its
    // sender by the address of the ns::Object base.
    center.addObserver(observer, &Recorder::received, "didSave", context.get());
    auto token = center.addObserver("didSave", context, nullptr, [&](const Notification&) { log.push_back("token"); });

    center.post("didSave", ns::Value(context));
    center.post("didSave", {}, {}, static_cast<ns::Object*>(context.get()));
    // A different Context of the same type must match neither observer, so three posts leave two
    // pairs of entries.
    center.post("didSave", ns::Value(ns::ObjectPtr(std::make_shared<Context>())));
    EXPECT_EQ(log, (std::vector<std::string> { "o:didSave", "token", "o:didSave", "token" }));
}

TEST(NotificationCenter, DeliversObjectAndUserInfoOnThePostingThread)
{
    NotificationCenter center;
    std::atomic<int> calls { 0 };
    // These plain variables are written on the posting thread and read only after join, which
    // orders the writes before the reads.
    std::thread::id receivedOn;
    ns::Value receivedObject;
    ns::Dictionary receivedInfo;
    auto token = center.addObserver("updateTabBadge", nullptr, nullptr, [&](const Notification& notification) {
        receivedOn = std::this_thread::get_id();
        receivedObject = notification.object;
        receivedInfo = notification.userInfo;
        ++calls;
    });
    ns::Dictionary info;
    info.set("inserted", ns::Value::array({ 1, 2 }));
    std::thread::id posterId;
    std::thread poster([&] {
        posterId = std::this_thread::get_id();
        center.post("updateTabBadge", ns::Value::dictionary({ { "badgeNum", "4" } }), info);
    });
    poster.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(receivedOn, posterId);
    // The badge number was posted as the text "4", so this also expects integerValue to convert a
    // string.
    EXPECT_EQ(receivedObject["badgeNum"].integerValue(), 4);
    EXPECT_EQ(receivedInfo, info);
}

TEST(NotificationCenter, DestroyedObserversAreNeverCalled)
{
    NotificationCenter center;
    std::vector<std::string> log;
    // The order of registration matters here: gone, killer, victim.
    auto gone = std::make_shared<Recorder>("gone", &log);
    auto victim = std::make_shared<Recorder>("victim", &log);
    auto killer = std::make_shared<Recorder>("killer", &log);
    center.addObserver(gone, &Recorder::received, "N");
    // Here the shared object only ties the registration to a lifetime; the callable does the work.
    center.addObserver(
        killer,
        [&](const Notification&) {
            log.push_back("killer");
            victim.reset(); // destroyed during the post, before its turn
        },
        "N");
    // Registered after killer, since otherwise victim would already have been called by the time
    // it is destroyed.
    center.addObserver(victim, &Recorder::received, "N");
    gone.reset(); // destroyed before the post

    center.post("N");
    EXPECT_EQ(log, std::vector<std::string> { "killer" });
}

TEST(NotificationCenter, ObserversAddedOrRemovedDuringAPost)
{
    NotificationCenter center;
    std::vector<std::string> log;
    auto later = std::make_shared<Recorder>("later", &log);
    auto removed = std::make_shared<Recorder>("removed", &log);
    // Lives outside the block so that the registration made during the first post lasts into the
    // second.
    ns::NotificationObserver added;
    auto first = center.addObserver("N", nullptr, nullptr, [&](const Notification&) {
        log.push_back("first");
        // True only in the first post; without the check the second post would register again and
        // replace the handle.
        if (!added.isActive())
            added = center.addObserver("N", nullptr, nullptr, [&](const Notification&) { log.push_back("added"); });
        // Runs in the second post too, when removed has no registration left, and must then change
        // nothing.
        center.removeObserver(removed.get());
    });
    center.addObserver(removed, &Recorder::received, "N");
    center.addObserver(later, &Recorder::received, "N");

    center.post("N");
    // removed comes before later in order but is taken out before its turn, while added,
    // registered in mid-post, has to wait for the next one.
    EXPECT_EQ(log, (std::vector<std::string> { "first", "later:N" }));
    log.clear();
    center.post("N");
    EXPECT_EQ(log, (std::vector<std::string> { "first", "later:N", "added" }));
}

TEST(NotificationCenter, ObserverMayRemoveItselfDuringItsCall)
{
    NotificationCenter center;
    int calls = 0;
    // Declared ahead of the assignment because the block captures it by reference and uses it to
    // end its own registration.
    ns::NotificationObserver token;
    token = center.addObserver("N", nullptr, nullptr, [&](const Notification&) {
        ++calls;
        token.remove();
    });
    center.post("N");
    center.post("N");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenter, RemovalByNameAndObjectOrEverything)
{
    NotificationCenter center;
    std::vector<std::string> log;
    auto observer = std::make_shared<Recorder>("o", &log);
    int senderA = 0;
    int senderB = 0;
    center.addObserver(observer, &Recorder::received, "didSave", &senderA);
    center.addObserver(observer, &Recorder::received, "didSave", &senderB);
    center.addObserver(observer, &Recorder::received, "RefreshAllViews");

    // The narrowest removal: name and sender must both match, so the registration for senderB
    // stays. Of the three posts that follow, the first is silent and the other two log one entry
    // each.
    center.removeObserver(observer.get(), "didSave", &senderA);
    center.post("didSave", {}, {}, &senderA);
    center.post("didSave", {}, {}, &senderB);
    center.post("RefreshAllViews");
    EXPECT_EQ(log, (std::vector<std::string> { "o:didSave", "o:RefreshAllViews" }));

    log.clear();
    // With no sender given, didSave goes for whichever sender remains, and RefreshAllViews is left
    // in place.
    center.removeObserver(observer.get(), "didSave");
    center.post("didSave", {}, {}, &senderB);
    center.post("RefreshAllViews");
    EXPECT_EQ(log, std::vector<std::string> { "o:RefreshAllViews" });

    log.clear();
    center.removeObserver(observer.get());
    center.post("RefreshAllViews");
    EXPECT_TRUE(log.empty());
}

TEST(NotificationCenter, ManyObserversLeaveOneByOneAndTheRestKeepTheirOrder)
{
    NotificationCenter center;
    std::vector<std::string> log;
    std::vector<std::shared_ptr<Recorder>> observers;
    std::vector<ns::NotificationObserver> blocks;
    // Registers 400 observers in alternating order: o0, b0, o1, b1 and so on.
    for (int i = 0; i < 200; ++i) {
        observers.push_back(std::make_shared<Recorder>("o" + std::to_string(i), &log));
        center.addObserver(observers.back(), &Recorder::received, "tick");
        // The index is captured by value because the loop variable changes; the log is shared by
        // reference.
        blocks.push_back(center.addObserver(
            "tick", nullptr, nullptr, [&log, i](const Notification&) { log.push_back("b" + std::to_string(i)); }));
    }
    // Every observer but each tenth leaves, by identity or through its handle, and one goes away.
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        if (i % 10 == 0) {
            expected.push_back("o" + std::to_string(i) + ":tick");
            expected.push_back("b" + std::to_string(i));
            continue;
        }
        center.removeObserver(observers[size_t(i)].get());
        blocks[size_t(i)].remove();
    }
    // Dropped by destruction rather than removal. Its entry "o0:tick" is the first expected one,
    // so erasing the front leaves 39 of the 40 entries, beginning with b0.
    observers[0].reset();
    expected.erase(expected.begin());
    center.post("tick");
    EXPECT_EQ(log, expected);
}

TEST(NotificationCenter, MainQueueObserverRunsInlineOnMainAndLaterFromAWorker)
{
    // Declared first and therefore destroyed last, after the center and the handle.
    ns::TestEnvironment env;
    NotificationCenter center;
    std::vector<std::string> log;
    auto token = center.addObserver(
        "UpdateOnThisDayList", nullptr, ns::OperationQueue::main(), [&](const Notification& notification) {
            EXPECT_TRUE(ns::Thread::isMainThread());
            log.push_back(notification.userInfo.get("from").stringValue());
        });

    ns::Dictionary fromMain;
    fromMain.set("from", "main");
    center.post("UpdateOnThisDayList", {}, fromMain);
    // Checked before any turn of the run loop, so the delivery must have happened inside post
    // itself.
    EXPECT_EQ(log, std::vector<std::string> { "main" });

    std::thread worker([&] {
        ns::Dictionary fromWorker;
        fromWorker.set("from", "worker");
        center.post("UpdateOnThisDayList", {}, fromWorker);
    });
    // Once joined, the worker's post has returned, so a log that still holds one entry shows that
    // delivery was deferred.
    worker.join();
    // Enqueued on the main queue: nothing until the main run loop turns.
    EXPECT_EQ(log.size(), 1u);
    env.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string> { "main", "worker" }));
}

TEST(NotificationCenter, RemovalWaitsForACallUnderWayOnAnotherThread)
{
    NotificationCenter center;
    // Plays the part of state that a callback relies on and that its owner tears down right after
    // removal.
    std::atomic<bool> alive { true };
    std::atomic<bool> calledAfterRemoval { false };
    std::atomic<int> calls { 0 };
    // Held by pointer so that the handle can be destroyed at a chosen moment while the poster
    // keeps going.
    auto token = std::make_unique<ns::NotificationObserver>(
        center.addObserver("tick", nullptr, nullptr, [&](const Notification&) {
            if (!alive.load())
                calledAfterRemoval = true;
            ++calls;
        }));
    std::atomic<bool> stop { false };
    std::thread poster([&] {
        while (!stop.load())
            center.post("tick");
    });
    // Spins until 100 calls have come in, so that removal lands amid steady posting and not before
    // the thread has started.
    while (calls.load() < 100) { }
    // Must not return while the block is running: a call that outlasted it could find alive
    // already false.
    token.reset();
    alive = false;
    // Read while the poster is still posting, so any call made after removal would raise the count
    // above this value.
    int callsAtRemoval = calls.load();
    stop = true;
    poster.join();
    EXPECT_FALSE(calledAfterRemoval.load());
    EXPECT_EQ(calls.load(), callsAtRemoval);
}

} // namespace
