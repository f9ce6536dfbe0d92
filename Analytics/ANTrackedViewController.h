#pragma once

#include "ui/ViewController.h"

#include <memory>
#include <optional>
#include <string>

class ANTracker;

// A view controller that sends a screen hit, named by its screen name, each time its view appears:
// through its own tracker, or the service's default tracker when it has none.
class ANTrackedViewController : public ui::ViewController {
public:
    void viewDidAppear(bool animated) override;

    // Not kept alive by the controller.
    std::shared_ptr<ANTracker> tracker() const { return m_tracker.lock(); }
    void setTracker(const std::shared_ptr<ANTracker>& tracker) { m_tracker = tracker; }
    const std::optional<std::string>& screenName() const { return m_screenName; }
    void setScreenName(std::optional<std::string> name) { m_screenName = std::move(name); }

    std::string className() const override { return "ANTrackedViewController"; }

private:
    std::weak_ptr<ANTracker> m_tracker;
    std::optional<std::string> m_screenName;
};
