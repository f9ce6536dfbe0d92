/*
 * Hands out a list of accounts, from memory when one is held and otherwise through
 * QVFollowListFeed. A load that answers replaces the held list before the caller's completion
 * runs. The lock covers only copying the list in and out, so completions run without it and may
 * call back in.
 */
#include "kit/QVFollowListProvider.h"

#include "kit/QVContentFeed.h"
#include "kit/QVFile.h"
#include "ns/NotificationCenter.h"

QVFollowListProvider& QVFollowListProvider::defaultProvider()
{
    // Never deleted, so the `this` captured by a pending load stays valid.
    static auto* provider = new QVFollowListProvider;
    return *provider;
}

std::optional<ns::Array> QVFollowListProvider::followList() const
{
    std::lock_guard lock(m_lock);
    return m_followList;
}

void QVFollowListProvider::setFollowList(std::optional<ns::Array> list)
{
    std::lock_guard lock(m_lock);
    m_followList = std::move(list);
}

void QVFollowListProvider::getFollowListWithCompletion(Completion completion)
{
    getFollowListWithCachePolicy(0, std::move(completion));
}

void QVFollowListProvider::getFollowListWithCachePolicy(unsigned cachePolicy, Completion completion)
{
    // The network-first bit passes over the held list, which stays in place until an answer
    // replaces it.
    if (!(cachePolicy & QVFileCachePolicyNetworkFirst)) {
        if (auto list = followList()) {
            if (completion)
                completion(list);
            return;
        }
    }
    QVFollowListFeed.load(cachePolicy, [this, completion](const std::optional<ns::Value>& answer) {
        std::optional<ns::Array> list;
        if (answer) {
            list = answer->array();
            setFollowList(list);
        }
        // A failed load keeps the held list; the caller hears of the failure.
        if (completion)
            completion(list);
    });
}

void QVFollowListProvider::asyncRefreshFollowList()
{
    getFollowListWithCachePolicy(QVFileCachePolicyNetworkFirst, [](const std::optional<ns::Array>& list) {
        ns::NotificationCenter::defaultCenter().post(
            QVFollowListDidRefreshNotification, list ? ns::Value(*list) : ns::Value());
    });
}
