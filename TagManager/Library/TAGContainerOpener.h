#pragma once

#include "TagManager/Library/TAGContainer.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class TAGManager;
namespace ns {
class RunLoop;
}

// Hears once which container an open handed over (nothing when the tag manager refused the open).
class TAGContainerOpenerNotifier {
public:
    virtual ~TAGContainerOpenerNotifier() = default;
    virtual void containerAvailable(const std::shared_ptr<TAGContainer>&) = 0;
};

class TAGContainerFuture {
public:
    virtual ~TAGContainerFuture() = default;
    // Waits until the open has handed over; nothing when the tag manager refused the open.
    virtual std::shared_ptr<TAGContainer> get() = 0;
    virtual bool isDone() const = 0;
};

class TAGContainerFutureImpl final : public TAGContainerFuture {
public:
    // Runs the calling thread's run loop in slices of 0.1 s of real time until the hand-over, which
    // queues work on that run loop so that the slice under way ends at once.
    std::shared_ptr<TAGContainer> get() override;
    bool isDone() const override;
    void setContainer(std::shared_ptr<TAGContainer>);

private:
    mutable std::mutex m_lock;
    // Guards (m_lock): m_container, m_done, m_waitingRunLoops.
    std::shared_ptr<TAGContainer> m_container;
    bool m_done { false };
    std::vector<std::weak_ptr<ns::RunLoop>> m_waitingRunLoops;
};

class TAGFutureNotifier final : public TAGContainerOpenerNotifier {
public:
    explicit TAGFutureNotifier(std::shared_ptr<TAGContainerFutureImpl> future)
        : m_future(std::move(future))
    {
    }
    void containerAvailable(const std::shared_ptr<TAGContainer>& container) override
    {
        m_future->setContainer(container);
    }

private:
    const std::shared_ptr<TAGContainerFutureImpl> m_future;
};

enum TAGOpenType : int32_t {
    // Waits for any version other than the bundle's default.
    TAGOpenTypePreferNonDefault = 0,
    // Waits for a version refreshed within the last 12 hours.
    TAGOpenTypePreferFresh = 1,
};

// Opens a container and hands it over once, when a version that suits the open type is in or the
// timeout (seconds; 2 by default) has passed. Openers of an id that is being opened join the first
// one and are handed the container with it.
class TAGContainerOpener : public std::enable_shared_from_this<TAGContainerOpener> {
public:
    static constexpr double defaultTimeout = 2.0;

    // Nothing (with an error line) without an id or a manager.
    static std::shared_ptr<TAGContainerFuture> openContainerWithId(const std::optional<std::string>& containerId,
        std::shared_ptr<TAGManager>, int32_t openType, const std::optional<double>& timeout);
    static void openContainerWithId(const std::optional<std::string>& containerId, std::shared_ptr<TAGManager>,
        int32_t openType, const std::optional<double>& timeout, std::shared_ptr<TAGContainerOpenerNotifier>);

    static std::shared_ptr<TAGContainerOpener> create(std::string containerId, std::shared_ptr<TAGManager>,
        const std::optional<double>& timeout, std::shared_ptr<TAGContainerOpenerNotifier>);
    void openWithRefreshType(int32_t refreshType);
    void callNotifiers(const std::shared_ptr<TAGContainer>&);

    double timeout() const { return m_timeout; }
    std::shared_ptr<TAGContainer> container() const;
    bool haveNotified() const;

private:
    TAGContainerOpener(std::string containerId, std::shared_ptr<TAGManager>, const std::optional<double>& timeout,
        std::shared_ptr<TAGContainerOpenerNotifier>);

    const std::string m_containerId;
    const std::shared_ptr<TAGManager> m_tagManager;
    double m_timeout { defaultTimeout };
    mutable std::mutex m_lock;
    // Guards (m_lock): everything below.
    std::shared_ptr<TAGContainerOpenerNotifier> m_notifier;
    std::shared_ptr<TAGContainer> m_container;
    bool m_haveNotified { false };
};

// The two waiting strategies, told of the container's loads.
class TAGWaitForNonDefaultRefresh final : public TAGContainerCallback {
public:
    explicit TAGWaitForNonDefaultRefresh(std::shared_ptr<TAGContainerOpener> opener)
        : m_containerOpener(std::move(opener))
    {
    }
    void containerRefreshBegin(const std::shared_ptr<TAGContainer>&, int32_t) override { }
    void containerRefreshSuccess(const std::shared_ptr<TAGContainer>&, int32_t refreshType) override;
    void containerRefreshFailure(const std::shared_ptr<TAGContainer>&, int32_t failure, int32_t refreshType) override;

private:
    const std::shared_ptr<TAGContainerOpener> m_containerOpener;
};

class TAGWaitForFresh final : public TAGContainerCallback {
public:
    TAGWaitForFresh(std::shared_ptr<TAGContainerOpener> opener, double oldestTimeToBeFresh)
        : m_containerOpener(std::move(opener))
        , m_oldestTimeToBeFresh(oldestTimeToBeFresh)
    {
    }
    bool isFresh(const TAGContainer&) const;
    void containerRefreshBegin(const std::shared_ptr<TAGContainer>&, int32_t) override { }
    void containerRefreshSuccess(const std::shared_ptr<TAGContainer>&, int32_t refreshType) override;
    void containerRefreshFailure(const std::shared_ptr<TAGContainer>&, int32_t failure, int32_t refreshType) override;

private:
    const std::shared_ptr<TAGContainerOpener> m_containerOpener;
    const double m_oldestTimeToBeFresh;
};
