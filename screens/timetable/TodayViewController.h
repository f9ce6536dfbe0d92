#pragma once

#include "ns/Date.h"
#include "ns/Value.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class RefreshTableHeaderView;
class TodayHeaderView;

// The Today tab: today's date and the events that happened on this calendar day in past years,
// from the today-in-history feed the network services keep in the cache. The user refreshes by
// pulling the list down or with the reload button and shares an event through the share sheet.
class TodayViewController : public ui::ViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    // What the tab hands over to parts of the application built elsewhere. Each is optional.
    struct Services {
        // The promotion banner under the list: the entries for a position (none: no banner), and
        // the banner view built for them.
        std::function<std::optional<ns::Array>(const std::string& position)> bannerEntries;
        std::function<std::shared_ptr<ui::View>(const cg::Rect&, const ns::Array&)> buildBanner;
        // The share services.
        std::function<bool()> canShareToWeChat;
        std::function<void(const std::string& title, const std::string& caption, ui::ViewController& presenter)>
            displaySinaWeiboShare;
        std::function<void(const std::string& title, const std::string& description)> shareToWeChat;
        std::function<void(const std::string& title, const std::string& description)> shareToWeChatTimeline;
        std::function<void(const std::string& body, const std::string& sign, ui::ViewController& presenter)>
            displaySMSComposer;
        std::function<void(const std::string& title, const std::string& content, const std::string& preContent,
            ui::ViewController& presenter)>
            displayMailComposer;
    };
    static Services& services();

    struct Entry {
        std::string year;
        std::string content;
    };
    struct Day {
        ns::Date date;
        std::vector<Entry> entries;
    };
    // What a day of the feed makes at most: its first entries, each text cut (ending in "…") to a
    // length a row shows whole.
    static constexpr size_t kMaxEntries = 100;
    static constexpr size_t kMaxContentLength = 2000;
    // Today's entries of a today-in-history dictionary: the first key, in the dictionary's order,
    // that names today as "yyyy-MM-dd" on the Gregorian calendar in the local time zone. Entries
    // that are no dictionaries are skipped; texts that are no strings read as their number or "".
    static std::optional<Day> todaysEntries(const ns::Dictionary&);
    // The row height for an event text in a table of width `width`.
    static double rowHeight(const std::string& content, double width);

    TodayViewController();
    ~TodayViewController() override;

    const std::vector<Entry>& history() const { return m_history; }
    bool isReloading() const { return m_reloading; }
    const std::shared_ptr<ui::TableView>& tableView() const { return m_tableView; }
    const std::shared_ptr<TodayHeaderView>& headerView() const { return m_headerView; }
    const std::shared_ptr<RefreshTableHeaderView>& refreshHeaderView() const { return m_refreshHeaderView; }
    const std::shared_ptr<ui::View>& goodiesBanner() const { return m_goodiesBanner; }
    const std::string& shareContent() const { return m_shareContent; }
    void setSplitViewController(std::weak_ptr<ui::ViewController> split) { m_splitViewController = std::move(split); }
    std::shared_ptr<ui::ViewController> splitViewController() const { return m_splitViewController.lock(); }

    void updateContent();
    void showFeed(const ns::Dictionary&);
    void updateBanners();
    void shareButtonPressed(int row, const std::shared_ptr<ui::View>& sender);

    int numberOfRows(ui::TableView&, int) override { return int(m_history.size()); }
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath) override;
    bool canEditRow(ui::TableView&, ui::IndexPath) override { return false; }
    std::optional<double> heightForRow(ui::TableView&, ui::IndexPath) override;
    void didSelectRow(ui::TableView&, ui::IndexPath) override;
    void scrollViewDidScroll(ui::ScrollView&) override;
    void scrollViewDidEndDragging(ui::ScrollView&, bool decelerate) override;

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    void willAnimateRotationToInterfaceOrientation(ui::InterfaceOrientation, double) override { updateBanners(); }
    std::string className() const override { return "TodayViewController"; }

    // How far the list is pulled before a release refreshes, and the inset kept while loading.
    static constexpr double kPullThreshold = -65;
    static constexpr double kLoadingInset = 60;

protected:
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

private:
    void refreshEnded(const ns::Dictionary& brought);

    std::vector<Entry> m_history;
    bool m_reloading { false };
    std::shared_ptr<ui::TableView> m_tableView;
    std::shared_ptr<TodayHeaderView> m_headerView;
    std::shared_ptr<RefreshTableHeaderView> m_refreshHeaderView;
    std::shared_ptr<ui::View> m_goodiesBanner;
    std::string m_shareContent;
    std::weak_ptr<ui::ViewController> m_splitViewController;
};
