/*
 * Declares the donation page and the handles through which a host adjusts and reads it. The
 * display type and the offset have to be set before the view loads, because viewDidLoad reads them
 * while it builds the page; dismiss reads the display type again. The view handles are null until
 * then.
 */
#pragma once

#include "ns/NotificationCenter.h"
#include "ui/ViewController.h"

#include <array>
#include <memory>
#include <string>

class QVNavHeaderView;
namespace ui {
class Button;
class Label;
class ScrollView;
} // namespace ui

// The app kit's donate page, laid out in code; buys the configured donation products.
class QVDonateViewController : public ui::ViewController {
public:
    unsigned displayType() const { return m_displayType; }
    void setDisplayType(unsigned type) { m_displayType = type; }
    float donateViewOffset() const { return m_donateViewOffset; }
    void setDonateViewOffset(float offset) { m_donateViewOffset = offset; }

    const std::shared_ptr<QVNavHeaderView>& navView() const { return m_navView; }
    const std::shared_ptr<ui::ScrollView>& scrollView() const { return m_scrollView; }
    const std::shared_ptr<ui::Label>& productTitlelabel() const { return m_productTitleLabel; }
    // Products count from 1 and slots from 0. The checked access throws std::out_of_range for
    // product 0 or 4 instead of reading past the array.
    const std::shared_ptr<ui::Button>& badge(int product) const { return m_badges.at(product - 1); }
    const std::shared_ptr<ui::Button>& iconButton(int product) const { return m_icons.at(product - 1); }
    const std::shared_ptr<ui::Button>& secondButton(int product) const { return m_seconds.at(product - 1); }

    void donate(int tag);
    void dismiss();
    void updateBadge();
    // A badge's width for its text: 20 points while the text is at most 20 wide, else text + 10.
    static double badgeWidth(double textWidth) { return textWidth <= 20 ? 20 : textWidth + 10; }

    unsigned supportedInterfaceOrientations() override;
    std::string className() const override { return "QVDonateViewController"; }

protected:
    void viewDidLoad() override;
    // The flag matters at the moment of the push, which can come before the view loads, so it is
    // set at creation.
    void didCreate() override { setHidesBottomBarWhenPushed(true); }

private:
    unsigned m_displayType { 0 };
    // Changing this after viewDidLoad moves nothing, since the frames have already been computed.
    float m_donateViewOffset { 0 };
    std::shared_ptr<QVNavHeaderView> m_navView;
    std::shared_ptr<ui::ScrollView> m_scrollView;
    std::shared_ptr<ui::Label> m_productTitleLabel;
    std::array<std::shared_ptr<ui::Button>, 3> m_badges;
    std::array<std::shared_ptr<ui::Button>, 3> m_icons;
    std::array<std::shared_ptr<ui::Button>, 3> m_seconds;
    ns::NotificationObserver m_successObserver;
};
