/*
 * Measures what one event costs in a tag container that is built in memory. ContainerBuilder
 * appends to the flat tables of one TAGPResource and hands back indices, which later entries use
 * to refer to earlier ones. buildContainer and hostileContainer serialise such a resource, and the
 * event benchmarks expand the bytes, fill a data layer, make a runtime and time evaluateTags. The
 * parse benchmark times protobuf alone on the bytes of buildContainer, as a yardstick. Macro
 * names, data-layer keys and rule indices must agree between the builders and the benchmarks.
 */
#include "TagManager/Library/TAGDataLayer.h"
#include "TagManager/Library/TAGResourceUtil.h"
#include "TagManager/Library/TAGRuntime.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "TagManager/Schema/TAGPSchema.h"
#include "TagManager/Schema/TAGPServing.pb.h"

#include <benchmark/benchmark.h>

using namespace veltrane::tagmanager;

namespace {

// A container of 200 rules and 300 macros in serving form, as a container server would send it:
// constants, data-layer reads, the event macro, joiners and hashes that refer to other macros, and
// rules whose predicates read the event and the data layer.
class ContainerBuilder {
public:
    // Gives each name one index: a name already in the table is found by linear search and reused,
    // and a new one is appended. The search is slow for many names, but containers are built
    // before the clock runs.
    int key(const std::string& name)
    {
        for (int i = 0; i < m_resource.key_size(); ++i) {
            if (m_resource.key(i) == name)
                return i;
        }
        m_resource.add_key(name);
        return m_resource.key_size() - 1;
    }
    // Appends without looking for an equal text, so the same string added twice has two indices.
    // The index returned is the last position, valid because values are never removed.
    int string(const std::string& text)
    {
        auto* value = m_resource.add_value();
        value->set_type(TAGPValue::STRING);
        value->set_string(text);
        return m_resource.value_size() - 1;
    }
    int function(const std::string& id)
    {
        auto* value = m_resource.add_value();
        value->set_type(TAGPValue::FUNCTION_ID);
        value->set_function_id(id);
        return m_resource.value_size() - 1;
    }
    // Appends two values, the macro's name and then the reference that points at it by index, and
    // returns the second. The macro is found by name, so nothing here checks that one with that
    // instance_name exists.
    int macroReference(const std::string& name)
    {
        int nameIndex = string(name);
        auto* value = m_resource.add_value();
        value->set_type(TAGPValue::MACRO_REFERENCE);
        value->set_contains_references(true);
        value->MutableExtension(TAGPServingValue::ext)->set_macro_name_reference(nameIndex);
        return m_resource.value_size() - 1;
    }
    // The items are indices of values already appended. The caller states whether any of them
    // holds a reference, since the list does not inspect them.
    int list(const std::vector<int>& items, bool references)
    {
        auto* value = m_resource.add_value();
        value->set_type(TAGPValue::LIST);
        value->set_contains_references(references);
        for (int item : items)
            value->MutableExtension(TAGPServingValue::ext)->add_list_item(item);
        return m_resource.value_size() - 1;
    }
    // `into` is one of the resource's repeated function-call fields.
    template <typename Calls>
    void call(Calls* into, const std::string& id, const std::vector<std::pair<std::string, int>>& properties)
    {
        // The arguments were evaluated before this body runs, so their values precede the function
        // id. For the first call of buildContainer, value 0 is "m0" and value 1 is "_e"; property
        // 0 then pairs key 0 ("function") with value 1, and property 1 pairs key 1
        // ("instance_name") with value 0.
        auto* call = into->Add();
        // The index is the same for every call; what tells calls apart is the id stored under the
        // "function" property below.
        call->set_function(0);
        // Properties live in a table of the resource and the call keeps just their indices.
        // Nothing else is added to that table in between, so the last index is this property's.
        auto add = [&](const std::string& name, int value) {
            auto* property = m_resource.add_property();
            property->set_key(key(name));
            property->set_value(value);
            call->add_property(m_resource.property_size() - 1);
        };
        add("function", function(id));
        for (const auto& [name, value] : properties)
            add(name, value);
    }
    TAGPResource& resource() { return m_resource; }

private:
    TAGPResource m_resource;
};

std::string buildContainer()
{
    ContainerBuilder b;
    // The same message the builder appends to, so indices from b are valid in whatever is added
    // through r.
    auto& r = b.resource();
    r.set_version("42");
    // 300 macros: m0 is the event, then constants, data-layer reads and derived macros.
    b.call(r.mutable_macro(), "_e", { { "instance_name", b.string("m0") } });
    // References point back to lower numbers, so there are no cycles. The longest chain has three
    // macros: m9 copies m8, which hashes m5, a constant.
    for (int i = 1; i < 300; ++i) {
        std::string name = "m" + std::to_string(i);
        switch (i % 5) {
        case 0:
            b.call(r.mutable_macro(), "_c",
                { { "instance_name", b.string(name) }, { "value", b.string("constant " + name) } });
            break;
        case 1:
            // The names run from page.section0 to page.section6, and tagmanagerEventOurs must push
            // those same seven keys.
            b.call(r.mutable_macro(), "_v",
                { { "instance_name", b.string(name) }, { "name", b.string("page.section" + std::to_string(i % 7)) } });
            break;
        case 2:
            b.call(r.mutable_macro(), "_jn",
                { { "instance_name", b.string(name) },
                    { "arg0", b.list({ b.macroReference("m" + std::to_string(i - 2)), b.string("x") }, true) },
                    { "item_separator", b.string("/") } });
            break;
        case 3:
            b.call(r.mutable_macro(), "_hsh",
                { { "instance_name", b.string(name) }, { "arg0", b.macroReference("m" + std::to_string(i - 3)) } });
            break;
        default:
            b.call(r.mutable_macro(), "_c",
                { { "instance_name", b.string(name) }, { "value", b.macroReference("m" + std::to_string(i - 1)) } });
            break;
        }
    }
    // 200 rules, each with a predicate and a tag of its own.
    for (int i = 0; i < 200; ++i) {
        // 7 and 300 share no factor, so the 200 payloads refer to 200 different macros; tag 43
        // takes m1, from 301 % 300.
        b.call(r.mutable_tag(), "_func",
            { { "instance_name", b.string("tag" + std::to_string(i)) },
                { "function_call_macro_name", b.string("tag" + std::to_string(i)) },
                { "payload", b.macroReference("m" + std::to_string((i * 7) % 300)) } });
        switch (i % 4) {
        case 0:
            // Of these 50 rules, the 25 with i divisible by 8 compare the event with "purchase",
            // the name the benchmark sends, and the rest with "other".
            b.call(r.mutable_predicate(), "_eq",
                { { "arg0", b.macroReference("m0") }, { "arg1", b.string(i % 8 ? "other" : "purchase") } });
            break;
        case 1:
            // The remainder by 5 stays 1, so the macro is always a data-layer read: rule 1 reads
            // m6, which is page.section6.
            b.call(r.mutable_predicate(), "_cn",
                { { "arg0", b.macroReference("m" + std::to_string((i * 5 + 1) % 300)) }, { "arg1", b.string("a") } });
            break;
        case 2:
            // i * 5 leaves 10 when divided by 20, and so does its remainder by 300, so this is
            // always a constant and never m0; rule 2 reads m10, "constant m10".
            b.call(r.mutable_predicate(), "_sw",
                { { "arg0", b.macroReference("m" + std::to_string((i * 5) % 300)) },
                    { "arg1", b.string("constant") } });
            break;
        default:
            // No macro is read here. The numbers go from 3 to 199 in steps of 4, with 99 the last
            // below 100 and 103 the first above.
            b.call(
                r.mutable_predicate(), "_gt", { { "arg0", b.string(std::to_string(i)) }, { "arg1", b.string("100") } });
            break;
        }
        // Each pass adds exactly one tag and one predicate, so both have index i. A branch that
        // added none or two would shift the pairs of all later rules.
        auto* rule = r.add_rule();
        rule->add_positive_predicate(i);
        rule->add_add_tag(i);
    }
    return TAGPSerialize(r);
}

// Takes the place of the application's callbacks, doing no more than counting, so the measured
// time is the runtime's.
class CountingTags final : public TAGCustomEvaluator {
public:
    std::optional<ns::Value> evaluate(const std::string&, const ns::Dictionary&) override
    {
        ++fired;
        return ns::Value("");
    }
    size_t fired { 0 };
};

void tagmanagerEventOurs(benchmark::State& state)
{
    TAGLog::setLogger(nullptr);
    auto bytes = buildContainer();
    auto expanded
        = TAGResourceUtil::expandResourceFromBytes({ reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() });
    // SkipWithError does not leave the function, so the return is what keeps an absent value from
    // being read below.
    if (expanded.isError()) {
        state.SkipWithError("the container did not expand");
        return;
    }
    auto dataLayer = std::make_shared<TAGDataLayer>();
    for (int i = 0; i < 7; ++i)
        dataLayer->pushValue(ns::Value("a section " + std::to_string(i)), "page.section" + std::to_string(i));
    auto tags = std::make_shared<CountingTags>();
    auto runtime = TAGRuntime::runtimeWithResource(expanded.value(), dataLayer, tags, tags);
    // One event outside the clock, so first-use work is not timed. Its tags are counted too.
    runtime->evaluateTags("purchase");
    for (auto _ : state)
        runtime->evaluateTags("purchase");
    // The extra one is the untimed event: after 1000 iterations, fired covers 1001 events.
    state.counters["tags"] = double(tags->fired) / double(state.iterations() + 1);
    state.counters["bytes"] = double(bytes.size());
}

// Containers whose every rule is small but whose sum is not, each with the data-layer value its
// rules read: the rows of the tag runtime's work bound. One iteration is one event.
enum class Hostile { Backtracking50, Backtracking5000, PlainPatterns1000On1MB, Contains100On4MB, Hashes100Of4MB };

// Also writes `subject`, which the caller must push to the data layer under the key "subject" for
// the macro to read.
std::string hostileContainer(Hostile kind, std::string& subject)
{
    ContainerBuilder b;
    auto& r = b.resource();
    r.set_version("1");
    b.call(r.mutable_macro(), "_v", { { "instance_name", b.string("subject") }, { "name", b.string("subject") } });
    int rules = 0;
    std::string predicate;
    switch (kind) {
    case Hostile::Backtracking50:
    case Hostile::Backtracking5000:
        rules = kind == Hostile::Backtracking50 ? 50 : 5000;
        predicate = "_re";
        // The patterns need a "b" that the subject lacks, so a backtracking matcher would try the
        // many ways to split the 40 letters before failing.
        subject = std::string(40, 'a') + "!";
        break;
    case Hostile::PlainPatterns1000On1MB:
        rules = 1000;
        predicate = "_re";
        // 1 << 20 is 1,048,576 letters, none of them the "n" that "needle" starts with, so no
        // early match ends the search.
        subject = std::string(1 << 20, 'a');
        break;
    case Hostile::Contains100On4MB:
        rules = 100;
        predicate = "_cn";
        subject = std::string(4 << 20, 'a');
        break;
    case Hostile::Hashes100Of4MB:
        rules = 100;
        predicate = "_eq";
        subject = std::string(4 << 20, 'a');
        break;
    }
    for (int i = 0; i < rules; ++i) {
        auto n = std::to_string(i);
        b.call(r.mutable_tag(), "_func",
            { { "instance_name", b.string("tag" + n) }, { "function_call_macro_name", b.string("tag" + n) } });
        // Each rule has a hash macro of its own over the same subject, so a result kept under one
        // macro's name cannot serve another rule.
        if (kind == Hostile::Hashes100Of4MB) {
            b.call(r.mutable_macro(), "_hsh",
                { { "instance_name", b.string("hash" + n) }, { "arg0", b.macroReference("subject") } });
            b.call(r.mutable_predicate(), predicate,
                { { "arg0", b.macroReference("hash" + n) }, { "arg1", b.string("x") } });
        } else {
            bool backtracking = kind == Hostile::Backtracking50 || kind == Hostile::Backtracking5000;
            // The rule number makes each pattern or needle distinct, such as "needle7", so work
            // kept for one text is not reused for the next.
            b.call(r.mutable_predicate(), predicate,
                { { "arg0", b.macroReference("subject") },
                    { "arg1", b.string((backtracking ? "((a+)+)+b" : "needle") + n) } });
        }
        auto* rule = r.add_rule();
        rule->add_positive_predicate(i);
        rule->add_add_tag(i);
    }
    return TAGPSerialize(r);
}

// No event runs before the clock starts, so first-use costs are part of the result.
void tagmanagerHostileEvent(benchmark::State& state, Hostile kind)
{
    TAGLog::setLogger(nullptr);
    std::string subject;
    auto bytes = hostileContainer(kind, subject);
    auto expanded
        = TAGResourceUtil::expandResourceFromBytes({ reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() });
    if (expanded.isError()) {
        state.SkipWithError("the container did not expand");
        return;
    }
    auto dataLayer = std::make_shared<TAGDataLayer>();
    dataLayer->pushValue(ns::Value(subject), "subject");
    auto tags = std::make_shared<CountingTags>();
    auto runtime = TAGRuntime::runtimeWithResource(expanded.value(), dataLayer, tags, tags);
    for (auto _ : state)
        runtime->evaluateTags("event");
}

void tagmanagerEventProtobufParse(benchmark::State& state)
{
    auto bytes = buildContainer();
    for (auto _ : state) {
        // Made anew in each iteration, so every parse starts from an empty message and its
        // construction and destruction are timed as well.
        TAGPResource resource;
        bool ok = resource.ParseFromString(bytes);
        benchmark::DoNotOptimize(ok);
    }
    state.counters["bytes"] = double(bytes.size());
}

} // namespace

BENCHMARK(tagmanagerEventOurs)->Name("tagmanager/event/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(tagmanagerEventProtobufParse)->Name("tagmanager/event/protobufparse")->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(tagmanagerHostileEvent, backtracking50, Hostile::Backtracking50)
    ->Name("tagmanager/hostile/50 backtracking patterns")
    ->Unit(benchmark::kMillisecond);
// Differs from the case above in the number of rules alone, a hundred times as many, which shows
// how the cost grows with them.
BENCHMARK_CAPTURE(tagmanagerHostileEvent, backtracking5000, Hostile::Backtracking5000)
    ->Name("tagmanager/hostile/5000 backtracking patterns")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tagmanagerHostileEvent, plain1000, Hostile::PlainPatterns1000On1MB)
    ->Name("tagmanager/hostile/1000 plain patterns on 1 MB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tagmanagerHostileEvent, contains100, Hostile::Contains100On4MB)
    ->Name("tagmanager/hostile/100 _cn on 4 MB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tagmanagerHostileEvent, hashes100, Hostile::Hashes100Of4MB)
    ->Name("tagmanager/hostile/100 _hsh of 4 MB")
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
