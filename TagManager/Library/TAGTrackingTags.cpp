/*
 * Runs two tags that work by sending hits: one turns its parameters into a URL for the shared hit
 * sender, the other turns parameters and data layer entries into field dictionaries for an
 * analytics tracker. Evaluation enters through the common base, which answers the default value
 * whatever the tag did. The sender and the analytics service sit in process-wide slots behind one
 * lock and must be installed before a tag can send. Identifiers of one-time pixels are kept in
 * memory and in a property list file; they are looked up before the URL is built and recorded at
 * the end.
 */
#include "TagManager/Library/TAGTrackingTags.h"

#include "TagManager/Library/TAGDataLayer.h"
#include "TagManager/Library/TAGExceptions.h"
#include "TagManager/Library/TAGTypes.h"
#include "TagManager/Library/TAGValueEscapeUtil.h"
#include "TagManager/Library/Util/TAGPropertyListUtil.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/String.h"

namespace {

std::mutex s_slotsLock;
// Guards: s_hitSender, s_analyticsService.
std::shared_ptr<TAGHitSender> s_hitSender;
std::shared_ptr<TAGAnalyticsService> s_analyticsService;

constexpr const char* kUnrepeatableFile = "tm_img_unrepeatable";

// The identifiers of unrepeatable pixels already sent, shared by every pixel tag of the process.
struct UnrepeatableIds {
    std::mutex mutex;
    // Guards: ids.
    ns::Dictionary ids;
};

// The store is created on first use and never destroyed, so the reference stays valid even while
// other statics are torn down at exit.
UnrepeatableIds& unrepeatableIds()
{
    static auto* store = new UnrepeatableIds;
    return *store;
}

// Looks in memory first and reads the file only on a miss. An absent file, or one whose root is
// not a dictionary, counts as holding no identifiers.
bool idProcessed(const std::string& id)
{
    auto& store = unrepeatableIds();
    std::lock_guard lock(store.mutex);
    if (store.ids.contains(id))
        return true;
    auto file = TAGPropertyListUtil::readPropertyList(kUnrepeatableFile);
    if (file && file->isDictionary() && file->dictionary().contains(id)) {
        // Copying the identifier into memory spares the next check for it the file read. Only the
        // presence of the key matters to the lookups; the stored text is not examined.
        store.ids.set(id, ns::Value("true"));
        return true;
    }
    return false;
}

// Records the identifier in memory at once and queues a rewrite of the whole file. The lock is
// held from the memory update until the write is queued, so two callers cannot interleave their
// read and merge steps.
void cacheUnrepeatableId(const std::string& id)
{
    auto& store = unrepeatableIds();
    std::lock_guard lock(store.mutex);
    store.ids.set(id, ns::Value("true"));
    // The file may hold identifiers of earlier launches that memory has not seen; keep them.
    ns::Dictionary merged;
    if (auto file = TAGPropertyListUtil::readPropertyList(kUnrepeatableFile); file && file->isDictionary())
        merged = file->dictionary();
    // Merges the whole memory set, not just the new identifier: the write is asynchronous, so the
    // file just read may still lack identifiers recorded moments ago.
    for (const auto& [key, value] : store.ids)
        merged.set(key, value);
    TAGPropertyListUtil::writePropertyListAsync(kUnrepeatableFile, ns::Value(std::move(merged)));
}

// Demands a real Boolean value: an absent parameter or the string "true" both count as false.
bool isTrue(const TAGParameters& parameters, const char* key)
{
    auto value = parameters.get(key);
    return value && value->type == TAGValueType::Boolean && value->boolean;
}

// Flattens a Map value into text pairs. A null value, another type, or key and value lists of
// unequal length give an empty map; if two keys convert to the same text, the later pair wins.
std::map<std::string, std::string> fieldMapOf(const TAGValuePtr& value)
{
    std::map<std::string, std::string> map;
    if (!value || value->type != TAGValueType::Map || value->mapKey.size() != value->mapValue.size())
        return map;
    for (size_t i = 0; i < value->mapKey.size(); ++i)
        map[TAGTypes::valueToString(value->mapKey[i])] = TAGTypes::valueToString(value->mapValue[i]);
    return map;
}

} // namespace

// Returns a copy of the pointer taken under the lock, so the caller's sender stays alive even if
// setShared() replaces the slot while a hit is being sent.
std::shared_ptr<TAGHitSender> TAGHitSender::shared()
{
    std::lock_guard lock(s_slotsLock);
    return s_hitSender;
}

void TAGHitSender::setShared(std::shared_ptr<TAGHitSender> sender)
{
    std::lock_guard lock(s_slotsLock);
    s_hitSender = std::move(sender);
}

std::shared_ptr<TAGAnalyticsService> TAGAnalyticsService::shared()
{
    std::lock_guard lock(s_slotsLock);
    return s_analyticsService;
}

void TAGAnalyticsService::setShared(std::shared_ptr<TAGAnalyticsService> service)
{
    std::lock_guard lock(s_slotsLock);
    s_analyticsService = std::move(service);
}

// The requested level is ignored and only a warning is logged, because logLevel() derives its
// answer from TAGLog each time it is asked.
void ANLoggerImpl::setLogLevel(int32_t)
{
    TAGLog::warning("Analytics uses TM logger. Please use TAGManager.logger.logLevel instead.");
}

// The two scales run in opposite directions: level 3 here becomes 2 (warning) there, and 4 becomes
// 1 (error). Levels 0 and 1 share 4 (verbose), and any number outside 0 to 4 turns logging off.
int32_t ANLoggerImpl::anLogLevelFromTmLogLevel(int32_t level)
{
    switch (level) {
    case 0:
    case 1:
        return 4;
    case 2:
        return 3;
    case 3:
        return 2;
    case 4:
        return 1;
    default:
        return 0;
    }
}

TAGValuePtr TAGTrackingTag::evaluate(const TAGParameters& parameters)
{
    evaluateTrackingTag(parameters);
    return TAGTypes::defaultValue();
}

// MARK: _img

void TAGArbitraryPixel::clearCache()
{
    auto& store = unrepeatableIds();
    std::lock_guard lock(store.mutex);
    store.ids.clear();
}

// Builds the URL and hands it to the sender. With the URL "p.gif?x=1" and the list [{a: 1}], the
// result is "p.gif?x=1&a=1"; without a "?" in the URL, the query would start with one instead.
void TAGArbitraryPixel::evaluateTrackingTag(const TAGParameters& parameters)
{
    std::optional<std::string> unrepeatable;
    if (auto value = parameters.get("unrepeatable")) {
        unrepeatable = TAGTypes::valueToString(value);
        if (idProcessed(*unrepeatable))
            return;
    }
    std::string url = TAGTypes::valueToString(parameters.get(urlKey));
    if (auto additional = parameters.get("additional_params")) {
        // The list is validated as it is converted, and any malformed part abandons the whole hit.
        // These returns come before the identifier is recorded, so a later evaluation may try
        // again.
        auto object = TAGTypes::valueToObject(additional);
        if (!object || !object->isArray()) {
            TAGLog::warning(
                ns::format("ArbitraryPixel: additional params not a list: not sending partial hit: %@", url));
            return;
        }
        std::vector<std::string> pieces;
        for (const auto& element : object->array()) {
            if (!element.isDictionary()) {
                TAGLog::warning(
                    ns::format("ArbitraryPixel: additional params contains non-map: not sending partial hit: %@", url));
                return;
            }
            for (const auto& [key, value] : element.dictionary()) {
                // Key and value are encoded separately, before joining, so a "&" or "=" inside
                // either cannot be taken for a separator.
                pieces.push_back(ns::format("%@=%@", TAGValueEscapeUtil::urlEncode(key),
                    TAGValueEscapeUtil::urlEncode(TAGTypes::objectToString(value))));
            }
        }
        std::string query;
        for (size_t i = 0; i < pieces.size(); ++i)
            query += (i ? "&" : "") + pieces[i];
        url = ns::format("%@%@%@", url, url.find('?') == std::string::npos ? "?" : "&", query);
    }
    if (auto sender = TAGHitSender::shared())
        sender->sendHitToUrl(url);
    else
        TAGLog::warning("ArbitraryPixel: no hit sender; hit dropped: " + url);
    if (unrepeatable)
        cacheUnrepeatableId(*unrepeatable);
}

// MARK: _ua

TAGUniversalAnalytics::TAGUniversalAnalytics(std::shared_ptr<TAGDataLayer> dataLayer)
    : TAGTrackingTag(functionId, {})
    , m_dataLayer(std::move(dataLayer))
{
}

// Sends through a tracker that lives for this evaluation only. Pass-through is tested first, so it
// wins when both flags are true.
void TAGUniversalAnalytics::evaluateTrackingTag(const TAGParameters& parameters)
{
    auto service = TAGAnalyticsService::shared();
    if (!service) {
        TAGLog::warning("Universal analytics tag: no analytics service; tag ignored.");
        return;
    }
    // The logger is created only once a service exists, so an evaluation that found none leaves
    // the installation to a later one.
    if (!m_logger) {
        m_logger = std::make_shared<ANLoggerImpl>();
        service->setLogger(m_logger);
    }
    auto tracker = service->trackerWithTrackingId(trackerName);
    if (tracker) {
        if (isTrue(parameters, "analytics_pass_through"))
            tracker->send(gaFieldsWithAnalyticsFields(parameters.get("analytics_fields")));
        else if (isTrue(parameters, "track_transaction"))
            sendTransaction(parameters, *tracker);
        else
            TAGLog::warning("Ignoring unknown tag.");
        // Removal makes the next evaluation start with a fresh tracker. sendTransaction() reports
        // bad data by logging and returning, so this line is reached in that case too.
        service->removeTrackerByName(tracker->name());
    }
}

// Copies the tag's own field map into a hit; a missing map gives an empty hit.
ns::Dictionary TAGUniversalAnalytics::gaFieldsWithAnalyticsFields(const TAGValuePtr& value) const
{
    ns::Dictionary fields;
    for (const auto& [key, text] : fieldMapOf(value))
        fields.set(key, ns::Value(text));
    // An "&aip" value that means off removes the field instead of sending it. The comparison
    // ignores case: "FALSE" is lowered to "false" and removed, while "1" stays.
    if (auto* aip = fields.find("&aip"); aip && m_turnOffAnonymizeIpValues.contains(ns::lowercaseString(aip->string())))
        fields.remove("&aip");
    return fields;
}

// Keeps a missing key apart from one holding empty text, so that callers can leave the field out.
// Having no data layer is the same as a missing key.
std::optional<std::string> TAGUniversalAnalytics::dataLayerString(const std::string& key) const
{
    auto value = m_dataLayer ? m_dataLayer->get(key) : std::nullopt;
    if (!value)
        return std::nullopt;
    return TAGTypes::objectToString(value);
}

// A missing product list is valid and gives no items. A list or element of the wrong type throws,
// and sendTransaction() turns that into a logged error.
std::vector<ns::Dictionary> TAGUniversalAnalytics::transactionsItems() const
{
    std::vector<ns::Dictionary> items;
    auto products = m_dataLayer ? m_dataLayer->get("transactionProducts") : std::nullopt;
    if (!products)
        return items;
    if (!products->isArray())
        throw ns::Exception(TAGIllegalArgumentException, "transactionProducts should be of type NSArray");
    for (const auto& product : products->array()) {
        if (!product.isDictionary())
            throw ns::Exception(
                TAGIllegalArgumentException, "Each element of transactionProducts should be of type NSDictionary");
        items.push_back(product.dictionary());
    }
    return items;
}

// Maps data layer keys to hit fields. A map supplied by the tag replaces the defaults entirely
// instead of adding to them; the defaults are built on first need and kept.
std::map<std::string, std::string> TAGUniversalAnalytics::transactionFieldsForTag(const TAGParameters& parameters)
{
    if (auto map = parameters.get("transaction_datalayer_map"))
        return fieldMapOf(map);
    if (!m_defaultTransactionMap) {
        m_defaultTransactionMap = std::map<std::string, std::string> {
            { "transactionId", "&ti" },
            { "transactionAffiliation", "&ta" },
            { "transactionTax", "&tt" },
            { "transactionShipping", "&ts" },
            { "transactionTotal", "&tr" },
            { "transactionCurrency", "&cu" },
        };
    }
    return *m_defaultTransactionMap;
}

// Works like transactionFieldsForTag(), but the keys are looked up in each product dictionary, not
// in the data layer.
std::map<std::string, std::string> TAGUniversalAnalytics::transactionItemFieldsForTag(const TAGParameters& parameters)
{
    if (auto map = parameters.get("transaction_item_datalayer_map"))
        return fieldMapOf(map);
    if (!m_defaultItemMap) {
        m_defaultItemMap = std::map<std::string, std::string> {
            { "name", "&in" },
            { "sku", "&ic" },
            { "category", "&iv" },
            { "price", "&ip" },
            { "quantity", "&iq" },
            { "currency", "&cu" },
        };
    }
    return *m_defaultItemMap;
}

// Builds the transaction hit and one hit per product before sending any, so a bad product stops
// the whole transaction instead of leaving part of it sent.
void TAGUniversalAnalytics::sendTransaction(const TAGParameters& parameters, TAGAnalyticsTracker& tracker)
{
    auto accountValue = parameters.get("account");
    std::string account = accountValue ? TAGTypes::valueToString(accountValue) : std::string();
    // Read under this fixed key even when the tag supplies its own field map, because each item
    // hit needs the identifier to refer to its transaction.
    auto transactionId = dataLayerString("transactionId");
    if (!transactionId) {
        TAGLog::error("Cannot find transactionId in data layer.");
        return;
    }
    std::vector<ns::Dictionary> hits;
    try {
        ns::Dictionary transaction = gaFieldsWithAnalyticsFields(parameters.get("analytics_fields"));
        transaction.set("&tid", ns::Value(account));
        transaction.set("&t", ns::Value("transaction"));
        for (const auto& [key, field] : transactionFieldsForTag(parameters)) {
            // A data layer key with no value leaves its field out. With the default map, a
            // "transactionTotal" of "20" is sent as "&tr" with "20".
            if (auto text = dataLayerString(key))
                transaction.set(field, ns::Value(*text));
        }
        hits.push_back(std::move(transaction));
        auto itemFields = transactionItemFieldsForTag(parameters);
        for (const auto& item : transactionsItems()) {
            if (!item.contains("name")) {
                TAGLog::error("Unable to send transaction item hit due to missing 'name' field.");
                return;
            }
            // Each item starts from a new copy of the tag's fields; the type and transaction
            // identifier are set afterwards so that they take precedence over those.
            ns::Dictionary hit = gaFieldsWithAnalyticsFields(parameters.get("analytics_fields"));
            hit.set("&t", ns::Value("item"));
            hit.set("&ti", ns::Value(*transactionId));
            for (const auto& [key, field] : itemFields) {
                if (auto* value = item.find(key))
                    hit.set(field, *value);
            }
            hits.push_back(std::move(hit));
        }
    } catch (const ns::Exception& exception) {
        // Only the exception for malformed product data is absorbed here; others continue to the
        // caller.
        if (exception.name() != TAGIllegalArgumentException)
            throw;
        TAGLog::error("Unable to send transaction: " + exception.reason());
        return;
    }
    // The transaction goes out first, followed by its items in product order.
    for (const auto& hit : hits)
        tracker.send(hit);
}
