#pragma once

#include "ns/Value.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Builds the field dictionary of one analytics hit ("&t", "&ec", ...). Absent string arguments
// and arguments that are not numbers where a number is expected become NSNull fields, which are
// never sent.
class ANDictionaryBuilder {
public:
    using OptionalString = std::optional<std::string>;

    ANDictionaryBuilder() = default;

    static std::shared_ptr<ANDictionaryBuilder> createAppView();
    static std::shared_ptr<ANDictionaryBuilder> createEventWithCategory(const OptionalString& category,
        const OptionalString& action, const OptionalString& label, const ns::Value& value);
    static std::shared_ptr<ANDictionaryBuilder> createExceptionWithDescription(
        const OptionalString& description, const ns::Value& fatal);
    // The same without recording the caller's use (the crash reporter's own hit).
    static std::shared_ptr<ANDictionaryBuilder> an_exceptionWithDescription(
        const OptionalString& description, const ns::Value& fatal);
    static std::shared_ptr<ANDictionaryBuilder> createItemWithTransactionId(const OptionalString& transactionId,
        const OptionalString& name, const OptionalString& sku, const OptionalString& category, const ns::Value& price,
        const ns::Value& quantity, const OptionalString& currencyCode);
    static std::shared_ptr<ANDictionaryBuilder> createSocialWithNetwork(
        const OptionalString& network, const OptionalString& action, const OptionalString& target);
    static std::shared_ptr<ANDictionaryBuilder> createTimingWithCategory(const OptionalString& category,
        const ns::Value& interval, const OptionalString& name, const OptionalString& label);
    static std::shared_ptr<ANDictionaryBuilder> createTransactionWithId(const OptionalString& transactionId,
        const OptionalString& affiliation, const ns::Value& revenue, const ns::Value& tax, const ns::Value& shipping,
        const OptionalString& currencyCode);

    // A string field, or NSNull for nothing.
    static ns::Value valueForString(const OptionalString&);
    // A number's text, or NSNull for anything else.
    static ns::Value valueForNumber(const ns::Value&);

    ANDictionaryBuilder& set(const OptionalString& value, const OptionalString& key);
    ANDictionaryBuilder& an_set(const OptionalString& value, const OptionalString& key);
    // Copies every pair whose value is a string or null; warns about the others.
    ANDictionaryBuilder& setAll(const ns::Dictionary&);
    // The stored string; nothing for NSNull, an absent key or a stored value of another kind.
    std::optional<std::string> get(std::string_view key);
    // The campaign fields of an address or query ("utm_source" -> "&cs", ...).
    ANDictionaryBuilder& setCampaignParametersFromUrl(std::string_view urlString);

    const ns::Dictionary& build() const { return m_parameters; }
    const ns::Dictionary& parameters() const { return m_parameters; }
    void setParameters(ns::Dictionary parameters) { m_parameters = std::move(parameters); }

private:
    ns::Dictionary m_parameters;
};

// Names of the indexed custom fields.
class ANFields {
public:
    ANFields() = delete;
    static std::string contentGroupForIndex(unsigned long index) { return "&cg" + std::to_string(index); }
    static std::string customDimensionForIndex(unsigned long index) { return "&cd" + std::to_string(index); }
    static std::string customMetricForIndex(unsigned long index) { return "&cm" + std::to_string(index); }
};
