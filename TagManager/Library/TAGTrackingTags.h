#pragma once

#include "TagManager/Library/TAGFunctionCallImplementation.h"
#include "TagManager/Library/Util/TAGLog.h"

#include <map>
#include <mutex>
#include <set>

class TAGDataLayer;

// Where the pixel tag's URLs go: the tag manager's persistent, rate-limited hit dispatcher.
class TAGHitSender {
public:
    virtual ~TAGHitSender() = default;
    virtual void sendHitToUrl(const std::string& url) = 0;

    // The process-wide sender; none until the dispatcher installs itself.
    static std::shared_ptr<TAGHitSender> shared();
    static void setShared(std::shared_ptr<TAGHitSender>);
};

// What the analytics tag needs of the version-3 analytics code: named trackers that send hits
// (maps of field names such as "&t" to values), and a logger slot.
class TAGAnalyticsLogger {
public:
    virtual ~TAGAnalyticsLogger() = default;
    virtual void verbose(const std::string&) = 0;
    virtual void info(const std::string&) = 0;
    virtual void warning(const std::string&) = 0;
    virtual void error(const std::string&) = 0;
    // The analytics scale: 0 none, 1 error, 2 warning, 3 info, 4 verbose.
    virtual int32_t logLevel() const = 0;
    virtual void setLogLevel(int32_t) = 0;
};

class TAGAnalyticsTracker {
public:
    virtual ~TAGAnalyticsTracker() = default;
    virtual std::string name() const = 0;
    virtual void send(const ns::Dictionary& hit) = 0;
};

class TAGAnalyticsService {
public:
    virtual ~TAGAnalyticsService() = default;
    // The tracker of that name, made on first use with that tracking id.
    virtual std::shared_ptr<TAGAnalyticsTracker> trackerWithTrackingId(const std::string&) = 0;
    virtual void removeTrackerByName(const std::string&) = 0;
    virtual void setLogger(std::shared_ptr<TAGAnalyticsLogger>) = 0;

    // The process-wide analytics service; none until the analytics code installs itself.
    static std::shared_ptr<TAGAnalyticsService> shared();
    static void setShared(std::shared_ptr<TAGAnalyticsService>);
};

// Makes the analytics code log through the tag manager's logger.
class ANLoggerImpl final : public TAGAnalyticsLogger {
public:
    void verbose(const std::string& message) override { TAGLog::verbose(message); }
    void info(const std::string& message) override { TAGLog::info(message); }
    void warning(const std::string& message) override { TAGLog::warning(message); }
    void error(const std::string& message) override { TAGLog::error(message); }
    int32_t logLevel() const override { return anLogLevelFromTmLogLevel(TAGLog::logLevel()); }
    void setLogLevel(int32_t) override;
    static int32_t anLogLevelFromTmLogLevel(int32_t);
};

// A tag does its work in evaluate() and answers the default value; it is never cached.
class TAGTrackingTag : public TAGFunctionCallImplementation {
public:
    using TAGFunctionCallImplementation::TAGFunctionCallImplementation;
    bool isCacheable() const final { return false; }
    TAGValuePtr evaluate(const TAGParameters&) final;

protected:
    virtual void evaluateTrackingTag(const TAGParameters&) = 0;
};

// "_img": requests a URL built from "url" and "additional_params" through the hit sender, at
// most once per "unrepeatable" identifier across launches.
class TAGArbitraryPixel final : public TAGTrackingTag {
public:
    static constexpr const char* functionId = "_img";
    static constexpr const char* urlKey = "url";
    TAGArbitraryPixel()
        : TAGTrackingTag(functionId, { urlKey })
    {
    }
    // Empties the in-memory identifiers (the file keeps them).
    static void clearCache();

protected:
    void evaluateTrackingTag(const TAGParameters&) override;
};

// "_ua": sends an analytics hit, or an e-commerce transaction and its items, through the
// version-3 tracker "__TM_DEFAULT_TRACKER__".
class TAGUniversalAnalytics final : public TAGTrackingTag {
public:
    static constexpr const char* functionId = "_ua";
    static constexpr const char* trackerName = "__TM_DEFAULT_TRACKER__";
    explicit TAGUniversalAnalytics(std::shared_ptr<TAGDataLayer>);

protected:
    void evaluateTrackingTag(const TAGParameters&) override;

private:
    ns::Dictionary gaFieldsWithAnalyticsFields(const TAGValuePtr&) const;
    void sendTransaction(const TAGParameters&, TAGAnalyticsTracker&);
    std::optional<std::string> dataLayerString(const std::string& key) const;
    std::vector<ns::Dictionary> transactionsItems() const;
    std::map<std::string, std::string> transactionFieldsForTag(const TAGParameters&);
    std::map<std::string, std::string> transactionItemFieldsForTag(const TAGParameters&);

    std::shared_ptr<ANLoggerImpl> m_logger;
    const std::shared_ptr<TAGDataLayer> m_dataLayer;
    const std::set<std::string> m_turnOffAnonymizeIpValues { "", "0", "false" };
    std::optional<std::map<std::string, std::string>> m_defaultTransactionMap;
    std::optional<std::map<std::string, std::string>> m_defaultItemMap;
};
