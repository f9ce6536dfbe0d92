#pragma once

#include "ns/Value.h"
#include "ui/View.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {
class Label;
}

// A stand-alone view of the maker's other applications from the cached honored information: a
// titled section of those not installed and a strip of those installed. No screen shows it.
class HonoredApps : public ui::View {
public:
    static std::shared_ptr<HonoredApps> create(const cg::Rect& frame) { return make<HonoredApps>(frame); }

    // Where the application entries come from (the cached "apps"); nothing until it is set.
    using AppsSource = std::function<ns::Array()>;
    void setAppsSource(AppsSource source) { m_source = std::move(source); }
    // Whether an application's scheme opens (installed). Defaults to the device's URL router.
    using SchemeCheck = std::function<bool(const std::string& scheme)>;
    void setSchemeCheck(SchemeCheck check) { m_canOpen = std::move(check); }

    int style() const { return m_style; }
    const ns::Array& appsList() const { return m_appsList; }
    const ns::Array& myAppsList() const { return m_myAppsList; }
    bool isAllCollected() const { return m_isAllCollected; }

    void buildApps() { buildAppsWithStyle(1); }
    void buildAppsWithStyle(int style);
    bool isloadAppsList();
    // 2: not installed, 3: installed and not a promotion, 4: a promotion, other: every entry.
    ns::Array buildAppsList(const ns::Array& apps, int displayType) const;
    bool isAppInstalledWithScheme(const ns::Value& scheme) const;

    double getTitleHeight() const;
    double getHonoredAppsViewHeight() const;
    double getMyAppsViewHeight() const;
    double getViewHeight() const;
    cg::Rect getAppItemFrameAtIndex(size_t index) const;
    std::string iconURL(const ns::Value& app) const;

    const std::shared_ptr<ui::View>& appsView() const { return m_appsView; }
    std::string className() const override { return "HonoredApps"; }

    void setStyleForTesting(int style) { m_style = style; }

protected:
    friend class ui::View;
    using ui::View::View;

private:
    void buildAppItem(const ns::Value& app, size_t index);
    std::shared_ptr<ui::Label> buildTitleWithFrame(const cg::Rect&, const std::string& text) const;

    int m_style { 1 };
    AppsSource m_source;
    SchemeCheck m_canOpen;
    ns::Array m_appsList;
    ns::Array m_myAppsList;
    bool m_isAllCollected { false };
    std::shared_ptr<ui::View> m_appsView;
};
