/*
 * Exercises the tag manager's runtime and tracking tags, mostly against small containers written
 * as Python builder snippets, and checks macro values, fired tags and log text. A harness expands
 * the snippet and builds a runtime over a data layer and two recording evaluators, one for macros
 * and one for tags. Tests push values into the data layer, evaluate an event or ask for a macro,
 * then read the recorders. Tracking tests swap in shared senders and services, which are unset
 * again at the end. The last tests measure how much work one evaluation may do.
 */
#include "TagManager/Library/TAGDataLayer.h"
#include "TagManager/Library/TAGRegexSupport.h"
#include "TagManager/Library/TAGRuntime.h"
#include "TagManager/Library/TAGTrackingTags.h"
#include "TagManager/Library/TAGTypes.h"
#include "TagManager/Library/TAGWorkBudget.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "TagManager/Library/Util/TAGPropertyListUtil.h"
#include "ns/Exception.h"
#include "tests/tagmanager/TagManagerTestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

using tmtest::logged;

namespace {

// Plays the host's handler for "_func" macros and tags: it records each call, runs an optional
// hook, then answers from a table. One instance serves macros and another serves tags, so a test
// can tell which side was asked.
class RecordingEvaluator final : public TAGCustomEvaluator {
public:
    std::optional<ns::Value> evaluate(const std::string& name, const ns::Dictionary& parameters) override
    {
        // The lock stays held while the hook runs, and the hook may start an evaluation that calls
        // this same object again on the same thread.
        std::lock_guard lock(m_mutex);
        m_calls.push_back(name);
        m_parameters.push_back(parameters);
        // The call is recorded before the hook runs, so a hook that throws still leaves its name
        // and parameters behind.
        if (onCall)
            onCall(name);
        if (auto it = answers.find(name); it != answers.end())
            return it->second;
        // A name with no entry in the table still gets a value rather than nullopt, so tests fill
        // in answers only where the result matters.
        return ns::Value("");
    }
    // Returns a sorted copy, so expectations don't depend on the order in which tags fire.
    // Repeated calls stay in the list, so a tag that fired twice would show up twice.
    std::vector<std::string> calls()
    {
        std::lock_guard lock(m_mutex);
        auto sorted = m_calls;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
        m_parameters.clear();
    }
    // Unlike calls(), this keeps call order, so back() is the most recent call.
    std::vector<ns::Dictionary> parameters()
    {
        std::lock_guard lock(m_mutex);
        return m_parameters;
    }

    // Tests assign the table and the hook without taking the lock, so set them only while no
    // evaluation is running.
    std::map<std::string, ns::Value> answers;
    std::function<void(const std::string&)> onCall;

private:
    // Recursive because a hook can re-enter evaluate() on the thread that already holds it, as the
    // nested evaluation test does. A plain mutex would break there.
    std::recursive_mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<ns::Dictionary> m_parameters;
};

// Bundles a runtime with all it was built from. The default member initialisers run before the
// constructor body, so the data layer and both evaluators already exist when the runtime is
// created from them.
struct Harness {
    explicit Harness(const std::string& snippet)
    {
        resource = tmtest::expandContainer(snippet);
        runtime = TAGRuntime::runtimeWithResource(resource, dataLayer, macros, tags);
        // Throwing here means a constructed harness has a runtime, so tests can use it without
        // checking for null.
        if (!runtime)
            throw std::runtime_error("the container did not expand");
    }
    // Folds two outcomes into the marker "<default>": a result flagged as default, and a result
    // whose value equals the default value. Anything else is returned as its text form, so a list
    // reads like "[1, two]".
    std::string macro(const std::string& name)
    {
        auto result = runtime->evaluateMacroReference(name);
        return result.isDefaultResult || result.value == TAGTypes::defaultValue()
            ? "<default>"
            : TAGTypes::valueToString(result.value);
    }

    std::shared_ptr<TAGDataLayer> dataLayer = std::make_shared<TAGDataLayer>();
    std::shared_ptr<RecordingEvaluator> macros = std::make_shared<RecordingEvaluator>();
    std::shared_ptr<RecordingEvaluator> tags = std::make_shared<RecordingEvaluator>();
    std::shared_ptr<TAGExpandedResource> resource;
    std::shared_ptr<TAGRuntime> runtime;
};

// A cacheable macro that counts its evaluations.
class CountingMacro final : public TAGFunctionCallImplementation {
public:
    CountingMacro()
        : TAGFunctionCallImplementation("_count", {})
    {
    }
    bool isCacheable() const override { return true; }
    // The returned number is the evaluation count itself, so a cached answer repeats "1" where a
    // fresh one would give "2".
    TAGValuePtr evaluate(const TAGParameters&) override { return TAGValue::makeInteger(++count); }
    int count { 0 };
};

using Strings = std::vector<std::string>;

} // namespace

// Covers how rules combine: a tag fires when a passing rule adds it and no passing rule removes
// it. A rule without predicates passes for every event.
TEST(TAGRuntime, RulesEnableAndBlockTags)
{
    Harness h(R"(
b = Builder()
always = b.tag("_func", "always", function_call_macro_name="always")
onPurchase = b.tag("_func", "onPurchase", function_call_macro_name="onPurchase")
blocked = b.tag("_func", "blocked", function_call_macro_name="blocked")
notOnLogin = b.tag("_func", "notOnLogin", function_call_macro_name="notOnLogin")
b.macro("_e", "event")
isPurchase = b.predicate("_eq", arg0=Macro("event"), arg1="purchase")
isLogin = b.predicate("_eq", arg0=Macro("event"), arg1="login")
b.rule(add_tags=[always, blocked, notOnLogin])
b.rule(pos=[isPurchase], add_tags=[onPurchase])
b.rule(remove_tags=[blocked])
b.rule(pos=[isLogin], remove_tags=[notOnLogin])
b.emit()
)");
    ASSERT_TRUE(h.runtime);
    // For "purchase" the unconditional rule adds three tags, another adds onPurchase, and blocked
    // is removed again, which leaves three. For "login" notOnLogin is removed as well and
    // onPurchase is not added, which leaves always alone.
    h.runtime->evaluateTags("purchase");
    EXPECT_EQ(h.tags->calls(), (Strings { "always", "notOnLogin", "onPurchase" }));
    h.tags->clear();
    h.runtime->evaluateTags("login");
    EXPECT_EQ(h.tags->calls(), (Strings { "always" }));
    // The event name is the runtime's only during the evaluation.
    EXPECT_FALSE(h.runtime->currentEventName());
    EXPECT_EQ(h.macro("event"), "<default>");
}

TEST(TAGRuntime, NegativePredicatesDecideFirst)
{
    Harness h(R"(
b = Builder()
t = b.tag("_func", "t", function_call_macro_name="t")
b.macro("_func", "probe", function_call_macro_name="probe")
b.macro("_e", "event")
isX = b.predicate("_eq", arg0=Macro("event"), arg1="x")
probe = b.predicate("_eq", arg0=Macro("probe"), arg1="yes")
b.rule(pos=[probe], neg=[isX], add_tags=[t])
b.emit()
)");
    // With this answer the positive predicate would pass, so for event "x" the negative predicate
    // alone can keep the tag from firing.
    h.macros->answers["probe"] = ns::Value("yes");
    h.runtime->evaluateTags("x");
    EXPECT_TRUE(h.tags->calls().empty());
    // The positive predicate was never evaluated.
    EXPECT_TRUE(h.macros->calls().empty());
    h.runtime->evaluateTags("y");
    EXPECT_EQ(h.tags->calls(), Strings { "t" });
    EXPECT_EQ(h.macros->calls(), Strings { "probe" });
}

// Several calls may share one macro name. Calls selected by a passing rule take precedence over
// the default one, and a call marked not_default_macro can be reached only through a rule.
TEST(TAGRuntime, MacroSelectionByRules)
{
    Harness h(R"(
b = Builder()
first = b.macro("_c", "m", value="first")
second = b.macro("_c", "m", value="second")
ruled = b.macro("_c", "onlyRuled", value="ruled", not_default_macro=True)
special = b.macro("_c", "switch", value="special", not_default_macro=True)
b.macro("_c", "switch", value="plain")
b.macro("_v", "flag", name="flag")
isOn = b.predicate("_eq", arg0=Macro("flag"), arg1="on")
b.rule(pos=[isOn], add_macros=[special, ruled])
twoA = b.macro("_c", "two", value="a", not_default_macro=True)
twoB = b.macro("_c", "two", value="b", not_default_macro=True)
b.rule(add_macros=[twoA, twoB])
b.emit()
)");
    // Of two default-eligible calls the later one is the default.
    EXPECT_EQ(h.macro("m"), "second");
    // The flag is not set yet, so no rule selects the call and there is no default to fall back
    // on. That is a normal outcome and must not be logged.
    std::vector<std::string> messages = logged([&] { EXPECT_EQ(h.macro("onlyRuled"), "<default>"); });
    EXPECT_TRUE(messages.empty());
    // A dynamic rule selects the call.
    EXPECT_EQ(h.macro("switch"), "plain");
    // Turning the flag on and then off again shows that the selection is made anew at each request
    // and does not stick to the first result.
    h.dataLayer->push(ns::Value::dictionary({ { "flag", "on" } }).dictionary());
    EXPECT_EQ(h.macro("switch"), "special");
    h.dataLayer->push(ns::Value::dictionary({ { "flag", "off" } }).dictionary());
    EXPECT_EQ(h.macro("switch"), "plain");
    // Both calls are selected by the same unconditional rule. Which of them wins is left open, so
    // the test accepts either value but insists on the warning.
    messages = logged([&] {
        auto value = h.macro("two");
        EXPECT_TRUE(value == "a" || value == "b");
    });
    EXPECT_EQ(messages, Strings { "TagManager warning: Multiple macros active for macroName two" });
    // Asking twice shows that an unknown name is reported on each request.
    messages = logged([&] {
        EXPECT_EQ(h.macro("nope"), "<default>");
        EXPECT_EQ(h.macro("nope"), "<default>");
    });
    EXPECT_EQ(messages, (Strings { "TagManager error: Invalid macro: nope", "TagManager error: Invalid macro: nope" }));
}

// A result may be kept only when nothing it was computed from can change. The counting macro makes
// reuse visible, while the data-layer macro has to be read again after each push.
TEST(TAGRuntime, CachesStaticResultsOnly)
{
    Harness h(R"(
b = Builder()
b.macro("_count", "counted")
b.macro("_c", "list", value=[Macro("counted"), Macro("dl")])
b.macro("_v", "dl", name="x")
b.macro("_jn", "joined", arg0=[Macro("dl"), "z"], item_separator="-")
b.emit()
)");
    // The container already names "_count" although no implementation exists when the runtime is
    // built. Adding it now, before the first request, is enough.
    auto counting = std::make_shared<CountingMacro>();
    h.runtime->addMacro(counting);
    EXPECT_EQ(h.macro("counted"), "1");
    EXPECT_EQ(h.macro("counted"), "1");
    EXPECT_EQ(counting->count, 1);
    // A data-layer macro is read afresh, and so is every macro that refers to it.
    h.dataLayer->push(ns::Value::dictionary({ { "x", "one" } }).dictionary());
    EXPECT_EQ(h.macro("joined"), "one-z");
    h.dataLayer->push(ns::Value::dictionary({ { "x", "two" } }).dictionary());
    EXPECT_EQ(h.macro("joined"), "two-z");
    // This list mixes both kinds: the counted element is still the cached 1, while the other
    // element follows the latest push. The count below confirms that nothing was evaluated again
    // for it.
    EXPECT_EQ(h.macro("list"), "[1, two]");
    EXPECT_EQ(counting->count, 1);
}

TEST(TAGRuntime, MissingKeysAndUnknownFunctions)
{
    Harness h(R"(
b = Builder()
b.macro("_c", "noValue")
b.macro("_nosuch", "unknown")
b.macro("_c", "refersMissing", value=Macro("noValue"))
b.emit()
)");
    auto messages = logged([&] { EXPECT_EQ(h.macro("noValue"), "<default>"); });
    ASSERT_EQ(messages.size(), 1u);
    // Searching from position 0 makes this a prefix test, so the list of keys after "had" is left
    // unchecked.
    EXPECT_EQ(messages[0].rfind("TagManager error: Incorrect keys for function _c required {(value)} had", 0), 0u);
    messages = logged([&] { EXPECT_EQ(h.macro("unknown"), "<default>"); });
    EXPECT_EQ(messages, Strings { "TagManager error: _nosuch has no backing implementation." });
    // A default value spreads through a plain reference: the referring macro has its key, but the
    // key's value failed.
    EXPECT_EQ(h.macro("refersMissing"), "<default>");
}

TEST(TAGRuntime, MacroCyclesAreDetectedAndNotCachedWhenTheyDependOnThePath)
{
    // The container has a macro that refers to itself, and a pair, a and b, that forms a loop only
    // while the flag is on. With the flag off, b falls back to its constant.
    Harness h(R"(
b = Builder()
b.macro("_c", "self", value=Macro("self"))
b.macro("_c", "a", value=Macro("b"))
loop = b.macro("_c", "b", value=Macro("a"), not_default_macro=True)
b.macro("_c", "b", value="plain b")
b.macro("_v", "flag", name="flag")
isOn = b.predicate("_eq", arg0=Macro("flag"), arg1="on")
b.rule(pos=[isOn], add_macros=[loop])
b.emit()
)");
    auto messages = logged([&] { EXPECT_EQ(h.macro("self"), "<default>"); });
    ASSERT_FALSE(messages.empty());
    // Only the first message is compared, as further errors may follow while the failure travels
    // outwards.
    EXPECT_EQ(messages[0],
        "TagManager error: Macro cycle detected.  Current macro reference: self.  Previous macro reference: {(self)}.");
    // With the flag on, the rule picks the b that points back to a, so the path is a, b, a and the
    // answer is the default.
    h.dataLayer->push(ns::Value::dictionary({ { "flag", "on" } }).dictionary());
    EXPECT_EQ(h.macro("a"), "<default>");
    // The cycle existed only while the flag selected it; the default is not kept for ever.
    h.dataLayer->push(ns::Value::dictionary({ { "flag", "off" } }).dictionary());
    EXPECT_EQ(h.macro("a"), "plain b");
}

// A failed reference normally makes the whole list default. When the reference carries an
// escaping, the failure becomes an empty element and the rest of the list is kept.
TEST(TAGRuntime, EscapedReferenceToAFailedMacroCarriesOn)
{
    Harness h(R"(
b = Builder()
b.macro("_c", "escaped", value=[Macro("missing", [12]), Macro("spaced", [12])])
b.macro("_c", "spaced", value="a b")
b.macro("_c", "plain", value=[Macro("missing")])
b.emit()
)");
    // The second element shows the escaping at work, "a b" turning into "a%20b", beside the empty
    // place left by the missing macro.
    EXPECT_EQ(h.macro("escaped"), "[, a%20b]");
    EXPECT_EQ(h.macro("plain"), "<default>");
}

TEST(TAGRuntime, CustomFunctionCallParameters)
{
    Harness h(R"(
b = Builder()
b.macro("_func", "withParams", function_call_macro_name="handler", additional_params={"a": 1, "b": [True, "x"]})
b.macro("_func", "badParams", function_call_macro_name="handler", additional_params=["not", "a", "map"])
b.macro("_func", "none", function_call_macro_name="handler")
b.emit()
)");
    // A handler may answer with a structured value. The array comes back in the runtime's own text
    // form, "[r, 2]".
    h.macros->answers["handler"] = ns::Value::array({ "r", 2 });
    EXPECT_EQ(h.macro("withParams"), "[r, 2]");
    ASSERT_EQ(h.macros->parameters().size(), 1u);
    EXPECT_EQ(TAGTypes::objectToString(ns::Value(h.macros->parameters()[0])), "{a=1, b=[true, x]}");
    auto messages = logged([&] { EXPECT_EQ(h.macro("badParams"), "<default>"); });
    EXPECT_EQ(messages, Strings { "TagManager warning: FunctionCallMacro: expected additional_params to be a map." });
    // Leaving additional_params out is valid, unlike giving it the wrong type: the handler is
    // called with an empty dictionary.
    EXPECT_EQ(h.macro("none"), "[r, 2]");
    EXPECT_TRUE(h.macros->parameters().back().empty());
    // An exception from the host's handler must not escape the runtime. It is logged with its text
    // and the macro answers the default value.
    h.macros->onCall = [](const std::string&) { throw std::runtime_error("handler broke"); };
    messages = logged([&] { EXPECT_EQ(h.macro("none"), "<default>"); });
    EXPECT_EQ(messages, Strings { "TagManager warning: Custom macro/tag handler threw exception handler broke" });
}

TEST(TAGRuntime, NestedEvaluationKeepsTheOuterEventName)
{
    Harness h(R"(
b = Builder()
b.macro("_e", "event")
t = b.tag("_func", "t", function_call_macro_name="t")
b.rule(add_tags=[t])
b.emit()
)");
    std::vector<std::string> seen;
    // Evaluating "outer" fires the tag, whose hook evaluates "inner", which fires the same tag
    // again. The name check ends the recursion, because the current event is then "inner". Once
    // that evaluation returns, the event macro has to read "outer" again.
    h.tags->onCall = [&](const std::string&) {
        if (h.runtime->currentEventName() == "outer") {
            h.runtime->evaluateTags("inner");
            seen.push_back(h.macro("event"));
        }
    };
    h.runtime->evaluateTags("outer");
    EXPECT_EQ(seen, Strings { "outer" });
    EXPECT_FALSE(h.runtime->currentEventName());
}

TEST(TAGRuntime, PushAfterEvaluateReachesTheDataLayerOnEveryEvaluation)
{
    // The call is put together by hand with the builders: a constant macro named m with the value
    // 1, plus a dictionary to push after each evaluation.
    TAGExpandedFunctionCallBuilder call;
    call.addPropertyWithValue(TAGTypes::functionIdToValue("_c"), "function");
    call.addPropertyWithValue(TAGValue::makeString("m"), "instance_name");
    call.addPropertyWithValue(TAGValue::makeInteger(1), "value");
    call.setPushAfterEvaluate(TAGTypes::objectToValue(ns::Value::dictionary({ { "pushed", "yes" } })));
    TAGExpandedResourceBuilder builder;
    builder.addMacro(call.build());
    auto dataLayer = std::make_shared<TAGDataLayer>();
    int heard = 0;
    // Counts data layer changes through a reference to the test's local variable, so it must not
    // be notified once that variable is gone.
    class Counter final : public TAGDataLayerListener {
    public:
        explicit Counter(int& n)
            : m_n(n)
        {
        }
        void changed(const ns::Dictionary&) override { ++m_n; }

    private:
        int& m_n;
    };
    dataLayer->registerListener(std::make_shared<Counter>(heard));
    // Null evaluators are accepted here, as this container has no "_func" calls that would need
    // them.
    auto runtime = TAGRuntime::runtimeWithResource(builder.build(), dataLayer, nullptr, nullptr);
    EXPECT_EQ(TAGTypes::valueToString(runtime->evaluateMacroReference("m").value), "1");
    EXPECT_EQ(TAGTypes::valueToString(runtime->evaluateMacroReference("m").value), "1");
    // Two requests for the same constant must give two pushes. Reusing a result may save the
    // computation but not the side effect.
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(dataLayer->get("pushed"), ns::Value("yes"));
}

TEST(TAGRuntime, RegistrationRefusesDuplicatesAndNullResources)
{
    Harness h("b = Builder()\nb.emit()");
    // Building the runtime has already registered a constant macro, so a second one is a duplicate
    // and is refused with an exception. A null resource below is handled differently: it is logged
    // and yields no runtime.
    EXPECT_THROW(h.runtime->addMacro(std::make_shared<TAGConstantMacro>()), ns::Exception);
    auto messages = logged([] { EXPECT_FALSE(TAGRuntime::runtimeWithResource(nullptr, nullptr, nullptr, nullptr)); });
    EXPECT_EQ(messages, Strings { "TagManager error: resource cannot be nil" });
}

TEST(TAGRuntime, HostileMacroChainsAreBounded)
{
    // 300 macros, each a list referring to the next one twice: deep and exponentially wide.
    Harness h(R"(
b = Builder()
for i in range(300):
    b.macro("_c", "m%d" % i, value=[Macro("m%d" % (i + 1)), Macro("m%d" % (i + 1))])
b.macro("_c", "m300", value="leaf")
b.emit()
)");
    // Capturing the log keeps the errors out of the test output; the messages themselves are not
    // checked. Without a bound, m0 would expand to 2 to the power of 300 leaves.
    logged([&] {
        EXPECT_EQ(h.macro("m0"), "<default>");
        // From m290 it takes ten nested lists to reach the leaf, which makes 1,024 leaves and a
        // text that opens with ten brackets. That is small enough to be expanded whole, so the
        // bound must not cut it.
        EXPECT_EQ(h.macro("m290").substr(0, 7), "[[[[[[[");
    });
}

TEST(TAGRuntime, HugeRepeatedFieldsStayBounded)
{
    // One string shared by 300,000 list positions, and a rule naming one predicate 100,000 times.
    Harness h(R"(
b = Builder()
s = b.value("s")
big = b.raw(V.LIST, serving={"list_item": [s] * 300000})
b.macro("_c", "big", value=Idx(big))
b.macro("_jn", "joined", arg0=Idx(big))
t = b.tag("_func", "t", function_call_macro_name="t")
p = b.predicate("_eq", arg0="a", arg1="a")
b.rule(pos=[p] * 100000, add_tags=[t] * 100000)
b.emit()
)");
    // The predicate and the tag are each named 100,000 times, yet the tag fires once, so repeats
    // within a rule are collapsed.
    h.runtime->evaluateTags("e");
    EXPECT_EQ(h.tags->calls(), Strings { "t" });
    // The size is 300,000 copies of the one-character "s" joined without a separator, so sharing
    // one value must not lose any positions.
    EXPECT_EQ(h.macro("joined").size(), 300000u);
}

// Four threads push, evaluate and ask for macros on one runtime at the same time. The tag also
// refers to the joined macro, so evaluating the event reads the changing value too.
TEST(TAGRuntime, ConcurrentEvaluationIsSerialised)
{
    Harness h(R"(
b = Builder()
b.macro("_v", "dl", name="x")
b.macro("_jn", "joined", arg0=[Macro("dl"), "static"], item_separator="+")
t = b.tag("_func", "t", function_call_macro_name="t", payload=Macro("joined"))
b.rule(add_tags=[t])
b.emit()
)");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop variable moves on while the
        // thread runs. The harness can be captured by reference since all threads are joined
        // before it goes away.
        threads.emplace_back([&h, t] {
            for (int i = 0; i < 100; ++i) {
                h.dataLayer->push(ns::Value::dictionary({ { "x", t } }).dictionary());
                h.runtime->evaluateTags("e");
                auto value = h.macro("joined");
                // Another thread may have pushed in between, so the leading digit can be anyone's.
                // Each number is a single digit from 0 to 3, and dropping it must leave an
                // undamaged "+static".
                EXPECT_EQ(value.substr(1), "+static");
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Four threads of 100 events each fire the tag once per event, so a lost or doubled call would
    // change the total of 400.
    EXPECT_EQ(h.tags->parameters().size(), 400u);
}

namespace {

// Keeps the URLs in sending order and sends nothing over the network.
class RecordingHitSender final : public TAGHitSender {
public:
    void sendHitToUrl(const std::string& url) override { urls.push_back(url); }
    std::vector<std::string> urls;
};

class RecordingTracker final : public TAGAnalyticsTracker {
public:
    std::string name() const override { return "__TM_DEFAULT_TRACKER__"; }
    void send(const ns::Dictionary& hit) override { hits.push_back(hit); }
    std::vector<ns::Dictionary> hits;
};

// Hands out the same tracker for any id, so hits from all tags gather in one list. The ids asked
// for and the names removed are kept separately, to show how the tag manages trackers.
class RecordingService final : public TAGAnalyticsService {
public:
    std::shared_ptr<TAGAnalyticsTracker> trackerWithTrackingId(const std::string& id) override
    {
        opened.push_back(id);
        return tracker;
    }
    void removeTrackerByName(const std::string& name) override { removed.push_back(name); }
    void setLogger(std::shared_ptr<TAGAnalyticsLogger> l) override { logger = std::move(l); }

    std::shared_ptr<RecordingTracker> tracker = std::make_shared<RecordingTracker>();
    std::vector<std::string> opened, removed;
    std::shared_ptr<TAGAnalyticsLogger> logger;
};

} // namespace

TEST(TAGTrackingTags, ArbitraryPixel)
{
    tmtest::FreshTagStores stores;
    auto sender = std::make_shared<RecordingHitSender>();
    // The sender is shared by the whole process, so it is unset at the end to keep later tests
    // from reaching this one.
    TAGHitSender::setShared(sender);
    Harness h(R"(
b = Builder()
b.macro("_e", "event")
def pixel(event, **props):
    t = b.tag("_img", event, **props)
    p = b.predicate("_eq", arg0=Macro("event"), arg1=event)
    b.rule(pos=[p], add_tags=[t])
pixel("one", url="u?a=1", additional_params=[{"b": 2}])
pixel("two", url="u", additional_params=[{"b": 2}, {"c": "x&y=z"}])
pixel("empty", url="u", additional_params=[])
pixel("notList", url="u", additional_params={"b": 2})
pixel("nonMap", url="u", additional_params=[{"b": 2}, "x"])
pixel("once", url="u1", unrepeatable="id-1")
b.emit()
)");
    // Each event fires the one tag that carries its name. The last event is repeated to check that
    // an unrepeatable pixel is sent once.
    for (const char* event : { "one", "two", "empty", "notList", "nonMap", "once", "once" })
        h.runtime->evaluateTags(event);
    // Seven events give four URLs. Parameters follow "&" when the URL already has a "?", and
    // otherwise "?"; an empty list still adds the "?". A parameter list of the wrong type, or one
    // with an element that is not a map, sends nothing.
    EXPECT_EQ(sender->urls, (Strings { "u?a=1&b=2", "u?b=2&c=x%26y%3Dz", "u?", "u1" }));
    // Ids already sent are written to a file in the background. Clearing the memory copy before
    // the write has finished could leave nothing to read back, and the pixel would be sent again.
    ASSERT_TRUE(TAGPropertyListUtil::waitForPendingWritesForTesting());
    // A relaunch forgets memory but reads the file.
    TAGArbitraryPixel::clearCache();
    h.runtime->evaluateTags("once");
    EXPECT_EQ(sender->urls.size(), 4u);
    auto file = TAGPropertyListUtil::readPropertyList("tm_img_unrepeatable");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, ns::Value::dictionary({ { "id-1", "true" } }));
    TAGHitSender::setShared(nullptr);
}

TEST(TAGTrackingTags, UniversalAnalyticsPassThroughAndTransactions)
{
    auto service = std::make_shared<RecordingService>();
    TAGAnalyticsService::setShared(service);
    Harness h(R"(
b = Builder()
b.macro("_e", "event")
def ua(event, **props):
    t = b.tag("_ua", event, **props)
    p = b.predicate("_eq", arg0=Macro("event"), arg1=event)
    b.rule(pos=[p], add_tags=[t])
ua("pass", analytics_pass_through=True, analytics_fields={"&t": "event", "&aip": "false"})
ua("passKeep", analytics_pass_through=True, analytics_fields={"&t": "event", "&aip": "1"})
ua("textFlag", analytics_pass_through="true", analytics_fields={"&t": "event"})
ua("sale", track_transaction=True, account="UA-1")
ua("custom", track_transaction=True, account="UA-1", transaction_datalayer_map={"transactionTotal": "&tr"})
b.emit()
)");
    h.runtime->evaluateTags("pass");
    h.runtime->evaluateTags("passKeep");
    // The pass-through flag is the text "true" here, not a boolean, so the tag is ignored with a
    // warning and no hit is sent.
    auto messages = logged([&] { h.runtime->evaluateTags("textFlag"); });
    EXPECT_EQ(messages, Strings { "TagManager warning: Ignoring unknown tag." });
    ASSERT_EQ(service->tracker->hits.size(), 2u);
    // An "&aip" of "false" is dropped from the hit, while the "1" in the next one is passed on.
    EXPECT_EQ(service->tracker->hits[0], (ns::Dictionary { { "&t", "event" } }));
    EXPECT_EQ(service->tracker->hits[1], (ns::Dictionary { { "&t", "event" }, { "&aip", "1" } }));
    // There are three openings for two hits: the tracker is opened, and an old one removed by
    // name, even for the tag that is ignored.
    EXPECT_EQ(service->opened, (Strings(3, "__TM_DEFAULT_TRACKER__")));
    EXPECT_EQ(service->removed.size(), 3u);
    ASSERT_TRUE(service->logger);
    EXPECT_EQ(service->logger->logLevel(), ANLoggerImpl::anLogLevelFromTmLogLevel(TAGLog::logLevel()));

    service->tracker->hits.clear();
    // Nothing has been pushed yet, so the transaction has no id and is refused. The exact count of
    // three hits after the next sale also proves that this attempt sent none.
    messages = logged([&] { h.runtime->evaluateTags("sale"); });
    EXPECT_EQ(messages, Strings { "TagManager error: Cannot find transactionId in data layer." });
    h.dataLayer->push(
        ns::Value::dictionary({ { "transactionId", "T1" }, { "transactionTotal", 12.5 },
                                  { "transactionProducts",
                                      ns::Value::array({ ns::Value::dictionary({ { "name", "pen" }, { "price", 2 } }),
                                          ns::Value::dictionary({ { "name", "ink" }, { "sku", "I-9" } }) }) } })
            .dictionary());
    h.runtime->evaluateTags("sale");
    // One transaction hit comes first, followed by one item hit per product in list order.
    ASSERT_EQ(service->tracker->hits.size(), 3u);
    // The total is sent as the text "12.5", whereas a product's price further down keeps its
    // number type.
    EXPECT_EQ(service->tracker->hits[0],
        (ns::Dictionary { { "&tid", "UA-1" }, { "&t", "transaction" }, { "&ti", "T1" }, { "&tr", "12.5" } }));
    EXPECT_EQ(service->tracker->hits[1],
        (ns::Dictionary { { "&t", "item" }, { "&ti", "T1" }, { "&in", "pen" }, { "&ip", 2 } }));
    // The second product has a sku and no price, so it gains "&ic" and simply lacks "&ip"; absent
    // fields are left out.
    EXPECT_EQ(service->tracker->hits[2],
        (ns::Dictionary { { "&t", "item" }, { "&ti", "T1" }, { "&ic", "I-9" }, { "&in", "ink" } }));

    service->tracker->hits.clear();
    // A custom map replaces the default one instead of adding to it: only "&tr" is mapped, so
    // "&ti" is missing from the transaction hit. The two item hits are still sent.
    h.runtime->evaluateTags("custom");
    ASSERT_EQ(service->tracker->hits.size(), 3u);
    EXPECT_EQ(
        service->tracker->hits[0], (ns::Dictionary { { "&tid", "UA-1" }, { "&t", "transaction" }, { "&tr", "12.5" } }));

    // Products given as a dictionary instead of an array stop the whole sale, including the
    // transaction hit that would have gone out first.
    service->tracker->hits.clear();
    h.dataLayer->push(
        ns::Value::dictionary({ { "transactionProducts", ns::Value::dictionary({ { "name", "x" } }) } }).dictionary());
    messages = logged([&] { h.runtime->evaluateTags("sale"); });
    EXPECT_EQ(messages,
        Strings { "TagManager error: Unable to send transaction: transactionProducts should be of type NSArray" });
    EXPECT_TRUE(service->tracker->hits.empty());
    // A product without a name holds back the transaction hit too, so the items are checked before
    // anything is sent.
    h.dataLayer->push(ns::Value::dictionary(
        { { "transactionProducts", ns::Value::array({ ns::Value::dictionary({ { "sku", "x" } }) }) } })
                          .dictionary());
    messages = logged([&] { h.runtime->evaluateTags("sale"); });
    EXPECT_EQ(
        messages, Strings { "TagManager error: Unable to send transaction item hit due to missing 'name' field." });
    EXPECT_TRUE(service->tracker->hits.empty());
    TAGAnalyticsService::setShared(nullptr);
}

TEST(TAGTrackingTags, AnalyticsLoggerLevels)
{
    // Each pair is a tag manager level and the analytics level it maps to. From 1 to 5 the result
    // is five minus the level, so 2 gives 3; 0 is treated like 1, and values outside the range,
    // such as 9 and -1, give 0.
    std::vector<std::pair<int32_t, int32_t>> table { { 0, 4 }, { 1, 4 }, { 2, 3 }, { 3, 2 }, { 4, 1 }, { 5, 0 },
        { 9, 0 }, { -1, 0 } };
    for (auto [tm, an] : table)
        EXPECT_EQ(ANLoggerImpl::anLogLevelFromTmLogLevel(tm), an) << tm;
    ANLoggerImpl logger;
    auto messages = logged([&] { logger.setLogLevel(1); });
    EXPECT_EQ(messages,
        Strings { "TagManager warning: Analytics uses TM logger. Please use TAGManager.logger.logLevel instead." });
}

namespace {

// A container with a first rule that passes at once, then `rules` rules whose every one is small:
// `body` (Python, with `i` the rule's number) adds each of them.
std::string hostileContainer(int rules, const std::string& body)
{
    // The body lands directly under the Python loop header, so its lines need four spaces of
    // indentation, and the emit call closes the loop. The first rule compares "x" with "x" and
    // passes for every event, so a silent "first" tag shows that the evaluation was stopped.
    return "b = Builder()\n"
           "b.macro(\"_v\", \"subject\", name=\"subject\")\n"
           "first = b.tag(\"_func\", \"first\", function_call_macro_name=\"first\")\n"
           "b.rule(pos=[b.predicate(\"_eq\", arg0=\"x\", arg1=\"x\")], add_tags=[first])\n"
           "def tag(i):\n"
           "    return b.tag(\"_func\", \"t%d\" % i, function_call_macro_name=\"t%d\" % i)\n"
           "for i in range("
        + std::to_string(rules) + "):\n" + body + "b.emit()\n";
}

// Compared as a whole message when counting, so the wording has to match the runtime's exactly.
const char* kStopped = "TagManager error: Evaluation stopped: it would do more work than one evaluation may";

// One case of the table: the body is repeated for the given number of rules and the subject is
// pushed as the value they examine. The last field says whether pattern compilations are expected
// at all.
struct HostileRow {
    const char* name;
    int rules;
    const char* body;
    std::string subject;
    bool usesPatterns;
};

} // namespace

// Containers whose every rule is within its own bound but whose sum is not: every function call,
// value, pattern compilation and pattern step of one event draws from one budget of work. Where it
// is spent the evaluation stops: the rules still undecided fail, and since any of them might have
// removed a tag, no tag fires; the stop is said once. Every event gets the same budget anew, and a
// pattern is compiled once for the container, not at every event.
TEST(TAGRuntime, OneEventsWorkIsBoundedWhateverTheContainerHolds)
{
    // The subject has no "b", so the slow pattern cannot match, and its nested repeats allow
    // exponentially many ways to split the forty letters. The rule number in the pattern makes
    // every pattern different, so each needs its own compilation.
    const std::string backtracking = std::string(40, 'a') + "!";
    const char* slowPattern
        = "    b.rule(pos=[b.predicate(\"_re\", arg0=Macro(\"subject\"), arg1=\"((a+)+)+b%d\" % i)], "
          "add_tags=[tag(i)])\n";
    const HostileRow rows[] = {
        { "fifty backtracking patterns", 50, slowPattern, backtracking, true },
        { "five thousand backtracking patterns", 5000, slowPattern, backtracking, true },
        { "a thousand plain patterns on 1 MB", 1000,
            "    b.rule(pos=[b.predicate(\"_re\", arg0=Macro(\"subject\"), arg1=\"needle%d\" % i)], "
            "add_tags=[tag(i)])\n",
            std::string(1 << 20, 'a'), true },
        { "a hundred contains on 4 MB", 100,
            "    b.rule(pos=[b.predicate(\"_cn\", arg0=Macro(\"subject\"), arg1=\"needle%d\" % i)], "
            "add_tags=[tag(i)])\n",
            std::string(4 << 20, 'a'), false },
        { "a hundred hashes of 4 MB", 100,
            "    b.macro(\"_hsh\", \"hash%d\" % i, arg0=Macro(\"subject\"))\n"
            "    b.rule(pos=[b.predicate(\"_eq\", arg0=Macro(\"hash%d\" % i), arg1=\"x\")], "
            "add_tags=[tag(i)])\n",
            std::string(4 << 20, 'a'), false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(hostileContainer(row.rules, row.body));
        h.dataLayer->push(ns::Value::dictionary({ { "subject", row.subject } }).dictionary());
        // Zero means that no earlier event has been measured, so the comparison below starts with
        // the second event. It stays zero for rows without patterns.
        size_t compiled = 0;
        for (const char* event : { "first", "second" }) {
            SCOPED_TRACE(event);
            h.tags->clear();
            auto messages = logged([&] { h.runtime->evaluateTags(event); });
            // These figures describe the latest evaluation, so they have to be read before
            // anything else is evaluated.
            EXPECT_TRUE(TAGWorkBudget::lastEvaluationWasSpentForTesting());
            EXPECT_LE(TAGWorkBudget::lastEvaluationUnitsForTesting(), TAGWorkLimits::kEvaluationUnits);
            EXPECT_EQ(std::count(messages.begin(), messages.end(), kStopped), 1) << testing::PrintToString(messages);
            // Not even "first" may fire, although its rule passes, because an undecided rule could
            // still have removed it.
            EXPECT_EQ(h.tags->calls(), Strings {});
            if (compiled) {
                EXPECT_EQ(h.runtime->patternCompilationsForTesting(), compiled) << "patterns compiled again";
            }
            compiled = h.runtime->patternCompilationsForTesting();
            EXPECT_EQ(compiled > 0, row.usesPatterns);
        }
    }
}

// A macro asked for is bounded the same way: a joiner of a hundred hashes of a 4 MB value answers
// the default value, and the answer cut short is not kept for the next time.
TEST(TAGRuntime, AMacroAskedForIsBoundedToo)
{
    Harness h("b = Builder()\n"
              "b.macro(\"_v\", \"subject\", name=\"subject\")\n"
              "for i in range(100):\n"
              "    b.macro(\"_hsh\", \"hash%d\" % i, arg0=Macro(\"subject\"))\n"
              "b.macro(\"_jn\", \"all\", arg0=[Macro(\"hash%d\" % i) for i in range(100)])\n"
              "b.emit()\n");
    h.dataLayer->push(ns::Value::dictionary({ { "subject", std::string(4 << 20, 'a') } }).dictionary());
    // The second round has to spend the budget again. Had the shortened answer been kept, it would
    // return at once and neither the spent flag nor the message would appear.
    for (int time = 0; time < 2; ++time) {
        SCOPED_TRACE(time);
        auto messages = logged([&] { EXPECT_EQ(h.macro("all"), "<default>"); });
        EXPECT_TRUE(TAGWorkBudget::lastEvaluationWasSpentForTesting());
        EXPECT_LE(TAGWorkBudget::lastEvaluationUnitsForTesting(), TAGWorkLimits::kEvaluationUnits);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), kStopped), 1) << testing::PrintToString(messages);
    }
    // One hash alone is within the budget.
    EXPECT_EQ(h.macro("hash0").size(), 32u);
    // The flag belongs to the latest evaluation, so a cheap request after a stopped one clears it.
    EXPECT_FALSE(TAGWorkBudget::lastEvaluationWasSpentForTesting());
}

// Within the budget nothing is cut short: a pattern that reaches its own bound answers false and
// the event goes on to fire what its other rules select, the large value's rules included.
TEST(TAGRuntime, WorkWithinTheBudgetIsDoneWhole)
{
    // States the premise of this test: one pattern that uses all its steps costs less than the
    // event's whole budget. Otherwise the first rule could stop the event before the others are
    // decided.
    static_assert(TAGRegexLimits::kPatternSteps * TAGWorkLimits::kPatternStepUnits < TAGWorkLimits::kEvaluationUnits);
    // The loop runs once and its body adds three rules with tags t0, t1 and t2. The first pattern
    // needs a "b" that the subject lacks, while the other two match the "!" at its very end, after
    // all the repeated letters.
    Harness h(hostileContainer(1,
        "    b.rule(pos=[b.predicate(\"_re\", arg0=Macro(\"subject\"), arg1=\"((a+)+)+b\")], add_tags=[tag(0)])\n"
        "    b.rule(pos=[b.predicate(\"_cn\", arg0=Macro(\"subject\"), arg1=\"a!\")], add_tags=[tag(1)])\n"
        "    b.rule(pos=[b.predicate(\"_re\", arg0=Macro(\"subject\"), arg1=\"!$\")], add_tags=[tag(2)])\n"));
    h.dataLayer->push(ns::Value::dictionary({ { "subject", std::string(1 << 20, 'a') + "!" } }).dictionary());
    auto messages = logged([&] { h.runtime->evaluateTags("event"); });
    EXPECT_FALSE(TAGWorkBudget::lastEvaluationWasSpentForTesting());
    // The cost exceeds 1,048,576 units, the number of repeated letters, so reading the large value
    // is charged and the budget is not passed merely because the work went uncounted.
    EXPECT_GT(TAGWorkBudget::lastEvaluationUnitsForTesting(), uint64_t(1 << 20));
    EXPECT_EQ(h.tags->calls(), (Strings { "first", "t1", "t2" }));
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kStopped), 0);
}
