#pragma once

#include "ns/Value.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"

#include <memory>
#include <set>
#include <string>

namespace ui {
class Button;
}
class QVSinaWeiboFollowViewController;

class QVSinaWeiboFollowViewControllerDelegate {
public:
    virtual ~QVSinaWeiboFollowViewControllerDelegate() = default;
    virtual void weiboFollowViewControllerDidDismiss(QVSinaWeiboFollowViewController&) { }
};

// The maker's Sina Weibo accounts from the follow-list feed: each row an avatar, a name and a check
// mark; the follow button under the list follows every ticked account, signing the user in first
// when needed, and thanks with a tip box.
//
// The set of accounts to follow is the only truth: every check mark shows its account's membership,
// also in reused rows, and a uid given as a number or as a string is one account. The follow
// operation gets a copy of the set taken at the tap, so later taps cannot change what it follows.
class QVSinaWeiboFollowViewController : public ui::ViewController,
                                        public ui::TableViewDataSource,
                                        public ui::TableViewDelegate {
public:
    static constexpr unsigned kDisplayTypePush = 100;
    static constexpr const char* kCellIdentifier = "CellUser";

    QVSinaWeiboFollowViewController();
    ~QVSinaWeiboFollowViewController() override;

    unsigned displayType() const { return m_displayType; }
    void setDisplayType(unsigned type) { m_displayType = type; }
    void setDelegate(std::weak_ptr<QVSinaWeiboFollowViewControllerDelegate> delegate)
    {
        m_delegate = std::move(delegate);
    }

    const std::shared_ptr<ui::TableView>& tableView() const { return m_tableView; }
    const std::shared_ptr<ui::Button>& buttonFollow() const { return m_buttonFollow; }
    const ns::Array& followList() const { return m_followList; }
    const std::set<std::string>& pendingList() const { return m_pendingList; }

    void reloadData();
    void initPedingList(const ns::Array&);
    void commitFollow();
    void performLoginBox();
    void didLoginWeibo();
    void popToUpperView();

    // The account of an entry: its "uid" as text ("12" for 12 and for "12"), empty when it has none.
    static std::string uidOfEntry(const ns::Value& entry);

    int numberOfRows(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath) override;
    std::optional<double> heightForRow(ui::TableView&, ui::IndexPath) override { return 50; }
    void didSelectRow(ui::TableView&, ui::IndexPath) override;
    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;

    std::string className() const override { return "QVSinaWeiboFollowViewController"; }

protected:
    void didCreate() override;
    void viewDidLoad() override;

private:
    void buildTableView();
    void buildFollowButton();
    void showFollowed();

    std::shared_ptr<ui::TableView> m_tableView;
    std::shared_ptr<ui::Button> m_buttonFollow;
    ns::Array m_followList;
    std::set<std::string> m_pendingList;
    std::weak_ptr<QVSinaWeiboFollowViewControllerDelegate> m_delegate;
    unsigned m_displayType { kDisplayTypePush };
};
