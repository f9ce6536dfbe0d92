/*
 * Gives hits a random id when one of two ad classes is registered in the process, and offers that
 * id together with the tracker's visitor, visit and account ids. The generator stores each new id
 * in the shared ALAdNetInfo; joinId() and ALGlobalStore::parameters() read it back from there, so
 * both reflect the id generated or set last.
 */
#include "Analytics/ALAdHitIdGenerator.h"

#include "Analytics/ALTracker.h"
#include "Analytics/ALUtils.h"
#include "ns/Format.h"
#include "ns/Object.h"

ALAdHitIdGenerator::ALAdHitIdGenerator()
    : m_adSdkInstalled(ns::classFromString("GADRequest") || ns::classFromString("GADAdView"))
{
}

int ALAdHitIdGenerator::adHitId() const
{
    if (!m_adSdkInstalled)
        return 0;
    return ALAdNetInfo::sharedALAdNetInfo().generateHitId();
}

ALAdNetInfo& ALAdNetInfo::sharedALAdNetInfo()
{
    // Created on first use and never deleted, so it stays valid for code that still runs while
    // other statics are destroyed.
    static ALAdNetInfo* instance = new ALAdNetInfo;
    return *instance;
}

int ALAdNetInfo::generateHitId()
{
    int id = static_cast<int>(ALUtils::random32());
    m_adHitId.store(id);
    return id;
}

int ALAdNetInfo::adHitId() const { return m_adHitId.load(); }

void ALAdNetInfo::setAdHitId(int id) { m_adHitId.store(id); }

std::optional<std::string> ALAdNetInfo::joinId() const
{
    // Loaded once, so the zero test and the text below agree even if another thread stores a new
    // id in between.
    int id = adHitId();
    if (id == 0)
        return std::nullopt;
    auto& tracker = ALTracker::sharedTracker();
    auto visit = tracker.sessionIDForAds();
    auto visitor = tracker.visitorIDForAds();
    if (!visit || !visitor)
        return std::nullopt;
    return ns::format("A,%@,%@,%d", *visitor, *visit, id);
}

ALGlobalStore& ALGlobalStore::sharedGlobalStore()
{
    static ALGlobalStore* instance = new ALGlobalStore;
    return *instance;
}

ns::Dictionary ALGlobalStore::parameters() const
{
    auto& tracker = ALTracker::sharedTracker();
    auto account = tracker.accountIDForAfma();
    auto visit = tracker.sessionIDForAds();
    auto visitor = tracker.visitorIDForAds();
    if (!account || !visit || !visitor)
        return {};
    ns::Dictionary parameters;
    parameters.set("ga_hid", ns::format("%d", ALAdNetInfo::sharedALAdNetInfo().adHitId()));
    parameters.set("ga_sid", *visit);
    parameters.set("ga_vid", *visitor);
    parameters.set("ga_fc", 1);
    parameters.set("ga_wpids", *account);
    return parameters;
}
