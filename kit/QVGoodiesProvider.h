#pragma once

#include "ns/Value.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QVGoody;

// The promotion entries ("goodies") of the maker's CDN.
class QVGoodiesProvider {
public:
    using Completion = std::function<void(const std::shared_ptr<QVGoody>&)>;

    static QVGoodiesProvider& defaultProvider();

    // A goody picked at random from the list (loaded first when not held), or nothing for an empty
    // or missing list.
    void randomGoodyWithCompletion(Completion);

    std::optional<ns::Array> ADList() const;
    void setADList(std::optional<ns::Array>);

private:
    QVGoodiesProvider() = default;
    std::shared_ptr<QVGoody> pick() const;

    mutable std::mutex m_lock;
    std::optional<ns::Array> m_ADList; // Guarded by m_lock.
};
