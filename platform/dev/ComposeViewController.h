#pragma once

#include "ns/Error.h"
#include "ui/ViewController.h"

#include <memory>
#include <string>
#include <vector>

namespace dev {

// What the person at a composer does with it.
enum class ComposeAction { Send, Save, Cancel, Fail };

// The device's own writing screens (mail and text messages), shown modally by the application.
// The person's answer comes from perform(): the runner and tests play the user. The composer
// dismisses nothing itself; its delegate hears the result and dismisses it, as on the platform.
class ComposeViewController : public ui::NavigationController {
public:
    // The composer the person sees: the last one presented that has not finished.
    static std::shared_ptr<ComposeViewController> visibleComposer();

    // Acts as the person would; an error when the action does not exist for this composer or it
    // has finished already.
    virtual ns::ErrorOr<void> perform(ComposeAction) = 0;
    // What the screen shows, a field a line, for the runner's printout.
    virtual std::string summary() const = 0;
    bool isFinished() const { return m_finished; }

    // The texts shown in the content rows (a label a row), laid out by the content screen.
    struct Row {
        std::string label;
        std::string text;
    };

protected:
    explicit ComposeViewController(std::shared_ptr<ui::ViewController> content);
    // Registers the composer and puts the Cancel and Send buttons on its screen.
    void setUpComposer(const std::string& title);
    virtual std::vector<Row> rows() const = 0;
    void markFinished() { m_finished = true; }
    ns::ErrorOr<void> checkOpen() const;
    // Refreshes the rows on screen after a change of a field.
    void contentChanged();

private:
    std::shared_ptr<ui::ViewController> m_content;
    bool m_finished { false };
};

// "Name <owner@device.invalid>" for the device, its name encoded when it is not plain.
std::string deviceSenderAddress();

} // namespace dev
