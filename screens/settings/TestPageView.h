#pragma once

#include "kit/TestListEntry.h"
#include "ns/Date.h"
#include "ns/Value.h"
#include "ui/View.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cg {
class Image;
}
namespace ui {
class Button;
class ImageView;
class Label;
class TextView;
} // namespace ui
class GoodiesBanner;
class QVShareSheet;

// One page of the public test list: a test (its name, the days to its date or since it, the date,
// and a button that adds it to the user's exams) or an advertisement page (a title, a text, a cover
// picture and up to two link buttons). The subviews are made once and rebuilt for every entry.
class TestPageView : public ui::View {
public:
    static std::shared_ptr<TestPageView> create(const cg::Rect& frame);

    // The date and time of a test's "content", written "yyyy-MM-dd HH:mm" in the device's time
    // zone; nothing for text that is not exactly such a date (2024-02-30 is none).
    static std::optional<ns::Date> testDate(const std::string& content);

    unsigned index() const { return m_index; }
    void setIndex(unsigned index) { m_index = index; }
    bool adHidden() const { return m_adHidden; }
    void setAdHidden(bool hidden) { m_adHidden = hidden; }
    // The ads the pager offers; the promotion strip at the page's foot shows one of them at random,
    // unless ads are hidden.
    const ns::Array& adList() const { return m_adList; }
    void setAdList(ns::Array list) { m_adList = std::move(list); }
    const std::shared_ptr<GoodiesBanner>& goodiesBanner() const { return m_goodiesBanner; }
    const ns::Value& adJson() const { return m_adJson; }
    const std::optional<TestListEntry>& entry() const { return m_entry; }

    void buildPage();
    void buildGoodiesBanner();
    // The page's ad tapped outside its strip: its test, or its link.
    void adViewClicked();
    void updatePageWithEntry(const TestListEntry&);

    void addButtonPressed();
    void phoneButtonPressed();
    void webButtonPressed();
    void videoButtonPressed();
    // Shares the page's entry: the sheet of sharing services, shown from `sender` on the pad.
    void shareButtonPressed(const std::shared_ptr<ui::View>& sender);
    std::shared_ptr<QVShareSheet> makeShareSheet();
    // The picture that goes with a shared entry: the paper over the background, the sharing bar
    // across its foot.
    std::shared_ptr<const cg::Image> sharePicture() const;
    // The words of a shared entry: a heading for posts and messages, the heading of the mail, and
    // the text itself.
    struct ShareTexts {
        std::string heading;
        std::string mailHeading;
        std::string content;
    };
    ShareTexts shareTexts() const;

    // What the page asks of the application: opening a video, a web link.
    static void setVideoHandler(std::function<void(const std::string& url)>);
    static void setLinkHandler(std::function<void(const std::string& url)>);

    const std::shared_ptr<ui::ImageView>& wireframe() const { return m_wireframe; }
    const std::shared_ptr<ui::Label>& titleLabel() const { return m_titleLabel; }
    const std::shared_ptr<ui::Label>& countdownLabel() const { return m_countdownLabel; }
    const std::shared_ptr<ui::Label>& leftTextLabel() const { return m_leftTextLabel; }
    const std::shared_ptr<ui::Label>& rightTextLabel() const { return m_rightTextLabel; }
    const std::shared_ptr<ui::Label>& dueDateLabel() const { return m_dueDateLabel; }
    const std::shared_ptr<ui::TextView>& textView() const { return m_textView; }
    const std::shared_ptr<ui::ImageView>& banner() const { return m_banner; }
    const std::shared_ptr<ui::Button>& addButton() const { return m_addButton; }
    const std::shared_ptr<ui::Button>& phoneButton() const { return m_phoneButton; }
    const std::shared_ptr<ui::Button>& webButton() const { return m_webButton; }
    const std::shared_ptr<ui::Button>& videoButton() const { return m_videoButton; }
    // The cover address for the main screen's scale.
    std::string coverURL() const;

    std::string className() const override { return "TestPageView"; }
    void layoutSubviews() override;

    // How long a downloaded cover is kept in the archive cache.
    static constexpr int32_t kCoverExpiry = 43200;

protected:
    friend class ui::View;
    explicit TestPageView(const cg::Rect& frame);

private:
    void makeSubviews();
    void buildLinkButtons();
    void buildTestTexts();
    void loadCover();
    std::shared_ptr<ui::Button> linkButton(const char* titleKey, const char* image, void (TestPageView::*action)());

    unsigned m_index { 0 };
    bool m_adHidden { false };
    ns::Array m_adList;
    ns::Value m_adJson;
    std::shared_ptr<GoodiesBanner> m_goodiesBanner;
    std::optional<TestListEntry> m_entry;
    // Counts the entries shown, so a cover that arrives late lands only on the entry it was for.
    uint64_t m_generation { 0 };
    std::shared_ptr<ui::ImageView> m_wireframe;
    std::shared_ptr<ui::Label> m_titleLabel;
    std::shared_ptr<ui::Label> m_countdownLabel;
    std::shared_ptr<ui::Label> m_leftTextLabel;
    std::shared_ptr<ui::Label> m_rightTextLabel;
    std::shared_ptr<ui::Label> m_dueDateLabel;
    std::shared_ptr<ui::TextView> m_textView;
    std::shared_ptr<ui::ImageView> m_banner;
    std::shared_ptr<ui::Button> m_addButton;
    std::shared_ptr<ui::Button> m_phoneButton;
    std::shared_ptr<ui::Button> m_webButton;
    std::shared_ptr<ui::Button> m_videoButton;
};
