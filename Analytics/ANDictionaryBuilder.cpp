/*
 * Builds the field dictionary of a hit, with "&"-prefixed keys and a type under "&t". A create
 * function starts a builder for one hit type and fills in its fields; set, setAll and
 * setCampaignParametersFromUrl then add to or overwrite m_parameters, and each returns the builder
 * so that calls can be chained. Missing arguments are stored as null instead of being left out,
 * and get answers them as unset. The public calls report themselves to ANUsageTracker, while the
 * an_ variants do the same work without reporting.
 */
#include "Analytics/ANDictionaryBuilder.h"

#include "Analytics/ANLogger.h"
#include "Analytics/ANStringUtil.h"
#include "Analytics/ANUsageTracker.h"
#include "ns/ValueClassName.h"

namespace {

// Sets the type through an_set, so that building a hit does not count as a use of set. The value
// comes first and the key second.
std::shared_ptr<ANDictionaryBuilder> makeHit(const char* type)
{
    auto builder = std::make_shared<ANDictionaryBuilder>();
    builder->an_set(std::string(type), std::string("&t"));
    return builder;
}

// The builder's warnings carry no line prefix.
void warn(const std::string& message) { ANLog::write(ANLogger::Warning, message); }

// Names a value's type for the warnings: the Foundation class name if there is one, else the
// object's own class name, and "NSObject" for a value that holds no object.
std::string kindName(const ns::Value& value)
{
    if (const char* name = ns::foundationClassName(value))
        return name;
    return value.object() ? value.object()->className() : "NSObject";
}

} // namespace

// Absent text becomes a null value, which is stored under its key and so overwrites what was there
// before.
ns::Value ANDictionaryBuilder::valueForString(const OptionalString& text)
{
    return text ? ns::Value(*text) : ns::Value();
}

// Numbers are stored as text, so 5 becomes "5". Anything else, even the string "5", becomes null
// without a warning.
ns::Value ANDictionaryBuilder::valueForNumber(const ns::Value& number)
{
    return number.isNumber() ? ns::Value(number.stringValue()) : ns::Value();
}

std::shared_ptr<ANDictionaryBuilder> ANDictionaryBuilder::createAppView()
{
    ANUsageTracker::trackAction("createAppView");
    return makeHit("appview");
}

// Any argument may be missing, and no check is made that a category or action is present. The
// value must be a number, or "&ev" is null.
std::shared_ptr<ANDictionaryBuilder> ANDictionaryBuilder::createEventWithCategory(
    const OptionalString& category, const OptionalString& action, const OptionalString& label, const ns::Value& value)
{
    ANUsageTracker::trackAction("createEventWithCategory:action:label:value:");
    auto builder = makeHit("event");
    auto& p = builder->m_parameters;
    p.set("&ec", valueForString(category));
    p.set("&ea", valueForString(action));
    p.set("&el", valueForString(label));
    p.set("&ev", valueForNumber(value));
    return builder;
}

std::shared_ptr<ANDictionaryBuilder> ANDictionaryBuilder::createExceptionWithDescription(
    const OptionalString& description, const ns::Value& fatal)
{
    ANUsageTracker::trackAction("createExceptionWithDescription:withFatal:");
    return an_exceptionWithDescription(description, fatal);
}

// Builds the same hit as createExceptionWithDescription but leaves the usage tracker alone. A
// `fatal` that is not a number is stored as null.
std::shared_ptr<ANDictionaryBuilder> ANDictionaryBuilder::an_exceptionWithDescription(
    const OptionalString& description, const ns::Value& fatal)
{
    auto builder = makeHit("exception");
    auto& p = builder->m_parameters;
    p.set("&exf", valueForNumber(fatal));
    p.set("&exd", valueForString(description));
    return builder;
}

std::shared_ptr<ANDictionaryBuilder> ANDictionaryBuilder::createItemWithTransactionId(
    const OptionalString& transactionId, const OptionalString& name, const OptionalString& sku,
    const OptionalString& category, const ns::Value& price, const ns::Value& quantity,
    const OptionalString& currencyCode)
{
    ANUsageTracker::trackAction("createItemWithTransactionId:name:sku:category:price:quantity:currencyCode:");
    auto builder = makeHit("item");
    auto& p = builder->m_parameters;
    // The same key that createTransactionWithId uses for its id; an item carries the id of the
    // transaction it belongs to.
    p.set("&ti", valueForString(transactionId));
    p.set("&in", valueForString(name));
    // The sku goes under "&ic" and the category under "&iv", so the key letters do not follow the
    // argument names; take care not to swap them.
    p.set("&ic", valueForString(sku));
    p.set("&iv", valueForString(category));
    p.set("&ip", valueForNumber(price));
    p.set("&iq", valueForNumber(quantity));
    p.set("&cu", valueForString(currencyCode));
    return builder;
}

std::shared_ptr<ANDictionaryBuilder> ANDictionaryBuilder::createSocialWithNetwork(
    const OptionalString& network, const OptionalString& action, const OptionalString& target)
{
    ANUsageTracker::trackAction("createSocialWithNetwork:action:target:");
    auto builder = makeHit("social");
    auto& p = builder->m_parameters;
    p.set("&sn", valueForString(network));
    p.set("&sa", valueForString(action));
    p.set("&st", valueForString(target));
    return builder;
}

std::shared_ptr<ANDictionaryBuilder> ANDictionaryBuilder::createTimingWithCategory(
    const OptionalString& category, const ns::Value& interval, const OptionalString& name, const OptionalString& label)
{
    ANUsageTracker::trackAction("createTimingWithCategory:interval:name:label:");
    auto builder = makeHit("timing");
    auto& p = builder->m_parameters;
    p.set("&utc", valueForString(category));
    // The interval is passed second but is the only number here; it is stored as text exactly as
    // given, with no conversion of units.
    p.set("&utt", valueForNumber(interval));
    p.set("&utv", valueForString(name));
    p.set("&utl", valueForString(label));
    return builder;
}

std::shared_ptr<ANDictionaryBuilder> ANDictionaryBuilder::createTransactionWithId(const OptionalString& transactionId,
    const OptionalString& affiliation, const ns::Value& revenue, const ns::Value& tax, const ns::Value& shipping,
    const OptionalString& currencyCode)
{
    ANUsageTracker::trackAction("createTransactionWithId:affiliation:revenue:tax:shipping:currencyCode:");
    auto builder = makeHit("transaction");
    auto& p = builder->m_parameters;
    p.set("&ti", valueForString(transactionId));
    p.set("&ta", valueForString(affiliation));
    p.set("&tr", valueForNumber(revenue));
    p.set("&tt", valueForNumber(tax));
    p.set("&ts", valueForNumber(shipping));
    p.set("&cu", valueForString(currencyCode));
    return builder;
}

// The value comes before the key. Both have the same type, so the compiler will not notice if they
// are swapped.
ANDictionaryBuilder& ANDictionaryBuilder::set(const OptionalString& value, const OptionalString& key)
{
    ANUsageTracker::trackAction("set:forKey:");
    return an_set(value, key);
}

// A missing key only logs a warning and leaves the builder as it was. A missing value is allowed
// and clears the field: after an_set(nullopt, "&el"), get("&el") answers nullopt.
ANDictionaryBuilder& ANDictionaryBuilder::an_set(const OptionalString& value, const OptionalString& key)
{
    if (!key) {
        warn("nil key not allowed in setString");
        return *this;
    }
    m_parameters.set(*key, valueForString(value));
    return *this;
}

ANDictionaryBuilder& ANDictionaryBuilder::setAll(const ns::Dictionary& fields)
{
    ANUsageTracker::trackAction("setAll:");
    for (const auto& [key, value] : fields) {
        // Numbers are not turned into text here as they are in the create functions: {"&ev": 5,
        // "&el": "x"} logs a warning for "&ev", leaves that field unchanged and still sets "&el".
        // Null is accepted and clears a field.
        if (!value.isString() && !value.isNull()) {
            warn(ns::format("Unexpected value type: %@", kindName(value)));
            continue;
        }
        m_parameters.set(key, value);
    }
    return *this;
}

// A key that was never set and one that holds null both answer nullopt, without a warning. Keys
// are looked up as stored, so the "&" must be included.
std::optional<std::string> ANDictionaryBuilder::get(std::string_view key)
{
    ANUsageTracker::trackAction("dictionaryGet:");
    const ns::Value* value = m_parameters.find(key);
    if (!value || value->isNull())
        return std::nullopt;
    if (!value->isString()) {
        warn(ns::format("Unexpected type in Builder: %@", kindName(*value)));
        return std::nullopt;
    }
    return value->string();
}

ANDictionaryBuilder& ANDictionaryBuilder::setCampaignParametersFromUrl(std::string_view urlString)
{
    ANUsageTracker::trackAction("setCampaignParametersFromUrl:");
    std::string query = ANStringUtil::urlParams(urlString);
    // Text without URL parameters is taken to be the query itself, so a bare
    // "utm_source=news&utm_medium=email" works too and gives "&cs" the value "news" and "&cm" the
    // value "email".
    if (query.empty())
        query = std::string(urlString);
    auto parameters = ANStringUtil::decodeParametersFromQuery(query);
    // Pairs the name in the query with the field it fills. The first three keep their name behind
    // "&", while the utm_ names map to two-letter fields.
    static constexpr std::pair<const char*, const char*> kCampaignFields[] = {
        { "gclid", "&gclid" },
        { "dclid", "&dclid" },
        { "gmob_t", "&gmob_t" },
        { "utm_source", "&cs" },
        { "utm_medium", "&cm" },
        { "utm_campaign", "&cn" },
        { "utm_term", "&ck" },
        { "utm_content", "&cc" },
        { "utm_id", "&ci" },
    };
    for (const auto& [queryKey, field] : kCampaignFields) {
        const ns::Value* value = parameters.find(queryKey);
        // Every field in the table is written, with null where the query lacks it, so a new URL
        // replaces the whole earlier campaign and no old values mix with the new ones.
        m_parameters.set(field, value ? *value : ns::Value());
    }
    return *this;
}
