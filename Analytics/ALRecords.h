#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The value records of the legacy tracker: what one tracked item carries on its way to the hit store,
// and what the store hands back.

inline constexpr const char* kALPageviewCategory = "__##PAGEVIEW##__";
inline constexpr const char* kALTransactionCategory = "__##TRANSACTION##__";
inline constexpr const char* kALItemCategory = "__##ITEM##__";
inline constexpr unsigned kALMaxCustomVariables = 50;

class ALTransaction {
public:
    ALTransaction(std::string orderID, std::optional<std::string> storeName, double totalCost, double totalTax,
        double shippingCost)
        : orderID(std::move(orderID))
        , storeName(std::move(storeName))
        , totalCost(totalCost)
        , totalTax(totalTax)
        , shippingCost(shippingCost)
    {
    }
    std::string orderID;
    std::optional<std::string> storeName;
    double totalCost { 0 };
    double totalTax { 0 };
    double shippingCost { 0 };
};

class ALItem {
public:
    std::string orderID;
    std::string itemSKU;
    std::optional<std::string> itemName;
    std::optional<std::string> itemCategory;
    double itemPrice { 0 };
    int itemCount { 0 };
};

class ALCustomVariable {
public:
    ALCustomVariable(unsigned index, std::string name, std::string value, int scope)
        : index(index)
        , name(std::move(name))
        , value(std::move(value))
        , scope(scope)
    {
    }
    unsigned index { 0 };
    std::string name;
    std::string value;
    int scope { 3 };
};

// At most one variable per index 1 to 50.
class ALCustomVariableBuffer {
public:
    // False for an index of 0 or above 50; a variable at a taken index replaces the earlier one.
    bool addCustomVariable(const ALCustomVariable&);
    const ALCustomVariable* customVariableAtIndex(unsigned index) const;
    bool hasCustomVariables() const;

private:
    std::array<std::optional<ALCustomVariable>, kALMaxCustomVariables> m_variables;
};

// What kind of hit an event becomes. Told by how the event was made, not by its category text, so an
// event whose category happens to read like a marker stays an event.
enum class ALEventKind : uint8_t { Event, Pageview, Transaction, Item };

class ALEvent {
public:
    ALEvent(ALEventKind, std::optional<std::string> pagePath, std::optional<std::string> category,
        std::optional<std::string> action, std::optional<std::string> label, int value);

    bool isSessionInitialized() const { return timestampFirst >= 0; }

    ALEventKind kind { ALEventKind::Event };
    int64_t eventID { -1 };
    int visitorId { -1 };
    std::string accountId;
    int randomVal { -1 };
    int adHitId { 0 };
    int timestampFirst { -1 };
    int timestampPrevious { -1 };
    int timestampCurrent { -1 };
    int visits { -1 };
    bool anonymizeIp { false };
    bool useServerTime { false };
    std::optional<std::string> pagePath;
    std::optional<std::string> category;
    std::optional<std::string> action;
    std::optional<std::string> label;
    int value { -1 };
    std::shared_ptr<ALCustomVariableBuffer> customVariableBuffer;
    std::optional<ALItem> item;
    std::optional<ALTransaction> transaction;
};

// A stored hit. `hitString` is the text as stored; `sentString` the text of its latest request, with
// the queue time of that send.
class ALHit {
public:
    ALHit(std::string hitString, uint64_t hitId)
        : hitString(std::move(hitString))
        , hitId(hitId)
    {
    }
    std::string hitString;
    uint64_t hitId { 0 };
    std::string sentString;
};

class ALReferrer {
public:
    std::string referrer;
    int timestamp { 0 };
    int visit { 0 };
    int index { 0 };
};
