/*
 * Pushes dictionaries into a TAGDataLayer and compares what a dotted-path get returns, then checks
 * what registered listeners hear. A push made from inside a listener is followed too, both when it
 * ends by itself and when it would go on forever. Further tests cover listeners that throw and
 * four threads pushing and reading at once. The last test follows pushed URLs through a
 * TAGAdClickReferrerListener into the referrer lookups and the saved property list.
 */
#include "TagManager/Library/TAGDataLayer.h"
#include "TagManager/Library/TAGExceptions.h"
#include "TagManager/Library/Util/TAGClickReferrerUtil.h"
#include "TagManager/Library/Util/TAGPropertyListUtil.h"
#include "ns/Exception.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using ns::Value;

// Keys are handed on as written, so "a.b" reaches push as one dotted key and the splitting is left
// to the layer.
ns::Dictionary update(std::initializer_list<std::pair<std::string, Value>> entries)
{
    return Value::dictionary(entries).dictionary();
}

// Inside a pushed list this element means "leave what is there": { m(), m(), m(), 9 } over { "x",
// 2, 3 } gives { "x", 2, 3, 9 }.
const Value& m() { return TAGDataLayer::unchangedElement(); }

// Lambdas given to this adapter capture test locals by reference, so nothing may be pushed to the
// layer once those locals are gone.
class FunctionListener final : public TAGDataLayerListener {
public:
    explicit FunctionListener(std::function<void(const ns::Dictionary&)> body)
        : m_body(std::move(body))
    {
    }
    void changed(const ns::Dictionary& update) override { m_body(update); }

private:
    std::function<void(const ns::Dictionary&)> m_body;
};

} // namespace

TEST(TAGDataLayer, MergeTable)
{
    struct Case {
        const char* name;
        std::vector<ns::Dictionary> pushes;
        const char* path;
        // nullopt means that get finds nothing at the path, while Value() means that it finds a
        // null; the two must not be mixed up when adding rows.
        std::optional<Value> expected;
    };
    // A shorter list overwrites only the indexes it has, so { "x" } over { 1, 2, 3 } keeps 2 and
    // 3. A marker past the old end has nothing to keep and becomes null, as index 1 does in
    // "marker keeps padding". Walking "a.b" through a null answers null, but through the leaf 5 it
    // answers nothing. Outside a list the marker has no special meaning and is stored like any
    // other value.
    std::vector<Case> cases {
        { "dotted key", { update({ { "a.b", 1 } }) }, "a.b", Value(1) },
        { "dotted key as map", { update({ { "a.b", 1 } }) }, "a", Value::dictionary({ { "b", 1 } }) },
        { "maps merge",
            { update({ { "a", Value::dictionary({ { "b", 1 } }) } }),
                update({ { "a", Value::dictionary({ { "c", 2 } }) } }) },
            "a", Value::dictionary({ { "b", 1 }, { "c", 2 } }) },
        { "leaf replaces map", { update({ { "a", Value::dictionary({ { "b", 1 } }) } }), update({ { "a", 5 } }) }, "a",
            Value(5) },
        { "lists merge by index",
            { update({ { "l", Value::array({ 1, 2, 3 }) } }), update({ { "l", Value::array({ "x" }) } }) }, "l",
            Value::array({ "x", 2, 3 }) },
        { "marker keeps elements",
            { update({ { "l", Value::array({ 1, 2, 3 }) } }), update({ { "l", Value::array({ "x" }) } }),
                update({ { "l", Value::array({ m(), m(), m(), 9 }) } }) },
            "l", Value::array({ "x", 2, 3, 9 }) },
        { "marker keeps padding",
            { update({ { "l", Value::array({ 1 }) } }), update({ { "l", Value::array({ m(), m(), 7 }) } }) }, "l",
            Value::array({ 1, Value(), 7 }) },
        { "null stops the walk", { update({ { "a", Value() } }) }, "a.b", Value() },
        { "null value", { update({ { "a", Value() } }) }, "a", Value() },
        { "absent", { update({ { "a", Value() } }) }, "z", std::nullopt },
        { "leaf on path", { update({ { "a", Value() } }), update({ { "a", 5 } }) }, "a.b", std::nullopt },
        { "lists are not indexed", { update({ { "l", Value::array({ Value::dictionary({ { "x", 1 } }) }) } }) }, "l.0",
            std::nullopt },
        { "marker as map value is a leaf", { update({ { "k", m() } }) }, "k", m() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own layer, because pushes merge and the keys "a" and "l" recur from
        // row to row.
        TAGDataLayer layer;
        for (const auto& u : c.pushes)
            layer.push(u);
        EXPECT_EQ(layer.get(c.path), c.expected);
    }
}

TEST(TAGDataLayer, PushedContainersAreCopied)
{
    TAGDataLayer layer;
    Value list = Value::array({ 1 });
    layer.pushValue(list, "x.y");
    // Growing the caller's list after the push must not show up in the layer, which would happen
    // if both shared one array.
    list.mutableArray().push_back(2);
    EXPECT_EQ(layer.get("x.y"), Value::array({ 1 }));
}

TEST(TAGDataLayer, ListenersHearUpdatesInPushOrder)
{
    TAGDataLayer layer;
    std::vector<std::string> heard;
    auto first = std::make_shared<FunctionListener>([&](const ns::Dictionary& u) {
        heard.push_back("1:" + u.keys().front());
        // The check for "a" ends the chain: the update pushed here holds just "b", so hearing it
        // pushes nothing more.
        if (u.contains("a"))
            layer.push(update({ { "b", 1 } }));
    });
    auto second = std::make_shared<FunctionListener>(
        [&](const ns::Dictionary& u) { heard.push_back("2:" + u.keys().front()); });
    layer.registerListener(first);
    // Registering the same listener twice must count once; otherwise "1:a" and "1:b" would be
    // heard twice and the four expected entries would not match.
    layer.registerListener(first);
    layer.registerListener(second);
    layer.push(update({ { "a", 1 } }));
    // The update pushed from a listener is announced after every listener heard the current one.
    std::sort(heard.begin(), heard.begin() + 2);
    std::sort(heard.begin() + 2, heard.end());
    // Sorting each pair leaves the order of listeners within one update open but still pins the
    // order of updates: a "1:b" heard before "2:a" would land in the first pair and fail here.
    EXPECT_EQ(heard, (std::vector<std::string> { "1:a", "2:a", "1:b", "2:b" }));
    layer.unregisterListener(first);
    heard.clear();
    layer.push(update({ { "c", 1 } }));
    EXPECT_EQ(heard, std::vector<std::string> { "2:c" });
}

TEST(TAGDataLayer, PushLoopIsStoppedAfter501Updates)
{
    TAGDataLayer layer;
    int announced = 0;
    auto loop = std::make_shared<FunctionListener>([&](const ns::Dictionary&) {
        ++announced;
        layer.push(update({ { "n", announced } }));
    });
    layer.registerListener(loop);
    try {
        // The exception has to leave this outermost push, although the push that goes too far is
        // made inside the listener.
        layer.push(update({ { "n", 0 } }));
        FAIL() << "no exception";
    } catch (const ns::Exception& e) {
        EXPECT_EQ(e.name(), TAGListenerPushLoopException);
        EXPECT_EQ(e.reason(), "Seems like an infinite loop of pushing to the data layer?");
    }
    EXPECT_EQ(announced, 501);
    // The first announcement carries 0, so the 501st carries 500. The update with 501, pushed
    // during that last announcement, must not have reached the layer.
    EXPECT_EQ(layer.get("n"), Value(500));
    // The loop has to be unregistered first, or the next push would start it again. That push then
    // shows that the layer still takes updates after the exception.
    layer.unregisterListener(loop);
    layer.push(update({ { "after", true } }));
    EXPECT_EQ(layer.get("after"), Value(true));
}

TEST(TAGDataLayer, ListenerExceptionsStayInside)
{
    TAGDataLayer layer;
    std::vector<std::string> heard;
    auto thrower = std::make_shared<FunctionListener>(
        [](const ns::Dictionary&) { throw std::runtime_error("listener failed"); });
    auto recorder
        = std::make_shared<FunctionListener>([&](const ns::Dictionary& u) { heard.push_back(u.keys().front()); });
    layer.registerListener(thrower);
    layer.registerListener(recorder);
    EXPECT_NO_THROW(layer.push(update({ { "a", 1 }, { "b", 2 } })));
    // The whole update was merged and every listener heard it.
    EXPECT_EQ(layer.get("a"), Value(1));
    EXPECT_EQ(layer.get("b"), Value(2));
    // Two keys in one push make one notification, and the recorder notes just the first key, hence
    // a single entry.
    EXPECT_EQ(heard, std::vector<std::string> { "a" });
    EXPECT_NO_THROW(layer.push(update({ { "c", 3 } })));
    EXPECT_EQ(heard.size(), 2u);
}

TEST(TAGDataLayer, ConcurrentPushesAndReads)
{
    TAGDataLayer layer;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The loop counter is captured by value because it changes while the threads run; the
        // layer can be captured by reference since all threads are joined before it goes.
        threads.emplace_back([&layer, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread has a ".n" key of its own, whose final value is therefore known,
                // while "shared" is overwritten by all four, so only its shape can be checked.
                layer.push(update({ { "t" + std::to_string(t) + ".n", i }, { "shared", Value::array({ t, i }) } }));
                auto read = layer.get("shared");
                // A failed ASSERT returns from this lambda only: it ends the one thread and leaves
                // the others running.
                ASSERT_TRUE(read && read->isArray() && read->count() == 2);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(layer.get("t" + std::to_string(t) + ".n"), Value(199));
}

TEST(TAGAdClickReferrerListener, RecordsReferrersOfPushedUrls)
{
    TAGDataLayer layer;
    // The test keeps no pointer to the listener, so the layer itself has to keep it alive.
    layer.registerListener(std::make_shared<TAGAdClickReferrerListener>());
    // Percent-decoding the referrer parameter gives "conv=42&gclid=abc", and its conv value, 42,
    // is the id it is looked up by.
    layer.push(update({ { "tm.url", "app://x?referrer=conv%3D42%26gclid%3Dabc" } }));
    EXPECT_EQ(TAGClickReferrerUtil::clickReferrerForConversionId("42", std::nullopt), "conv=42&gclid=abc");
    layer.pushValue(Value("app://y?referrer=conv%3D7%26gclid%3Dz"), "tm.url");
    // Naming a component returns that parameter's value alone instead of the whole referrer.
    EXPECT_EQ(TAGClickReferrerUtil::clickReferrerForConversionId("7", std::string("gclid")), "z");
    // First "tm" is no longer a map and then the URL is a number; neither update may add a
    // referrer or disturb the push.
    layer.push(update({ { "tm", "text" } }));
    layer.push(update({ { "tm.url", 5 } }));
    // The property list is written in the background, so reading the file before the pending
    // writes finish could miss entries.
    ASSERT_TRUE(TAGPropertyListUtil::waitForPendingWritesForTesting());
    auto file = TAGPropertyListUtil::readPropertyList("ClickReferrer");
    ASSERT_TRUE(file);
    // One entry each for ids 42 and 7.
    EXPECT_EQ(file->count(), 2u);
}
