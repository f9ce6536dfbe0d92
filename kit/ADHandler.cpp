#include "kit/ADHandler.h"

#include "kit/CacheManager.h"
#include "kit/PMURLConnection.h"
#include "kit/QVCachedFeed.h"
#include "kit/QVFile.h"
#include "kit/QVLoadPolicy.h"
#include "kit/QVURLBuilder.h"
#include "kit/TestListEntry.h"
#include "kit/json/JSONDecoder.h"
#include "net/NetworkActivity.h"
#include "ns/Calendar.h"
#include "ns/Date.h"
#include "ns/FileManager.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/PropertyListFiles.h"
#include "ns/PropertyListSerialization.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "ns/UserDefaults.h"

namespace {

// Main-thread state.
bool s_todayInFlight = false;
bool s_testListInFlight = false;
float s_offsetOfAd = 0;
std::string s_todayHost = "history.quorvel.com";

std::string cachesPath() { return QVFile::pathForPosition(QVFileCachePositionCaches); }

std::optional<ns::Value> decode(const ns::Data& data) { return CacheManager::decodeFeed(data); }

bool succeeded(const std::optional<net::HTTPURLResponse>& response, const std::optional<ns::Error>& error)
{
    return !error && response && response->statusCode() == 200;
}

void startDownload(const std::string& url, uint64_t maximumLength, PMURLConnection::CompletionHandler completion)
{
    auto connection = PMURLConnection::create(net::URLRequest::requestWithURL(url), std::move(completion));
    connection->setMaximumBodyLength(maximumLength);
    CacheManager::sharedCacheManager()->asyncOperationsQueue()->addOperation(connection);
}

// The feed as a property list holds it: a null is nothing where it stands (an element left out, a
// key absent), so one null never costs the feed's other entries.
ns::Value withoutNulls(const ns::Value& value)
{
    if (value.isArray()) {
        ns::Array kept;
        for (auto& element : value.array()) {
            if (!element.isNull())
                kept.push_back(withoutNulls(element));
        }
        return ns::Value(std::move(kept));
    }
    if (value.isDictionary()) {
        ns::Dictionary kept;
        for (auto& [key, element] : value.dictionary()) {
            if (!element.isNull())
                kept.set(key, withoutNulls(element));
        }
        return ns::Value(std::move(kept));
    }
    return value;
}

// A download may bring a feed's whole bound of entries: it is decoded and written on a background
// queue, where it holds no finger, and `kept` gets the outcome on the main thread. The load counts
// as under way until then.
template <typename Result>
void keepInBackground(
    const ns::Data& body, std::function<Result(const ns::Data&)> keep, std::function<void(Result)> kept)
{
    auto load = std::make_shared<net::NetworkActivity::Token>(net::NetworkActivity::beginLoad());
    CacheManager::sharedCacheManager()->asyncOperationsQueue()->addOperation([body, keep, kept, load] {
        auto result = std::make_shared<Result>(keep(body));
        ns::OperationQueue::main()->addOperation([result, kept, load] {
            kept(std::move(*result));
            load->reset();
        });
    });
}

std::optional<ns::Dictionary> keepTodayInHistory(const ns::Data& body)
{
    auto value = decode(body);
    if (!value || !value->isDictionary())
        return std::nullopt;
    auto kept = withoutNulls(*value);
    if (ns::writePropertyListFile(ADHandler::todayInHistoryPath(), kept).hasValue())
        QVCachedFeed::remember(ADHandler::todayInHistoryPath(), kept);
    return kept.dictionary();
}

void todayInHistoryKept(const std::optional<ns::Dictionary>& result)
{
    ns::NotificationCenter::defaultCenter().post(
        ADHandlerTodayInHistoryDidUpdateNotification, {}, result ? *result : ns::Dictionary());
    // The daily Today badge stands for new content: only a download that brought some raises it.
    if (result) {
        auto& defaults = ns::UserDefaults::standardUserDefaults();
        auto last = defaults.objectForKey(ADHandlerTodayInHistoryLastUpdatedKey);
        if (!last.isDate() || !ns::Calendar::current().isDateInToday(last.date())) {
            defaults.setObject(ns::Date::now(), ADHandlerTodayInHistoryLastUpdatedKey);
            ns::NotificationCenter::defaultCenter().post(CacheManagerUpdateTabBadgeNotification,
                ns::Value::dictionary({ { "category", "today" }, { "badgeNum", 1 } }));
        }
    }
    s_todayInFlight = false;
}

void todayInHistoryCompleted(const std::optional<ns::Data>& body, const std::optional<net::HTTPURLResponse>& response,
    const std::optional<ns::Error>& error)
{
    if (!succeeded(response, error) || !body) {
        todayInHistoryKept(std::nullopt);
        return;
    }
    keepInBackground<std::optional<ns::Dictionary>>(*body, keepTodayInHistory, todayInHistoryKept);
}

// Only a list the screens can show replaces the one kept: anything else leaves the file and its
// date as they were.
std::optional<ns::Value> keepTestList(const ns::Data& body)
{
    auto value = decode(body);
    if (!value || !TestListEntry::entriesFromValue(*value))
        return std::nullopt;
    auto written
        = ns::FileManager::defaultManager().writeToFile(ADHandler::testListPath(), body, ns::WriteOptions::Atomic);
    if (written.hasValue())
        QVCachedFeed::remember(ADHandler::testListPath(), *value);
    return value;
}

void testListKept(const std::optional<ns::Value>& result)
{
    if (result)
        ns::UserDefaults::standardUserDefaults().setObject(ns::Date::now(), ADHandlerTestListLastUpdatedKey);
    ns::NotificationCenter::defaultCenter().post(ADHandlerTestListDidUpdateNotification, result.value_or(ns::Value()));
    s_testListInFlight = false;
}

void testListCompleted(const std::optional<ns::Data>& body, const std::optional<net::HTTPURLResponse>& response,
    const std::optional<ns::Error>& error)
{
    if (!succeeded(response, error) || !body || body->length() > TestListEntry::kMaxListSize) {
        testListKept(std::nullopt);
        return;
    }
    keepInBackground<std::optional<ns::Value>>(*body, keepTestList, testListKept);
}

} // namespace

std::string ADHandler::todayInHistoryPath() { return ns::stringByAppendingPathComponent(cachesPath(), "today.plist"); }

std::string ADHandler::testListPath() { return ns::stringByAppendingPathComponent(cachesPath(), "testlist"); }

std::string ADHandler::todayInHistoryURL() { return "http://" + s_todayHost + "/app/ikaro/on_this_day"; }

std::string ADHandler::testListURL()
{
    return "http://" + QVURLBuilder::defaultBuilder().dataServer() + "/api/list/testlist";
}

std::optional<ns::Dictionary> ADHandler::loadTodayInHistory()
{
    std::optional<ns::Dictionary> result;
    // The binary property list of a feed that was at most a feed's length as JSON. One that is not
    // such a list is nothing, and stays until the next download replaces it.
    if (ns::FileManager::defaultManager().fileExistsAtPath(todayInHistoryPath())) {
        auto cached = QVCachedFeed::readWithoutBlocking(
            todayInHistoryPath(), 4 * QVLoadPolicy::kMaxFeedLength,
            [](const ns::Data& data) {
                auto value = ns::PropertyListSerialization::propertyListWithData(data);
                if (value.isError() || !value.value().isDictionary())
                    return std::optional<ns::Value>();
                return std::optional<ns::Value>(std::move(value).value());
            },
            [](const ns::Value& feed) {
                ns::NotificationCenter::defaultCenter().post(
                    ADHandlerKeptTodayInHistoryReadNotification, {}, feed.dictionary());
            },
            ns::UnreadableItem::Keep);
        if (cached)
            result = cached->dictionary();
    }
    if (!s_todayInFlight) {
        s_todayInFlight = true;
        startDownload(todayInHistoryURL(), QVLoadPolicy::kMaxFeedLength, todayInHistoryCompleted);
    }
    return result;
}

std::optional<ns::Value> ADHandler::loadTestList()
{
    // Within the download's own bound; a longer file, or one the screens could not show, was not
    // written by a download and goes unread.
    std::optional<ns::Value> result;
    if (ns::FileManager::defaultManager().fileExistsAtPath(testListPath())) {
        result = QVCachedFeed::readWithoutBlocking(
            testListPath(), TestListEntry::kMaxListSize,
            [](const ns::Data& data) {
                auto value = decode(data);
                if (!value || !TestListEntry::entriesFromValue(*value))
                    return std::optional<ns::Value>();
                return value;
            },
            [](const ns::Value& list) {
                ns::NotificationCenter::defaultCenter().post(ADHandlerKeptTestListReadNotification, list);
            });
    }
    if (!s_testListInFlight) {
        s_testListInFlight = true;
        startDownload(testListURL(), TestListEntry::kMaxListSize, testListCompleted);
    }
    return result;
}

void ADHandler::setOffsetOfAd(float offset) { s_offsetOfAd = offset; }

float ADHandler::offsetOfAd() { return s_offsetOfAd; }

void ADHandler::setTodayInHistoryHostForTesting(std::string host) { s_todayHost = std::move(host); }

bool ADHandler::isTodayInHistoryInFlightForTesting() { return s_todayInFlight; }

bool ADHandler::isTestListInFlightForTesting() { return s_testListInFlight; }
