/*
 * Sends usage data along three paths: a device report posted as a form, GETs to tracking URLs
 * found in stored section sets, and events passed to the registered analytics tracker that the
 * configuration selects. Reports and GETs are queued on m_trackerQueue, where each operation makes
 * one synchronous request and ignores its outcome. Tracking a page view also records its URL as an
 * analytics event. m_lock guards the instance's settings and s_registryLock the trackers shared by
 * the process. A generation's tracker has to be registered before buildAnalyticsTracker runs,
 * since that call starts only what it finds.
 */
#include "kit/QVTracker.h"

#include "http/HTFormDataRequest.h"
#include "http/HTRequest.h"
#include "http/Reachability.h"
#include "kit/NSData+QVKit.h"
#include "kit/QVConfig.h"
#include "kit/QVDeviceTraits.h"
#include "kit/QVLoadPolicy.h"
#include "kit/UIDevice+QVKit.h"
#include "ns/Bundle.h"
#include "ns/Clock.h"
#include "ns/Format.h"
#include "ns/Locale.h"
#include "ns/OperationQueue.h"
#include "ns/String.h"
#include "ns/UserDefaults.h"
#include "sec/Cipher.h"

#include <cmath>
#include <cstdlib>

namespace {

constexpr double kRequestTimeout = 10;
// Longest plain text accepted from decryptUseDES: 1024 bytes pass, 1025 are refused.
constexpr size_t kMaxDecryptedLength = 1024;
// Added to the clock's reading to get UNIX time: 11323 days of 86400 seconds lie between the
// starts of 1970 and 2001.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

std::mutex s_registryLock;
std::shared_ptr<QVAnalyticsTracker> s_legacyTracker; // Guarded by s_registryLock.
std::shared_ptr<QVAnalyticsTracker> s_version3Tracker; // Guarded by s_registryLock.

// Only version 0 selects Legacy; any other number, 1 or 7 alike, selects Version3.
QVAnalyticsGeneration selectedGeneration()
{
    return QVTracker::currentAnalyticsVersion() == 0 ? QVAnalyticsGeneration::Legacy : QVAnalyticsGeneration::Version3;
}

ns::Error notAvailable()
{
    return ns::Error::withDescription(QVTrackerErrorDomain, QVTrackerErrorNotAvailable,
        ns::format("No analytics tracker of generation %u is available", QVTracker::currentAnalyticsVersion()));
}

} // namespace

int QVTracker::sendingQueueWidth() { return sendingQueueWidthFor(*Reachability::reachabilityForLocalWiFi()); }

int QVTracker::sendingQueueWidthFor(const Reachability& localWiFi) { return localWiFi.isReachable() ? 10 : 2; }

QVTracker& QVTracker::sharedTracker()
{
    // Never deleted, so the raw `this` captured by queued operations stays valid until the process
    // ends.
    static QVTracker* instance = new QVTracker;
    return *instance;
}

QVTracker::QVTracker()
    : m_trackerQueue(ns::OperationQueue::create("QVTracker"))
{
    m_trackerQueue->setMaxConcurrentOperationCount(sendingQueueWidth());
}

void QVTracker::registerAnalyticsTracker(QVAnalyticsGeneration generation, std::shared_ptr<QVAnalyticsTracker> tracker)
{
    // The conditional picks the slot itself, so registering a generation again replaces its
    // tracker and a null pointer empties the slot.
    std::lock_guard guard(s_registryLock);
    (generation == QVAnalyticsGeneration::Legacy ? s_legacyTracker : s_version3Tracker) = std::move(tracker);
}

std::shared_ptr<QVAnalyticsTracker> QVTracker::analyticsTracker(QVAnalyticsGeneration generation)
{
    std::lock_guard guard(s_registryLock);
    // Returns a shared copy: the caller uses the tracker after the lock is released, and it stays
    // alive even if another is registered meanwhile.
    return generation == QVAnalyticsGeneration::Legacy ? s_legacyTracker : s_version3Tracker;
}

// MARK: Device report

void QVTracker::startStatsWithURL(const std::string& url)
{
    // Stored before the report is queued, because the operation reads the URL only when it runs.
    setStatsURL(url);
    updateStatsForceUpdate(true);
}

void QVTracker::updateStatsForceUpdate(bool force)
{
    {
        // Test and set happen under one lock, so two unforced calls at the same time queue a
        // single report. The flag says that a report was queued, not that it arrived: after a
        // failed one, a further unforced call still returns early.
        std::lock_guard guard(m_lock);
        if (force)
            m_isStatsUpdated = false;
        if (m_isStatsUpdated)
            return;
        m_isStatsUpdated = true;
    }
    // Read now and captured by value: the queued report carries this token even if another is
    // stored before it runs.
    auto token = ns::UserDefaults::standardUserDefaults().dataForKey(QVUserDeviceTokenKey);
    m_trackerQueue->addOperation([this, token] { updateStatsWithDeviceToken(token); });
}

void QVTracker::updateDeviveToken(const ns::Data& token)
{
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    auto stored = defaults.dataForKey(QVUserDeviceTokenKey);
    // A token the platform hands out anew (after a restore, say) replaces the stored one; the same
    // token again sends nothing.
    if (stored && stored->vector() == token.vector())
        return;
    // The operation gets the token directly, so it does not depend on the store below having
    // happened. This path neither reads nor sets m_isStatsUpdated.
    m_trackerQueue->addOperation([this, token] { updateStatsWithDeviceToken(token); });
    defaults.setObject(token, QVUserDeviceTokenKey);
    defaults.synchronize();
}

ns::Dictionary QVTracker::deviceReportFields(const std::optional<ns::Data>& token) const
{
    auto traits = QVDeviceTraits::current();
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    ns::Dictionary fields;
    fields.set("vendor", traits.vendorIdentifier ? "1" : "0");
    // Stays empty when neither identifier exists. The "vendor" field tells the receiver whether
    // the value is the vendor identifier.
    std::string uuid;
    if (traits.vendorIdentifier)
        uuid = *traits.vendorIdentifier;
    else if (auto global = qv_uniqueGlobalDeviceIdentifier())
        uuid = *global;
    fields.set("uuid", uuid);
    // A missing token and an empty one are reported alike, as an empty field.
    fields.set("token", token && !token->isEmpty() ? token->description() : std::string());
    fields.set("version",
        ns::format("%lld", static_cast<long long>(QVConfig::defaultConfig().integerForKey(QVAppIntVersion))));
    // The notification types the user allows, as the platform reports them; the stored switches
    // only stand in before the platform was asked.
    bool message = traits.alertNotificationsEnabled.value_or(defaults.boolForKey(QVNotifyMessageKey));
    bool badge = traits.badgeNotificationsEnabled.value_or(defaults.boolForKey(QVNotifyBadgeKey));
    fields.set("message", message ? "1" : "0");
    fields.set("badge", badge ? "1" : "0");
    fields.set("ver", traits.idiom == QVDeviceTraits::Idiom::Pad ? "hd" : "iphone");
    return fields;
}

void QVTracker::updateStatsWithDeviceToken(const std::optional<ns::Data>& token)
{
    auto fields = deviceReportFields(token);
    // Copied out under the lock when the report runs, so a URL set after queueing is the one used.
    auto url = statsURL();
    auto request = QVLoadPolicy::formRequest(
        url ? ns::URL::URLWithString(*url) : std::nullopt, QVLoadPolicy::kMaxDiscardedAnswerLength);
    for (auto& [key, value] : fields)
        request->setPostValue(value, key);
    request->setTimeOutSeconds(kRequestTimeout);
    // Fire and forget: the answer and any failure are of no use to anyone.
    request->startSynchronous();
}

// MARK: Section tracking

void QVTracker::startTrackerWithSectionSet(const ns::Value& set)
{
    // Anything but a dictionary is ignored, and the sets stored earlier stay in force.
    if (!set.isDictionary())
        return;
    setSectionSets(set.dictionary());
    trackWithSection("init");
}

void QVTracker::trackWithSection(const std::string& name)
{
    // Works on a copy, so m_lock is not held while URLs are queued. An unknown section, or an
    // entry that is no array, tracks nothing.
    auto sets = sectionSets();
    if (!sets)
        return;
    auto* entry = sets->find(name);
    if (!entry || !entry->isArray())
        return;
    trackPageViewWithURLs(entry->array(), false);
}

void QVTracker::trackPageViewWithURLs(const ns::Array& urls, bool encrypted)
{
    for (auto& element : urls) {
        // Elements are judged one by one: a bad one is skipped and the rest are still tracked.
        if (!element.isString() || element.string().empty())
            continue;
        std::string url = element.string();
        if (encrypted) {
            // Without a string key in the configuration, no element of an encrypted list is
            // fetched or recorded.
            auto key = QVConfig::defaultConfig().objectForKey(QVTrackerKey);
            auto decrypted = key.isString() ? decryptUseDES(url, key.string()) : std::nullopt;
            if (!decrypted)
                continue; // nothing to fetch
            url = *decrypted;
        }
        // The URL is captured by value because it dies with this loop pass. The event below
        // carries it decrypted, with "{timestamp}" still in place.
        m_trackerQueue->addOperation([this, url] { performGetRequestWithURL(url); });
        (void)trackEvent("App", "Track", url, -1);
    }
}

void QVTracker::performGetRequestWithURL(const std::string& url)
{
    if (url.empty())
        return;
    // Taken when the request runs, not when it was queued. A clock reading of 0.9 gives 978307200,
    // so "t={timestamp}" becomes "t=978307200".
    auto seconds = static_cast<unsigned long>(std::floor(ns::Clock::current().now() + kSecondsFrom1970To2001));
    auto resolved = ns::stringByReplacingOccurrencesOfString(url, "{timestamp}", ns::format("%lu", seconds));
    // Tracking URLs come from a feed; whatever answers them is read by no one.
    auto request = QVLoadPolicy::request(ns::URL::URLWithString(resolved), QVLoadPolicy::kMaxDiscardedAnswerLength);
    request->setTimeOutSeconds(kRequestTimeout);
    request->startSynchronous();
}

std::optional<std::string> QVTracker::decryptUseDES(std::string_view base64, std::string_view key)
{
    // The span below reads kDESKeySize bytes, so a shorter key must be refused first. Of a longer
    // key only the leading bytes count: "12345678" and "12345678abcd" decrypt alike.
    if (key.size() < sec::Cipher::kDESKeySize)
        return std::nullopt;
    auto data = qv_dataFromBase64String(base64);
    auto keyBytes = std::span(reinterpret_cast<const uint8_t*>(key.data()), sec::Cipher::kDESKeySize);
    auto plain = sec::Cipher::desDecrypt(data.span(), keyBytes, sec::CipherMode::ECB);
    // The error is tested first, since there is no plain text to measure after a failed
    // decryption.
    if (plain.isError() || plain->length() > kMaxDecryptedLength)
        return std::nullopt;
    auto text = plain->toString();
    // Decrypting with a wrong key can still yield bytes; those that are not UTF-8 are dropped here
    // instead of being used as a URL.
    if (!ns::isValidUtf8(text))
        return std::nullopt;
    return text;
}

// MARK: Analytics

unsigned QVTracker::currentAnalyticsVersion()
{
    // Worked out once, on the first call: a later configuration change does not switch generation
    // in a running process. The null test tells a missing setting, which means 1, from a stored 0,
    // which selects Legacy.
    static const unsigned version = [] {
        auto& config = QVConfig::defaultConfig();
        if (config.objectForKey(QVAnalyticsUsingVersion).isNull())
            return 1u;
        return static_cast<unsigned>(config.integerForKey(QVAnalyticsUsingVersion));
    }();
    return version;
}

void QVTracker::buildAnalyticsTracker()
{
    auto& config = QVConfig::defaultConfig();
    auto trackingID = config.objectForKey(QVAnalyticsTrackingID);
    // Started before the version event below, so that the event reaches a started tracker. A
    // tracking ID that is no string is passed as an empty one.
    if (auto tracker = analyticsTracker(selectedGeneration()))
        tracker->start(trackingID.isString() ? trackingID.string() : std::string(),
            config.doubleForKey(QVAnalyticsDispatchInterval));
    auto version = ns::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleVersion");
    (void)sharedTracker().trackEvent(
        "App", "version", version.isNull() ? std::nullopt : std::optional(version.stringValue()), -1);
}

void QVTracker::stopAnalyticsTracker()
{
    if (selectedGeneration() != QVAnalyticsGeneration::Legacy)
        return; // the version-3 tracker runs for the whole process
    if (auto tracker = analyticsTracker(QVAnalyticsGeneration::Legacy))
        tracker->stop();
}

ns::ErrorOr<void> QVTracker::trackEvent(const std::optional<std::string>& category,
    const std::optional<std::string>& action, const std::optional<std::string>& label, int64_t value)
{
    // With no tracker registered the caller gets an error. The callers in this class discard it,
    // so a missing tracker does not hold back the tracking GETs.
    auto tracker = analyticsTracker(selectedGeneration());
    if (!tracker)
        return notAvailable();
    return tracker->trackEvent(category, action, label, value);
}

std::string QVTracker::trackerUA()
{
    return ns::format(
        "Quorv 1.0 (iOS %@; %@)", QVDeviceTraits::current().systemVersion, ns::Locale::current().identifier());
}

// MARK: Accessors

std::optional<ns::Dictionary> QVTracker::sectionSets() const
{
    // Hands out a copy, so the caller can walk the sets while another thread replaces them.
    std::lock_guard guard(m_lock);
    return m_sectionSets;
}

void QVTracker::setSectionSets(std::optional<ns::Dictionary> sets)
{
    std::lock_guard guard(m_lock);
    m_sectionSets = std::move(sets);
}

std::optional<std::string> QVTracker::statsURL() const
{
    std::lock_guard guard(m_lock);
    return m_statsURL;
}

void QVTracker::setStatsURL(std::optional<std::string> url)
{
    std::lock_guard guard(m_lock);
    m_statsURL = std::move(url);
}

bool QVTracker::isStatsUpdated() const
{
    std::lock_guard guard(m_lock);
    return m_isStatsUpdated;
}

void QVTracker::waitUntilAllOperationsAreFinishedForTesting() { m_trackerQueue->waitUntilAllOperationsAreFinished(); }
