/*
 * Stores the fields of a tracker or of a single hit and builds the final dictionary from them.
 * objectForKey() answers from the stored fields first, and works out the screen resolution,
 * language and client id only when they are not stored. For a hit, the tracker's model is copied
 * with the hit's fields over it; buildDictionary() then fills in the required keys and lays the
 * fixed ones on top. The tables of default, fixed and required fields are built once and shared by
 * all models.
 */
#include "Analytics/ANTrackerModel.h"

#include "Analytics/ANHitUtil.h"
#include "Analytics/ANLogger.h"
#include "Analytics/ANService.h"
#include "ns/Bundle.h"
#include "sec/Random.h"

#include <atomic>
#include <mutex>

namespace {

constexpr const char* kLibraryVersionField = "mi3.0.3c";

// `defaults` fills each new model and may be overridden, `forced` overrides whatever a model
// holds, and `required` names the keys looked up even when a model does not store them.
struct ClassTables {
    ns::Dictionary defaults;
    ns::Dictionary forced;
    std::vector<std::string> required;
};

const ClassTables& tables()
{
    // Built on first use; the static initialization runs once even when several threads arrive
    // together. The tables are never freed.
    static const ClassTables* s_tables = [] {
        auto* built = new ClassTables;
        auto bundle = ns::Bundle::mainBundle();
        auto infoString = [&](const char* key) {
            const ns::Value& value = bundle ? bundle->objectForInfoDictionaryKey(key) : ns::Value::null();
            return value.isString() ? value.string() : std::string();
        };
        std::string name = infoString("CFBundleName");
        if (name.empty())
            name = infoString("CFBundleIdentifier");
        if (!name.empty())
            built->defaults.set("&an", name);
        else
            ANLog::line(ANLogger::Warning, "+[ANTrackerModel initialize]", "ANTrackerModel", 54,
                "could not load application name or identifier.");
        if (bundle) {
            const ns::Value& version = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
            if (version.isString())
                built->defaults.set("&av", version.string());
        }
        // Without a leading "&" this field stays in the dictionary but is left out of the wire
        // string.
        built->defaults.set("anVersion", kANProductVersion);
        built->forced.set("&_v", kLibraryVersionField);
        built->forced.set("&v", "1");
        built->required = { "&sr", "&ul", "&cid" };
        // Has to follow the last change to `defaults`, or a default added later would be missing
        // from `required`.
        for (const auto& key : built->defaults.keys())
            built->required.push_back(key);
        return built;
    }();
    return *s_tables;
}

std::atomic<uint64_t>& cacheBusterCounter()
{
    static std::atomic<uint64_t>* s_counter = [] {
        // Two 32-bit draws form one 64-bit start: high 1 and low 2 give 4294967298.
        uint64_t high = sec::Random::uniform32();
        uint64_t low = sec::Random::uniform32();
        return new std::atomic<uint64_t>((high << 32) | low);
    }();
    return *s_counter;
}

} // namespace

ANTrackerModel::ANTrackerModel()
    : m_parameters(tables().defaults)
{
}

std::optional<ns::Value> ANTrackerModel::objectForKey(std::string_view key) const
{
    // A stored null counts as found, so a field that was unset is not replaced by a computed
    // value.
    if (const ns::Value* stored = m_parameters.find(key))
        return *stored;
    if (key == "&sr")
        return ns::Value(screenResolution());
    if (key == "&ul")
        return ns::Value(language());
    if (key == "&cid") {
        auto id = clientId();
        return id ? std::optional<ns::Value>(ns::Value(*id)) : std::nullopt;
    }
    return std::nullopt;
}

void ANTrackerModel::setObject(std::string_view key, ns::Value value)
{
    m_parameters.set(std::string(key), std::move(value));
}

std::unique_ptr<ANTrackerModel> ANTrackerModel::copy() const
{
    auto copied = std::make_unique<ANTrackerModel>();
    // Replaces the defaults the constructor put in, so a default changed or unset in the source
    // stays so in the copy.
    copied->m_parameters = m_parameters;
    return copied;
}

std::unique_ptr<ANTrackerModel> ANTrackerModel::copyWithOverride(const ns::Dictionary& fields) const
{
    auto copied = copy();
    // The hit's value wins over the tracker's, and a null here unsets the field for this hit
    // alone.
    for (const auto& [key, value] : fields)
        copied->setObject(key, value);
    return copied;
}

ns::Dictionary ANTrackerModel::buildDictionary() const
{
    ns::Dictionary built;
    // The three passes run from weakest to strongest, each overwriting the one before: a caller's
    // "&v" of "2" still ends as "1". A required key without a value, such as an unavailable client
    // id, is entered as null.
    for (const auto& key : tables().required)
        built.set(key, objectForKey(key).value_or(ns::Value()));
    for (const auto& [key, value] : m_parameters)
        built.set(key, value);
    for (const auto& [key, value] : tables().forced)
        built.set(key, value);
    // Set last, so it replaces a caller's "&z". Building the same model twice gives two different
    // values.
    built.set("&z", cacheBuster());
    return built;
}

// fetch_add() returns the value before the increment in one atomic step, so two threads cannot get
// the same number.
std::string ANTrackerModel::cacheBuster() { return std::to_string(cacheBusterCounter().fetch_add(1)); }

const ns::Dictionary& ANTrackerModel::defaultParameters() { return tables().defaults; }

const ns::Dictionary& ANTrackerModel::forcedParameters() { return tables().forced; }

const std::vector<std::string>& ANTrackerModel::requiredParameters() { return tables().required; }

// Takes the service's lock and then asks the dispatcher, so this lookup can wait on other threads,
// unlike a read of a stored field.
std::optional<std::string> ANTrackerModel::clientId() const { return ANService::sharedInstance().clientId(); }

std::string ANTrackerModel::screenResolution() const { return ANHitUtil::systemScreenResolution(); }

std::string ANTrackerModel::language() const { return ANHitUtil::systemLanguage(); }
