#include "screens/more/HonoredApps.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/CacheManager.h"
#include "ns/Bundle.h"
#include "screens/more/QVMoreContentView.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/URLRouter.h"

#include <cmath>

bool HonoredApps::isAppInstalledWithScheme(const ns::Value& scheme) const
{
    auto text = morefeed::string(scheme);
    if (!text || text->empty())
        return false;
    return m_canOpen ? m_canOpen(*text) : ui::URLRouter::shared().canOpenURL(*text);
}

ns::Array HonoredApps::buildAppsList(const ns::Array& apps, int displayType) const
{
    ns::Array list;
    for (auto& app : apps) {
        if (!app.isDictionary())
            continue;
        bool promote = morefeed::flag(app["isPromote"]);
        bool installed = isAppInstalledWithScheme(app["schemes"]);
        bool keep = true;
        switch (displayType) {
        case 2:
            keep = !installed;
            break;
        case 3:
            keep = installed && !promote;
            break;
        case 4:
            keep = promote;
            break;
        default:
            break;
        }
        if (keep)
            list.push_back(app);
    }
    return list;
}

bool HonoredApps::isloadAppsList()
{
    ns::Array apps = m_source ? m_source() : ns::Array();
    if (apps.empty())
        return false;
    m_appsList = buildAppsList(apps, 2);
    m_myAppsList = buildAppsList(apps, 3);
    size_t promotions = buildAppsList(apps, 4).size();
    size_t entries = 0;
    for (auto& app : apps)
        entries += app.isDictionary();
    m_isAllCollected = !m_myAppsList.empty() && m_myAppsList.size() == entries - promotions;
    return true;
}

double HonoredApps::getTitleHeight() const { return m_style == 2 ? 50 : 30; }

double HonoredApps::getHonoredAppsViewHeight() const
{
    if (m_isAllCollected)
        return 120;
    if (m_style == 2)
        return 110 * std::ceil(m_appsList.size() / 2.0);
    return 65.0 * m_appsList.size();
}

double HonoredApps::getMyAppsViewHeight() const
{
    if (m_myAppsList.empty())
        return 0;
    return m_style == 2 ? 160 : 110;
}

double HonoredApps::getViewHeight() const
{
    if (m_appsList.empty() && !m_isAllCollected)
        return 0;
    return getHonoredAppsViewHeight() + getMyAppsViewHeight() + getTitleHeight();
}

cg::Rect HonoredApps::getAppItemFrameAtIndex(size_t index) const
{
    double width = bounds().size.width;
    if (m_style == 2) {
        double half = std::ceil(width / 2);
        double row = std::ceil((index + 1) / 2.0) - 1;
        return { index % 2 ? half : 0, row * 110, half, 110 };
    }
    return { 0, 65.0 * index, width, 65 };
}

std::string HonoredApps::iconURL(const ns::Value& app) const
{
    auto text = [&](const char* key) { return morefeed::string(app[key]).value_or(std::string()); };
    if (m_style == 2 && !text("icon_grid_2x").empty())
        return CacheManager::retinaURL(text("icon_grid_2x"), text("icon_grid"));
    return CacheManager::retinaURL(text("icon_2x"), text("icon"));
}

std::shared_ptr<ui::Label> HonoredApps::buildTitleWithFrame(const cg::Rect& frame, const std::string& text) const
{
    auto label = ui::Label::create(frame);
    label->setTextColor(cg::Color(0.5, 0.5, 0.5));
    label->setFont(cg::Font::boldSystemFont(m_style == 2 ? 16 : 13));
    label->setShadowColor(cg::Color::white(1));
    label->setShadowOffset({ 0, 1 });
    label->setTextAlignment(cg::TextAlignment::Left);
    label->setBackgroundColor(cg::Color::clear());
    label->setText(text);
    return label;
}

void HonoredApps::buildAppItem(const ns::Value& app, size_t index)
{
    auto frame = getAppItemFrameAtIndex(index);
    auto cell = ui::View::create(frame);
    if (auto pattern = cg::Image::named("HABackgroundAppCell"))
        cell->setBackgroundColor(cg::Color::pattern(pattern));
    double cw = frame.size.width;
    bool grid = m_style == 2;
    auto name = ui::Label::create(grid ? cg::Rect { 105, 15, cw, 20 } : cg::Rect { 75, 10, cw - 140, 15 });
    name->setFont(cg::Font::boldSystemFont(grid ? 15 : 14));
    name->setText(morefeed::string(app["name"]).value_or(std::string()));
    cell->addSubview(name);
    auto description = ui::Label::create(grid ? cg::Rect { 105, 35, cw - 190, 50 } : cg::Rect { 75, 22, cw - 140, 40 });
    description->setFont(cg::Font::systemFont(grid ? 14 : 13));
    description->setTextColor(cg::Color(0.5, 0.5, 0.5));
    description->setNumberOfLines(3);
    description->setText(morefeed::string(app["desc"]).value_or(std::string()));
    cell->addSubview(description);
    bool pad = dev::Device::current().isPad();
    auto price = ui::Button::create(
        grid ? cg::Rect { cw - 80, 40, 60, 30 } : cg::Rect { pad ? cw - 60 : cw - 55, 20, 45, 24 });
    auto priceText = morefeed::string(app["price"]).value_or(std::string());
    price->setTitle(priceText.empty() ? std::string("FREE") : priceText, ui::ControlStateNormal);
    cell->addSubview(price);
    const char* badge = morefeed::flag(app["is_promote"]) ? "HAIconAppBadgePromote"
        : morefeed::flag(app["is_limit_free"])            ? "HAIconAppBadgeLimitFree"
        : morefeed::flag(app["is_new"])                   ? "HAIconAppBadgeNew"
                                                          : nullptr;
    if (badge) {
        auto badgeView = ui::ImageView::create(cg::Rect { cw - 46, -2, 48, 48 });
        badgeView->setImage(cg::Image::named(badge));
        cell->addSubview(badgeView);
    }
    m_appsView->insertSubview(cell, 0);
}

void HonoredApps::buildAppsWithStyle(int style)
{
    m_style = style;
    if (m_appsView) {
        m_appsView->removeFromSuperview();
        m_appsView = nullptr;
    }
    if (!isloadAppsList())
        return;
    double width = bounds().size.width;
    addSubview(buildTitleWithFrame(
        { style == 2 ? 25.0 : 15.0, 0, width, getTitleHeight() }, ns::localizedString("Honored Apps")));
    m_appsView = ui::View::create({ 0, getTitleHeight(), width, getHonoredAppsViewHeight() });
    addSubview(m_appsView);
    if (m_isAllCollected) {
        auto picture = ui::ImageView::create(cg::Rect { std::ceil((width - 270) / 2), 0, 270, 100 });
        picture->setImage(cg::Image::named("HAIconAllCollected"));
        m_appsView->addSubview(picture);
        return;
    }
    for (size_t i = 0; i < m_appsList.size(); ++i)
        buildAppItem(m_appsList[i], i);
}
