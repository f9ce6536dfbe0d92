#include "ContainerTestSupport.h"

#include "TagManager/Library/TAGDataLayer.h"
#include "TagManager/Library/TAGURLConnection.h"
#include "net/NetError.h"
#include "ns/RunLoop.h"
#include "support/Sanitizers.h"

#include <gtest/gtest.h>

using namespace tmtest;

namespace {

// A resource that parses but does not expand: its macro names a property that is not there.
const char* kBrokenResource = "b = Builder(version='8')\nb.macro('_c', 'greeting', value='broken')\n"
                              "b.r.macro[0].property.append(999)\n";

std::string brokenServedContainerHex()
{
    return runBuilder(std::string(kBrokenResource)
        + "s = sv.TAGPSupplementedResource()\ns.resource.CopyFrom(b.r)\n"
          "sys.stdout.write(s.SerializeToString().hex())\n");
}

std::string brokenSavedCopy(int64_t timeStampMilliseconds)
{
    auto bytes = fromHex(runBuilder(std::string(kBrokenResource)
        + "m = md.TAGPResourceWithMetadata()\nm.time_stamp = " + std::to_string(timeStampMilliseconds)
        + "\nm.resource.CopyFrom(b.r)\nsys.stdout.write(m.SerializeToString().hex())\n"));
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

// An answer that parses but does not expand is a failed load: the saved copy (or its absence) stays,
// and the next try is an hour away, not twelve.
TEST_F(ContainerTest, AnAnswerThatDoesNotExpandIsAFailedLoad)
{
    server->setScript({ { "/r", { "200:" + brokenServedContainerHex() } } });
    struct Case {
        const char* name;
        bool savedCopy;
        std::vector<std::string> events;
        const char* greeting;
    };
    const Case cases[] = {
        { "over a saved copy", true, { "begin 0", "success 0", "begin 1", "failure 4 1" }, "from disk" },
        { "with no saved copy", false, { "begin 0", "failure 0 0", "begin 1", "failure 4 1" }, "" },
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = "VLT-BROKEN" + std::to_string(index++);
        if (c.savedCopy)
            writeSavedCopy(id, 13 * 3600000.0, "saved", "from disk");
        auto before = c.savedCopy ? std::optional(test::readFile(fixture.savedCopyPath(id))) : std::nullopt;
        auto callback = std::make_shared<RecordingCallback>();
        auto container = manager->openContainerById(id, callback);
        ASSERT_TRUE(fixture.waitFor([&] { return callback->events().size() >= 4; }, 30));
        EXPECT_EQ(callback->events(), c.events);
        TAGResourceStorageImpl::waitForPendingSavesForTesting();
        if (before)
            EXPECT_EQ(test::readFile(fixture.savedCopyPath(id)), *before);
        else
            EXPECT_FALSE(std::filesystem::exists(fixture.savedCopyPath(id)));
        EXPECT_EQ(container->stringForKey("greeting"), c.greeting);
        auto next = nextFetchIn(container);
        ASSERT_TRUE(next);
        EXPECT_NEAR(*next, 3600, 1);
        container->close();
    }
    EXPECT_EQ(fixture.logger().count("E Not loading resource: "), 2u);
}

// A saved copy that does not expand (written before answers were checked, or damaged in a way the
// parser accepts) is no version to wait twelve hours on: the container fetches at once.
TEST_F(ContainerTest, ASavedCopyThatDoesNotExpandIsFetchedAgainAtOnce)
{
    std::filesystem::create_directories(fixture.savedCopyPath("VLT-A").parent_path());
    test::writeFile(fixture.savedCopyPath("VLT-A"), brokenSavedCopy(int64_t(fixture.nowMilliseconds() - 3600000)));
    server->setScript({ { "/r", { "200:" + servedContainerHex("9", { { "greeting", "from network" } }) } } });
    auto callback = std::make_shared<RecordingCallback>();
    auto container = manager->openContainerById("VLT-A", callback);
    ASSERT_TRUE(fixture.waitFor([&] { return callback->count("success 1") == 1; }));
    EXPECT_EQ(callback->events(), (std::vector<std::string> { "begin 0", "failure 1 0", "begin 1", "success 1" }));
    EXPECT_EQ(container->stringForKey("greeting"), "from network");
    TAGResourceStorageImpl::waitForPendingSavesForTesting();
    EXPECT_EQ(readSavedCopy("VLT-A"), std::to_string(int64_t(fixture.nowMilliseconds())) + " 9\n");
}

// A body that never ends fails the request at the cap; what the connection held stays within it.
TEST_F(ContainerTest, AnEndlessBodyFailsAtTheCap)
{
    server->setScript({ { "/endless", { "endless" } } });
    std::optional<TAGURLConnection::Result> result;
    auto connection = TAGURLConnection::start(server->base() + "/endless", {}, ns::RunLoop::main(),
        [&result](const TAGURLConnection::Result& outcome) { result = outcome; });
    ASSERT_TRUE(fixture.waitFor([&] { return result.has_value(); }, 30));
    EXPECT_EQ(result->statusCode, 200);
    ASSERT_TRUE(result->error);
    EXPECT_EQ(result->error->code(), net::kCFErrorHTTPParseFailure);
    EXPECT_LE(result->body.length(), TAGURLConnection::kMaxBodyLength);
}

namespace {

enum class Nesting { Map, List };

ns::Value nested(Nesting kind, size_t levels)
{
    ns::Value value("leaf");
    for (size_t i = 0; i < levels; ++i) {
        if (kind == Nesting::Map) {
            ns::Dictionary level;
            level.set("k", std::move(value));
            value = ns::Value(std::move(level));
        } else {
            ns::Array level;
            level.push_back(std::move(value));
            value = ns::Value(std::move(level));
        }
    }
    return value;
}

std::string dottedKey(size_t parts)
{
    std::string key = "a";
    for (size_t i = 1; i < parts; ++i)
        key += ".a";
    return key;
}

// Far past the bound, as a hostile update would nest. Building and dropping such a value recurses once
// per level in the test's own code; ThreadSanitizer records every call in a call stack of its own
// whose depth is bounded, and AddressSanitizer pads every frame (clang's the most: 2500 levels
// overflow the 8 MiB stack there), so under either the hostile depth is one the stack can hold,
// still ten times the bound.
#if VELTRANE_TEST_UNDER_SANITIZER
constexpr size_t kFarPastTheBound = 10 * TAGDataLayer::kMaxDepth + 1;
#else
constexpr size_t kFarPastTheBound = 30000;
#endif
static_assert(kFarPastTheBound > 10 * TAGDataLayer::kMaxDepth);

} // namespace

// Updates nested past the bound are refused whole (logged, no listener called, the model as it was);
// ones at the bound merge and read back.
TEST(TAGDataLayerDepth, UpdatesDeeperThanTheBoundAreRefused)
{
    TMFixture fixture;
    constexpr size_t limit = TAGDataLayer::kMaxDepth;
    struct Case {
        const char* name;
        std::string key;
        ns::Value value;
        bool accepted;
    };
    const Case cases[] = {
        { "map at the bound", "top", nested(Nesting::Map, limit - 1), true },
        { "map one past the bound", "top", nested(Nesting::Map, limit), false },
        { "map far past the bound", "top", nested(Nesting::Map, kFarPastTheBound), false },
        { "list far past the bound", "top", nested(Nesting::List, kFarPastTheBound), false },
        { "dotted key at the bound", dottedKey(limit), ns::Value(1), true },
        { "dotted key far past the bound", dottedKey(kFarPastTheBound), ns::Value(1), false },
        { "dotted key over a deep map", dottedKey(limit / 2), nested(Nesting::Map, limit / 2 + 1), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool asValue : { false, true }) {
            SCOPED_TRACE(asValue ? "pushValue" : "push");
            TAGDataLayer layer;
            layer.push(ns::Value::dictionary({ { "kept", 1 } }).dictionary());
            size_t heard = 0;
            class Counter final : public TAGDataLayerListener {
            public:
                explicit Counter(size_t& heard)
                    : m_heard(heard)
                {
                }
                void changed(const ns::Dictionary&) override { ++m_heard; }

            private:
                size_t& m_heard;
            };
            layer.registerListener(std::make_shared<Counter>(heard));
            size_t errors = fixture.logger().count("E Data layer update nested deeper than");
            if (asValue) {
                layer.pushValue(c.value, c.key);
            } else {
                ns::Dictionary update;
                update.set(c.key, c.value);
                layer.push(update);
            }
            EXPECT_EQ(heard, c.accepted ? 1u : 0u);
            EXPECT_EQ(fixture.logger().count("E Data layer update nested deeper than"), errors + (c.accepted ? 0 : 1));
            EXPECT_EQ(layer.get(c.key.substr(0, c.key.find('.'))).has_value(), c.accepted);
            EXPECT_EQ(layer.get("kept"), ns::Value(1));
        }
    }
}
