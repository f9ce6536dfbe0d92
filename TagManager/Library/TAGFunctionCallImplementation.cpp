/*
 * Supports the functions a container can call: the check for required parameters, the bridge to
 * handlers of the application, and the sources of advertising and device facts. The advertising
 * provider is looked up once and kept for the whole process, while device facts are read anew on
 * each request unless an override is set.
 */
#include "TagManager/Library/TAGFunctionCallImplementation.h"

#include "TagManager/Library/TAGTypes.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "dev/SystemInfo.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "sec/Random.h"

#include <mutex>

// Tests presence only, so a key stored with a null value counts as given.
bool TAGFunctionCallImplementation::hasRequiredKeys(const TAGParameters& parameters) const
{
    for (const auto& key : m_requiredKeys) {
        if (!parameters.contains(key))
            return false;
    }
    return true;
}

TAGCustomFunctionCall::TAGCustomFunctionCall(std::shared_ptr<TAGCustomEvaluator> evaluator)
    : TAGFunctionCallImplementation(functionId, { functionCallNameKey })
    , m_evaluator(std::move(evaluator))
{
}

// Converts the parameters to plain objects for the handler and its answer back to a value.
// Malformed additional parameters, a missing evaluator and a caught exception each end in the
// default value.
TAGValuePtr TAGCustomFunctionCall::evaluate(const TAGParameters& parameters)
{
    std::string name = TAGTypes::valueToString(parameters.get(functionCallNameKey));
    ns::Dictionary handlerParameters;
    // Without additional parameters the handler still runs, with an empty dictionary.
    if (auto additional = parameters.get(additionalParametersKey)) {
        auto object = TAGTypes::valueToObject(additional);
        if (!object || !object->isDictionary()) {
            TAGLog::warning("FunctionCallMacro: expected additional_params to be a map.");
            return TAGTypes::defaultValue();
        }
        handlerParameters = object->dictionary();
    }
    try {
        // The local reference keeps the evaluator alive through the call, even if the handler
        // replaces it with setFunctionCallEvaluator().
        auto evaluator = m_evaluator;
        if (!evaluator)
            return TAGTypes::defaultValue();
        return TAGTypes::objectToValue(evaluator->evaluate(name, handlerParameters));
    } catch (const std::exception& exception) {
        TAGLog::warning(ns::format("Custom macro/tag %@ threw exception %@", name, exception.what()));
        return TAGTypes::defaultValue();
    }
}

namespace {

struct ProviderSlot {
    std::once_flag loaded;
    std::shared_ptr<TAGAdIdAccessProvider> provider;
};

// The slot is never deleted, so it remains usable while other static objects are destroyed at
// exit.
ProviderSlot& providerSlot()
{
    static auto* slot = new ProviderSlot;
    return *slot;
}

const std::shared_ptr<TAGAdIdAccessProvider>& provider()
{
    auto& slot = providerSlot();
    // A lookup that finds no class also completes the call_once, so a provider registered after
    // the first use is not picked up.
    std::call_once(slot.loaded, [&slot] {
        auto* cls = ns::classFromString("TAGActualAdIdAccess");
        if (!cls || !cls->create)
            return;
        auto object = cls->create();
        // An object that does not implement the interface becomes null here and counts as no
        // provider.
        slot.provider = std::dynamic_pointer_cast<TAGAdIdAccessProvider>(object);
    });
    return slot.provider;
}

} // namespace

void TAGAdIdAccess::load() { provider(); }

// Having no provider and having a provider without an id both give the empty text.
std::string TAGAdIdAccess::retrieveId()
{
    if (const auto& p = provider())
        return p->retrieveId().value_or("");
    return {};
}

bool TAGAdIdAccess::retrieveTrackingFlag()
{
    if (const auto& p = provider())
        return p->retrieveTrackingFlag();
    return false;
}

namespace {

std::mutex s_environmentLock;
// Guards: s_environment.
std::optional<TAGEnvironment> s_environment;

} // namespace

// An override is answered whole, never mixed with facts of the real device.
TAGEnvironment TAGEnvironment::current()
{
    std::lock_guard lock(s_environmentLock);
    if (s_environment)
        return *s_environment;
    auto system = dev::SystemInfo::current();
    TAGEnvironment environment;
    environment.deviceModel = system.model;
    environment.systemName = system.systemName;
    environment.systemVersion = system.systemVersion;
    environment.hasMainScreen = true;
    environment.screenWidth = system.screenWidth;
    environment.screenHeight = system.screenHeight;
    environment.screenScale = system.screenScale;
    environment.uniform = [](uint32_t bound) { return bound ? sec::Random::uniform(bound) : 0u; };
    return environment;
}

// Passing nullopt brings back the real device. An override without a uniform function gets the
// real generator, because calling an empty std::function would throw.
void TAGEnvironment::setCurrentForTesting(std::optional<TAGEnvironment> environment)
{
    std::lock_guard lock(s_environmentLock);
    s_environment = std::move(environment);
    if (s_environment && !s_environment->uniform)
        s_environment->uniform = [](uint32_t bound) { return bound ? sec::Random::uniform(bound) : 0u; };
}
