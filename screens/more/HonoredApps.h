#pragma once

#include "ns/Value.h"
#include "ui/View.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {
class Button;
class Control;
class Label;
class ScrollView;
class ViewController;
} // namespace ui

// The maker's other applications from the cached honored information's "apps": a titled section of
// those not installed (icon, name, description, price and badge per application) and below it a
// strip of those installed. A tap shows the application's store page in the store sheet, or asks
// before opening the application or its link. Main thread only.
class HonoredApps : public ui::View {
public:
    static std::shared_ptr<HonoredApps> create(const cg::Rect& frame) { return make<HonoredApps>(frame); }
    ~HonoredApps() override;

    // Where the application entries come from: the cached honored information's "apps" unless set.
    using AppsSource = std::function<ns::Array()>;
    void setAppsSource(AppsSource source) { m_source = std::move(source); }
    // Whether an application's scheme opens (installed). Defaults to the device's URL router.
    using SchemeCheck = std::function<bool(const std::string& scheme)>;
    void setSchemeCheck(SchemeCheck check) { m_canOpen = std::move(check); }

    int style() const { return m_style; }
    const ns::Array& appsList() const { return m_appsList; }
    const ns::Array& myAppsList() const { return m_myAppsList; }
    bool isAllCollected() const { return m_isAllCollected; }
    const std::string& curLink() const { return m_curLink; }
    bool isLoadingStore() const { return m_isLoadingStore; }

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

    // The installed strip: its section and scroll view are made once, the items on each update.
    void buildMyApps();
    void updateMyApps();

    // Taps: on an honored cell (type 2) or an installed icon (type 3), the sender's tag being the
    // entry's index in its list.
    void performAppStore(ui::Control& sender);
    void performMyAppIcon(ui::Control& sender);
    void performAppStore(ui::Control& sender, int type);
    // Shows the store sheet of `appID` under the loading overlay of cell `index`; false when there
    // is no sheet to show (no id, no store sheet on the platform, or the application is installed).
    bool showStorePageWithID(int64_t appID, size_t index, bool installed);
    void buildStoreLoadingViewAtIndex(size_t index);
    // The loading overlay's tap: leaves for the store's page of the honored entry it covers.
    void visitAppStore();
    void productViewControllerDidFinish(ui::ViewController& sheet);
    void alertClickedButtonAtIndex(int index);

    const std::shared_ptr<ui::View>& appsView() const { return m_appsView; }
    const std::shared_ptr<ui::View>& myAppsView() const { return m_myAppsView; }
    const std::shared_ptr<ui::ScrollView>& myAppsScrollView() const { return m_myAppsScrollView; }
    const std::shared_ptr<ui::Button>& storeLoadingView() const { return m_storeLoadingView; }
    std::string className() const override { return "HonoredApps"; }

    void setStyleForTesting(int style) { m_style = style; }

protected:
    friend class ui::View;
    using ui::View::View;

private:
    void buildAppItem(const ns::Value& app, size_t index);
    void buildMyAppItem(const ns::Value& app, size_t index);
    std::shared_ptr<ui::Label> buildTitleWithFrame(const cg::Rect&, const std::string& text) const;
    std::shared_ptr<ui::Button> tapButton(const cg::Rect&, int tag, void (HonoredApps::*action)(ui::Control&));
    // Records the tap on `curLink` and opens it.
    void openCurLink();

    int m_style { 1 };
    AppsSource m_source;
    SchemeCheck m_canOpen;
    ns::Array m_appsList;
    ns::Array m_myAppsList;
    bool m_isAllCollected { false };
    std::string m_curLink;
    bool m_isLoadingStore { false };
    std::shared_ptr<ui::View> m_titleLabel;
    std::shared_ptr<ui::View> m_appsView;
    std::shared_ptr<ui::View> m_myAppsView;
    std::shared_ptr<ui::ScrollView> m_myAppsScrollView;
    std::vector<std::shared_ptr<ui::View>> m_myAppItems;
    std::shared_ptr<ui::Button> m_storeLoadingView;
};
