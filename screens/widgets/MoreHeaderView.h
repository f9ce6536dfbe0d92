/*
 * Declares a header view that keeps two numbers for painting and four buttons as subviews.
 * Changing a number goes through its setter, which triggers the repaint, while the button
 * accessors hand out the shared buttons for callers to attach actions to.
 */
#pragma once

#include "ui/Button.h"
#include "ui/View.h"

// A summary of the user's week (classes and hours) above four large buttons. The buttons carry no
// actions: whoever shows the view attaches them.
class MoreHeaderView : public ui::View {
public:
    static std::shared_ptr<MoreHeaderView> create(const cg::Rect& frame);

    int numOfClasses() const { return m_numOfClasses; }
    void setNumOfClasses(int);
    double numOfHours() const { return m_numOfHours; }
    void setNumOfHours(double);
    // The four button accessors return null until didCreate has run; create is the way to get a
    // view with its buttons in place.
    const std::shared_ptr<ui::Button>& settingsButton() const { return m_settings; }
    const std::shared_ptr<ui::Button>& flitcastReceiveButton() const { return m_flitcastReceive; }
    const std::shared_ptr<ui::Button>& weiboButton() const { return m_weibo; }
    const std::shared_ptr<ui::Button>& supportButton() const { return m_support; }

    void layoutSubviews() override;
    void drawRect(cg::Context&, const cg::Rect&) override;
    std::string className() const override { return "MoreHeaderView"; }

    // "%.1fh"
    static std::string hoursText(double hours);

protected:
    friend class ui::View;
    using ui::View::View;
    void didCreate() override;

private:
    // Both figures start at zero, so setting zero on a new view counts as no change.
    int m_numOfClasses { 0 };
    double m_numOfHours { 0 };
    std::shared_ptr<ui::Button> m_settings;
    std::shared_ptr<ui::Button> m_flitcastReceive;
    std::shared_ptr<ui::Button> m_weibo;
    std::shared_ptr<ui::Button> m_support;
};
