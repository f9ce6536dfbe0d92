#pragma once

#include "ns/Value.h"

#include <functional>
#include <mutex>
#include <optional>

inline constexpr const char* QVFollowListDidRefreshNotification = "QVFollowListDidRefreshNotification";

// The follow-us list of the maker's CDN: the accounts a user may follow.
class QVFollowListProvider {
public:
    using Completion = std::function<void(const std::optional<ns::Array>&)>;

    static QVFollowListProvider& defaultProvider();

    void getFollowListWithCompletion(Completion);
    void getFollowListWithCachePolicy(unsigned cachePolicy, Completion);
    // Loads from the network and posts QVFollowListDidRefreshNotification with the list, or with no
    // object when the refresh failed (the earlier list is kept).
    void asyncRefreshFollowList();

    std::optional<ns::Array> followList() const;
    void setFollowList(std::optional<ns::Array>);

private:
    QVFollowListProvider() = default;

    mutable std::mutex m_lock;
    std::optional<ns::Array> m_followList; // Guarded by m_lock.
};
