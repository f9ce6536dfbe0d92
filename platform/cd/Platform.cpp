#include "cd/SerialQueue.h"

#include "cd/Context.h"

#include <deque>
#include <mutex>

namespace cd::detail {

// FIXME: hand these to the run loop and the notification centre of the foundation layer.
namespace {
std::mutex s_mainLock;
std::deque<std::function<void()>> s_mainBlocks;
} // namespace

void performOnMainQueue(std::function<void()> block)
{
    std::lock_guard guard(s_mainLock);
    s_mainBlocks.push_back(std::move(block));
}

void performOnMainQueueAndWait(const std::function<void()>& block)
{
    block();
}

void postContextNotification(const char*, const std::shared_ptr<Context>&, ns::Dictionary)
{
}

} // namespace cd::detail
