/*
 * Shows an item identifier as a line of text below a Done button. The identifier is stored before
 * the view may exist, so loading and viewDidLoad() can come in either order: both end in update(),
 * which fills the label from the stored value. Done hands control to the delegate.
 */
#include "dev/StoreProductViewController.h"

#include "dev/Device.h"
#include "ns/Format.h"
#include "ns/RunLoop.h"
#include "ui/Button.h"
#include "ui/Label.h"
#include "ui/LocalizedStrings.h"

#include <algorithm>

namespace dev {

bool StoreProductViewController::isAvailable() { return Device::current().compareSystemVersion("6.0") >= 0; }

void StoreProductViewController::loadProductWithItemIdentifier(
    const std::string& itemIdentifier, std::function<void(bool)> completion)
{
    m_itemIdentifier = itemIdentifier;
    if (isViewLoaded())
        update();
    // One to 20 ASCII digits count as loaded: "12345" gives true, "12a45" and "" give false. A
    // rejected identifier is still stored and shown.
    bool loaded = !itemIdentifier.empty() && itemIdentifier.size() <= 20
        && std::all_of(itemIdentifier.begin(), itemIdentifier.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The block owns the completion and a copy of the result, so it needs nothing from the
    // controller when it runs.
    if (completion)
        ns::RunLoop::main()->perform([completion = std::move(completion), loaded] { completion(loaded); });
}

void StoreProductViewController::viewDidLoad()
{
    auto& root = view();
    root->setBackgroundColor(cg::Color::white(1));
    auto width = root->bounds().size.width;
    // A 320-point width puts the button at x = 250, 10 points from the right edge.
    m_done = ui::Button::create({ std::max(0.0, width - 70), 20, 60, 44 });
    m_done->setAutoresizingMask(ui::AutoresizingFlexibleLeftMargin);
    m_done->setTitle(ui::localizedString("Done"), ui::ControlStateNormal);
    m_done->setTitleColor(cg::Color(0, 122 / 255.0, 1, 1), ui::ControlStateNormal);
    m_done->addTarget(
        this, [this](ui::Control&) { done(); }, ui::ControlEventTouchUpInside);
    root->addSubview(m_done);
    m_label = ui::Label::create({ 10, 80, std::max(0.0, width - 20), 30 });
    m_label->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    m_label->setTextAlignment(cg::TextAlignment::Center);
    root->addSubview(m_label);
    update();
}

void StoreProductViewController::update()
{
    // There is no label until viewDidLoad() has made it.
    if (m_label)
        m_label->setText(m_itemIdentifier.empty()
                ? std::string()
                : ns::format(ui::localizedString("App Store item %@"), m_itemIdentifier));
}

void StoreProductViewController::done()
{
    if (auto delegate = m_delegate.lock())
        delegate->productViewControllerDidFinish(*this);
}

} // namespace dev
