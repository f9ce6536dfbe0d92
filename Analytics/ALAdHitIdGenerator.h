#pragma once

#include "ns/Value.h"

#include <atomic>

#include <optional>
#include <string>

// Links analytics hits with an ad library living in the same process: each event gets a random ad
// hit id when such a library's classes are registered.
class ALAdHitIdGenerator {
public:
    // Looks for the ad library's classes ("GADRequest", "GADAdView") by name.
    ALAdHitIdGenerator();
    explicit ALAdHitIdGenerator(bool adSdkInstalled)
        : m_adSdkInstalled(adSdkInstalled)
    {
    }
    bool adSdkInstalled() const { return m_adSdkInstalled; }
    // 0 without an ad library, else a fresh id (also kept by ALAdNetInfo).
    int adHitId() const;

private:
    bool m_adSdkInstalled { false };
};

// The process's latest ad hit id.
class ALAdNetInfo {
public:
    static ALAdNetInfo& sharedALAdNetInfo();
    int generateHitId();
    int adHitId() const;
    void setAdHitId(int);
    // "A,<visitor id>,<visit id>,<ad hit id>" while there is an id and the tracker has a visit.
    std::optional<std::string> joinId() const;

private:
    ALAdNetInfo() = default;
    std::atomic<int> m_adHitId { 0 };
};

// What the ad library reads of the tracker.
class ALGlobalStore {
public:
    static ALGlobalStore& sharedGlobalStore();
    // "ga_hid", "ga_sid", "ga_vid", "ga_fc", "ga_wpids"; empty until the tracker has started a visit.
    ns::Dictionary parameters() const;

private:
    ALGlobalStore() = default;
};
