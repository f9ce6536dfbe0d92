#pragma once

#include "TagManager/Library/TAGExpandedResource.h"
#include "ns/Value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A function a container names by id: a macro (answers a value), a predicate (answers a boolean
// value) or a tag (does something). The runtime hands evaluate() the call's properties with every
// macro reference already replaced by its value.
class TAGFunctionCallImplementation {
public:
    static constexpr const char* functionKey = "function";
    static constexpr const char* instanceNameKey = "instance_name";
    static constexpr const char* notDefaultMacroKey = "not_default_macro";

    TAGFunctionCallImplementation(std::string functionId, std::vector<std::string> requiredKeys)
        : m_instanceFunctionId(std::move(functionId))
        , m_requiredKeys(std::move(requiredKeys))
    {
    }
    virtual ~TAGFunctionCallImplementation() = default;

    const std::string& instanceFunctionId() const { return m_instanceFunctionId; }
    const std::vector<std::string>& requiredKeys() const { return m_requiredKeys; }
    bool hasRequiredKeys(const TAGParameters&) const;

    virtual bool isCacheable() const = 0;
    // Never answers null.
    virtual TAGValuePtr evaluate(const TAGParameters&) = 0;

private:
    std::string m_instanceFunctionId;
    std::vector<std::string> m_requiredKeys;
};

// Runs a handler the application registered on a container (a macro's or a tag's).
class TAGCustomEvaluator {
public:
    virtual ~TAGCustomEvaluator() = default;
    virtual std::optional<ns::Value> evaluate(const std::string& name, const ns::Dictionary& parameters) = 0;
};

// "_func": calls the application's handler named by "function_call_macro_name".
class TAGCustomFunctionCall final : public TAGFunctionCallImplementation {
public:
    static constexpr const char* functionId = "_func";
    static constexpr const char* functionCallNameKey = "function_call_macro_name";
    static constexpr const char* additionalParametersKey = "additional_params";

    explicit TAGCustomFunctionCall(std::shared_ptr<TAGCustomEvaluator>);
    std::shared_ptr<TAGCustomEvaluator> functionCallEvaluator() const { return m_evaluator; }
    void setFunctionCallEvaluator(std::shared_ptr<TAGCustomEvaluator> evaluator) { m_evaluator = std::move(evaluator); }
    bool isCacheable() const override { return false; }
    TAGValuePtr evaluate(const TAGParameters&) override;

private:
    std::shared_ptr<TAGCustomEvaluator> m_evaluator;
};

// What a provider of the advertising identifier answers. A provider is an ns::Object class
// registered under the name "TAGActualAdIdAccess" that implements this interface.
class TAGAdIdAccessProvider {
public:
    virtual ~TAGAdIdAccessProvider() = default;
    virtual std::optional<std::string> retrieveId() = 0;
    virtual bool retrieveTrackingFlag() = 0;
};

class TAGAdIdAccess {
public:
    // Looks the provider class up by name; run once at process start.
    static void load();
    static std::string retrieveId();
    static bool retrieveTrackingFlag();
};

// The device facts the macros and the pixel hits report: those of the device the process runs on
// (dev::SystemInfo) unless a test put its own in their place.
struct TAGEnvironment {
    std::string deviceModel { "iPhone" };
    std::string systemName { "iPhone OS" };
    std::string systemVersion { "7.0" };
    // Without a main screen the resolution is 0x0.
    bool hasMainScreen { false };
    double screenWidth { 0 };
    double screenHeight { 0 };
    double screenScale { 1 };
    // Uniform in 0 ... bound - 1 (0 for a bound of 0).
    std::function<uint32_t(uint32_t bound)> uniform;

    static TAGEnvironment current();
    static void setCurrentForTesting(std::optional<TAGEnvironment>);
};
