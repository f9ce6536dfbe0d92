// A motion of the device (a shake) reaches the first responder and goes up its chain from there.
#include "support/ScreenTaps.h"
#include "support/TestEnvironment.h"
#include "ui/Application.h"
#include "ui/TextField.h"
#include "ui/Touch.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

namespace {

// A view that notes the motions that end in it.
class MotionRecorder : public ui::View {
public:
    // The list is kept by reference and not copied, so it has to outlive the view.
    static std::shared_ptr<MotionRecorder> create(
        const cg::Rect& frame, std::vector<std::string>& heard, std::string name)
    {
        return make<MotionRecorder>(frame, heard, std::move(name));
    }
    // Notes its name first and then calls the base class, which passes the motion to the next
    // responder. Without that call, nothing above this view would hear it.
    void motionEnded(ui::EventSubtype motion, ui::Event& event) override
    {
        // Both the subtype and the event's type must fit, so a shake carried by an event of
        // another type leaves no entry.
        if (motion == ui::EventSubtype::MotionShake && event.type() == ui::EventType::Motion)
            m_heard.push_back(m_name);
        ui::View::motionEnded(motion, event);
    }

protected:
    friend class ui::View;
    MotionRecorder(const cg::Rect& frame, std::vector<std::string>& heard, std::string name)
        : ui::View(frame)
        , m_heard(heard)
        , m_name(std::move(name))
    {
    }

private:
    std::vector<std::string>& m_heard;
    std::string m_name;
};

// A screen that may become first responder and keeps the shake for itself, or passes it on.
class ShakenScreen : public ui::ViewController {
public:
    ShakenScreen(std::vector<std::string>& heard, bool canBecome, bool keeps)
        : m_heard(heard)
        , m_canBecome(canBecome)
        , m_keeps(keeps)
    {
    }
    bool canBecomeFirstResponder() override { return m_canBecome; }
    // Notes the motion in either case; only a screen that does not keep it calls the base class
    // and lets it go further up.
    void motionEnded(ui::EventSubtype motion, ui::Event& event) override
    {
        m_heard.push_back("screen");
        if (!m_keeps)
            ui::ViewController::motionEnded(motion, event);
    }

private:
    std::vector<std::string>& m_heard;
    bool m_canBecome;
    bool m_keeps;
};

} // namespace

// The recorded names show the path in order: field, row, screen, backdrop, as far as the motion
// gets.
TEST(MotionEvents, AShakeGoesToTheFirstResponderAndUpItsChain)
{
    struct Case {
        const char* name;
        bool canBecome;
        bool keeps;
        bool editing; // a finger put a field of the screen into editing first
        bool offWindow; // the screen's view left the window before the shake
        std::vector<std::string> heard;
    };
    // With a field being edited, the motion starts at the field, passes the row and ends at the
    // screen, which keeps it, so the backdrop stays silent. Without a first responder nobody hears
    // it, although the backdrop is in the window.
    const Case cases[] = {
        { "a screen that keeps it", true, true, false, false, { "screen" } },
        { "a screen that passes it on", true, false, false, false, { "screen", "backdrop" } },
        { "a screen that cannot become first responder", false, true, false, false, {} },
        { "a field being edited", true, true, true, false, { "row", "screen" } },
        { "a screen gone from the window", true, true, false, true, {} },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ns::TestEnvironment environment;
        // Declared before the window and views, which refer to it, so it is destroyed after them.
        std::vector<std::string> heard;
        auto window = ui::Window::create({ 0, 0, 320, 480 });
        window->makeKeyAndVisible();
        auto backdrop = MotionRecorder::create(window->bounds(), heard, "backdrop");
        window->addSubview(backdrop);
        auto screen = ui::ViewController::create<ShakenScreen>(heard, c.canBecome, c.keeps);
        screen->view()->setFrame({ 0, 0, 320, 480 });
        backdrop->addSubview(screen->view());
        auto row = MotionRecorder::create({ 0, 100, 320, 44 }, heard, "row");
        auto field = ui::TextField::create({ 10, 7, 300, 30 });
        field->setPlaceholder("Name");
        row->addSubview(field);
        screen->view()->addSubview(row);
        EXPECT_EQ(screen->becomeFirstResponder(), c.canBecome);
        // The tap finds the field by its placeholder and takes the first responder's place from
        // the screen, which had it until now.
        if (c.editing) {
            ASSERT_TRUE(test::tap("Name"));
        }
        if (c.offWindow)
            screen->view()->removeFromSuperview();
        bool delivered = ui::Application::sharedApplication().sendMotionEvent(ui::EventSubtype::MotionShake);
        // The return value has to say whether any responder got the motion, so it is false exactly
        // in the cases with an empty list.
        EXPECT_EQ(delivered, !c.heard.empty());
        EXPECT_EQ(heard, c.heard);
        // Ends editing before the next case builds its own window.
        field->resignFirstResponder();
    }
}
