/*
 * Expands container bytes into a resource, builds a runtime over it with a small data layer and a
 * stub evaluator, then fires one event and reads macros by name. Bytes that do not expand end the
 * run early; once they do, a missing runtime or a macro result without a value traps.
 */
#include "TagManager/Library/TAGDataLayer.h"
#include "TagManager/Library/TAGResourceUtil.h"
#include "TagManager/Library/TAGRuntime.h"
#include "TagManager/Library/TAGStartup.h"
#include "TagManager/Library/Util/TAGLog.h"

#include <cstddef>
#include <cstdint>

namespace {

// Echoes the call's name and parameters, so what the runtime passes in flows back into its
// results. One instance fills both evaluator arguments of the runtime.
class Handler final : public TAGCustomEvaluator {
public:
    std::optional<ns::Value> evaluate(const std::string& name, const ns::Dictionary& parameters) override
    {
        return ns::Value::array({ ns::Value(name), ns::Value(parameters) });
    }
};

} // namespace

// Container bytes from anywhere: parsed, expanded, then one event evaluated and every macro read.
// Nothing may crash, hang or throw.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static bool once = [] {
        TAGRegisterAtProcessStart();
        TAGLog::setLogger(nullptr);
        return true;
    }();
    (void)once;
    auto expanded = TAGResourceUtil::expandResourceFromBytes({ bytes, size });
    if (expanded.isError())
        return 0;
    auto dataLayer = std::make_shared<TAGDataLayer>();
    dataLayer->push(
        ns::Value::dictionary({ { "event", "e" }, { "a", ns::Value::dictionary({ { "b", 1 } }) } }).dictionary());
    auto handler = std::make_shared<Handler>();
    auto runtime = TAGRuntime::runtimeWithResource(expanded.value(), dataLayer, handler, handler);
    if (!runtime)
        __builtin_trap();
    runtime->evaluateTags("e");
    // At most 64 macros are read: the test sees 64 down to 1, and a 65th pass finds 0 and stops.
    size_t budget = 64;
    for (const auto& [name, calls] : expanded.value()->allMacros()) {
        if (budget-- == 0)
            break;
        auto result = runtime->evaluateMacroReference(name);
        if (!result.value)
            __builtin_trap();
    }
    return 0;
}
