/*
 * Declares a purchase screen whose interface numbers its products from 1 to 3, while the arrays
 * behind it start at 0. The views are created in viewDidLoad, so the view accessors return null
 * pointers before that.
 */
#pragma once

#include "ns/NotificationCenter.h"
#include "screens/more/QVMoreViewController.h"
#include "ui/ViewController.h"

#include <array>
#include <memory>
#include <string>

namespace ui {
class Button;
class ImageView;
} // namespace ui

// The donation screen: three products, each with a red badge counting how often it was bought.
class SupportViewController : public ui::ViewController {
public:
    static constexpr const char* kProduct1 = "com.quorvel.veltrane.donate.product.001";
    static constexpr const char* kProduct2 = "com.quorvel.veltrane.donate.product.002";
    static constexpr const char* kProduct3 = "com.quorvel.veltrane.donate.product.003";

    const MoreSplitView& splitViewController() const { return m_split; }
    // dismiss consults this when the screen is the root of its navigation stack or has none; it
    // must be set before then for the detail pane to be cleared.
    void setSplitViewController(MoreSplitView split) { m_split = std::move(split); }
    // Range checked: 0 or 4 throws std::out_of_range instead of reading past the array.
    // productButton behaves the same.
    const std::shared_ptr<ui::Button>& badge(int product) const { return m_badges.at(product - 1); }
    const std::shared_ptr<ui::Button>& productButton(int product) const { return m_products.at(product - 1); }
    const std::shared_ptr<ui::ImageView>& backgroundView() const { return m_backgroundView; }

    void setTitle(const std::string&);
    void updateBadge();
    void resizeBadge(ui::Button&);
    void donate(int product);
    void dismiss();

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    std::string className() const override { return "SupportViewController"; }

protected:
    void viewDidLoad() override;

private:
    MoreSplitView m_split;
    std::array<std::shared_ptr<ui::Button>, 3> m_badges;
    std::array<std::shared_ptr<ui::Button>, 3> m_products;
    std::shared_ptr<ui::ImageView> m_backgroundView;
    // Holds the subscription made in viewDidLoad, whose handler refreshes the badges.
    ns::NotificationObserver m_successObserver;
};
