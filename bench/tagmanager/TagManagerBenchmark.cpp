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
    int key(const std::string& name)
    {
        for (int i = 0; i < m_resource.key_size(); ++i) {
            if (m_resource.key(i) == name)
                return i;
        }
        m_resource.add_key(name);
        return m_resource.key_size() - 1;
    }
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
    int macroReference(const std::string& name)
    {
        int nameIndex = string(name);
        auto* value = m_resource.add_value();
        value->set_type(TAGPValue::MACRO_REFERENCE);
        value->set_contains_references(true);
        value->MutableExtension(TAGPServingValue::ext)->set_macro_name_reference(nameIndex);
        return m_resource.value_size() - 1;
    }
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
        auto* call = into->Add();
        call->set_function(0);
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
    auto& r = b.resource();
    r.set_version("42");
    // 300 macros: m0 is the event, then constants, data-layer reads and derived macros.
    b.call(r.mutable_macro(), "_e", { { "instance_name", b.string("m0") } });
    for (int i = 1; i < 300; ++i) {
        std::string name = "m" + std::to_string(i);
        switch (i % 5) {
        case 0:
            b.call(r.mutable_macro(), "_c",
                { { "instance_name", b.string(name) }, { "value", b.string("constant " + name) } });
            break;
        case 1:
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
        b.call(r.mutable_tag(), "_func",
            { { "instance_name", b.string("tag" + std::to_string(i)) },
                { "function_call_macro_name", b.string("tag" + std::to_string(i)) },
                { "payload", b.macroReference("m" + std::to_string((i * 7) % 300)) } });
        switch (i % 4) {
        case 0:
            b.call(r.mutable_predicate(), "_eq",
                { { "arg0", b.macroReference("m0") }, { "arg1", b.string(i % 8 ? "other" : "purchase") } });
            break;
        case 1:
            b.call(r.mutable_predicate(), "_cn",
                { { "arg0", b.macroReference("m" + std::to_string((i * 5 + 1) % 300)) }, { "arg1", b.string("a") } });
            break;
        case 2:
            b.call(r.mutable_predicate(), "_sw",
                { { "arg0", b.macroReference("m" + std::to_string((i * 5) % 300)) },
                    { "arg1", b.string("constant") } });
            break;
        default:
            b.call(
                r.mutable_predicate(), "_gt", { { "arg0", b.string(std::to_string(i)) }, { "arg1", b.string("100") } });
            break;
        }
        auto* rule = r.add_rule();
        rule->add_positive_predicate(i);
        rule->add_add_tag(i);
    }
    return TAGPSerialize(r);
}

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
    if (expanded.isError()) {
        state.SkipWithError("the container did not expand");
        return;
    }
    auto dataLayer = std::make_shared<TAGDataLayer>();
    for (int i = 0; i < 7; ++i)
        dataLayer->pushValue(ns::Value("a section " + std::to_string(i)), "page.section" + std::to_string(i));
    auto tags = std::make_shared<CountingTags>();
    auto runtime = TAGRuntime::runtimeWithResource(expanded.value(), dataLayer, tags, tags);
    runtime->evaluateTags("purchase");
    for (auto _ : state)
        runtime->evaluateTags("purchase");
    state.counters["tags"] = double(tags->fired) / double(state.iterations() + 1);
    state.counters["bytes"] = double(bytes.size());
}

void tagmanagerEventProtobufParse(benchmark::State& state)
{
    auto bytes = buildContainer();
    for (auto _ : state) {
        TAGPResource resource;
        bool ok = resource.ParseFromString(bytes);
        benchmark::DoNotOptimize(ok);
    }
    state.counters["bytes"] = double(bytes.size());
}

} // namespace

BENCHMARK(tagmanagerEventOurs)->Name("tagmanager/event/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(tagmanagerEventProtobufParse)->Name("tagmanager/event/protobufparse")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
