#pragma once

#include "exchange/social/QVSocial.h"
#include "ns/NotificationCenter.h"
#include "ui/TextField.h"
#include "ui/View.h"

#include <memory>
#include <string>

class QVSocialItem;
class QVWeiboComposeView;
namespace ui {
class Button;
class ImageView;
class Label;
}

class QVWeiboComposeViewDelegate {
public:
    virtual ~QVWeiboComposeViewDelegate() = default;
    virtual void weiboComposeViewDidRemove(QVWeiboComposeView&) { }
};

// The phone's Weibo composer: a light box drawn over the whole window, with the text to post, a
// character counter against 120, a mark when a picture goes along, and a send button. It lies on the
// application's window, turns with it, and moves up out of the keyboard's way.
class QVWeiboComposeView final : public ui::View, public ui::TextViewDelegate, public ui::TextFieldDelegate {
public:
    static std::shared_ptr<QVWeiboComposeView> create(QVSocialServiceType);

    QVSocialServiceType serviceType() const { return m_serviceType; }
    std::shared_ptr<QVWeiboComposeViewDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QVWeiboComposeViewDelegate> delegate) { m_delegate = std::move(delegate); }
    const std::shared_ptr<QVSocialItem>& shareItem() const { return m_shareItem; }
    // Keeps a copy of the item.
    void setShareItem(const std::shared_ptr<QVSocialItem>&);

    void show();
    void progressRotation();
    void detectLandscape();
    void buildShareBox();
    void updateShareBox();
    void showShareBox();
    void showTweetBox();
    void updateContent();
    void moveShareBox(const std::string& direction);
    void post();
    void removeLightBox();
    void removeLBView();

    void textViewDidChange(ui::TextView&) override;
    bool textViewShouldBeginEditing(ui::TextView&) override { return true; }

    // The parts, for the runner's printout and for tests.
    const std::shared_ptr<ui::View>& shareView() const { return m_shareView; }
    const std::shared_ptr<ui::View>& shareBox() const { return m_shareBox; }
    const std::shared_ptr<ui::TextView>& tweetField() const { return m_tweetField; }
    const std::shared_ptr<ui::Label>& tweetCount() const { return m_tweetCount; }
    const std::shared_ptr<ui::ImageView>& imageAttached() const { return m_imageAttached; }
    const std::shared_ptr<ui::Button>& submitButton() const { return m_submitBtn; }
    const std::shared_ptr<ui::Button>& closeButton() const { return m_imgBoxClose; }
    bool isBoxMovedUp() const { return m_isBoxMovedUp; }
    bool isLandscape() const { return m_isLandscape; }

    std::string className() const override { return "QVWeiboComposeView"; }

protected:
    friend class ui::View;
    QVWeiboComposeView(const cg::Rect& frame, QVSocialServiceType);
    void didCreate() override;

private:
    void updateCounter();
    void orientationChanged();
    // Whether the window took the landscape screen's shape, so that the overlay stands upright in it.
    bool isWindowTurned() const;

    std::shared_ptr<ui::View> m_shareView;
    std::shared_ptr<ui::View> m_shareBox;
    std::shared_ptr<ui::ImageView> m_shareBoxBg;
    std::shared_ptr<ui::Button> m_tap2hide;
    std::shared_ptr<ui::Button> m_imgBoxClose;
    std::shared_ptr<ui::Button> m_submitBtn;
    std::shared_ptr<ui::Label> m_shareBoxTitle;
    std::shared_ptr<ui::Label> m_tweetCount;
    std::shared_ptr<ui::TextView> m_tweetField;
    std::shared_ptr<ui::ImageView> m_imageAttached;
    bool m_isBoxMovedUp { false };
    bool m_isLandscape { false };
    QVSocialServiceType m_serviceType;
    std::weak_ptr<QVWeiboComposeViewDelegate> m_delegate;
    std::shared_ptr<QVSocialItem> m_shareItem;
    ns::NotificationObserver m_statusBarObserver;
    ns::NotificationObserver m_keyboardShowObserver;
    ns::NotificationObserver m_keyboardHideObserver;
};

// The counter of the composers: 120 minus the count, red once the count passes 120.
std::string QVWeiboCounterText(long count);
bool QVWeiboCounterIsOver(long count);
