#pragma once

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
class ScrollView;
} // namespace ui
class Course;
class GoodiesBanner;
class QVShareSheet;
class QVShareSheetDelegate;

// One page of the course detail pager: a card with the course's name, weekly class times, note,
// repeat rule and date range, a Delete and a Share button under it, and a promotion strip at the
// bottom. Subviews are made on the first build and laid out again on every build, so a recycled
// page costs no new views.
class CoursePageView : public ui::View {
public:
    using ImageBlock = std::function<void(const std::shared_ptr<cg::Image>&)>;
    using CourseBlock = std::function<void(const std::shared_ptr<Course>&)>;

    // The layout numbers of one idiom.
    struct Metrics {
        double margin;
        double freeStrip;
        double labelX;
        double iconX;
        double iconLift;
        double fontSize;
        double timesWidth;
        double noteWidth;
        double periodFontSize;
        double paddingWithoutDates;
        double paddingWithDates;
        double buttonGap;
        double buttonImageInset;
    };
    static const Metrics& metrics();

    static std::shared_ptr<CoursePageView> create(const cg::Rect& frame);

    unsigned index() const { return m_index; }
    void setIndex(unsigned index) { m_index = index; }
    const ns::Array& adList() const { return m_adList; }
    void setAdList(ns::Array list) { m_adList = std::move(list); }
    const std::shared_ptr<Course>& course() const { return m_course; }

    void updatePageWithEntry(const std::shared_ptr<Course>&);
    void buildPage();
    void buildGoodiesBanner();

    void deleteButtonPressed();
    void shareButtonPressed();

    // The texts the card shows.
    std::string timesText() const;
    std::string noteText() const;

    // The picture of the card over the table pattern with the "from" bar under it, and the card
    // alone at 0.9 (phone) or 0.8 (pad): what the share sheet's items send.
    std::shared_ptr<cg::Image> sharePicture() const;
    std::shared_ptr<cg::Image> thumbnail() const;

    ImageBlock shareViaBluetoothTappesBlock;
    ImageBlock shareViaWeChatButtonTappedBlock;
    ImageBlock shareViaWeChatTimelineButtonTappedBlock;
    CourseBlock deleteCourseBlock;

    const std::shared_ptr<ui::ScrollView>& scrollView() const { return m_scrollView; }
    const std::shared_ptr<ui::ImageView>& wireframe() const { return m_wireframe; }
    const std::shared_ptr<ui::Label>& titleLabel() const { return m_titleLabel; }
    const std::shared_ptr<ui::Label>& timesLabel() const { return m_timesLabel; }
    const std::shared_ptr<ui::Label>& noteLabel() const { return m_noteLabel; }
    const std::shared_ptr<ui::Label>& repeatLabel() const { return m_repeatLabel; }
    const std::shared_ptr<ui::Label>& periodLabel() const { return m_periodLabel; }
    const std::shared_ptr<ui::ImageView>& line(int i) const { return m_lines[size_t(i - 1)]; }
    const std::shared_ptr<ui::ImageView>& titleImageView() const { return m_titleImageView; }
    const std::shared_ptr<ui::ImageView>& timesImageView() const { return m_timesImageView; }
    const std::shared_ptr<ui::ImageView>& noteImageView() const { return m_noteImageView; }
    const std::shared_ptr<ui::ImageView>& repeatImageView() const { return m_repeatImageView; }
    const std::shared_ptr<ui::ImageView>& periodImageView() const { return m_periodImageView; }
    const std::shared_ptr<ui::ImageView>& alertImageView() const { return m_alertImageView; }
    const std::shared_ptr<ui::Button>& deleteButton() const { return m_deleteButton; }
    const std::shared_ptr<ui::Button>& shareButton() const { return m_shareButton; }
    const std::shared_ptr<GoodiesBanner>& goodiesBanner() const { return m_goodiesBanner; }
    const std::shared_ptr<QVShareSheet>& shownSheet() const { return m_sheet; }

    std::string className() const override { return "CoursePageView"; }

protected:
    friend class ui::View;
    explicit CoursePageView(const cg::Rect& frame);

private:
    void makeSubviews();

    unsigned m_index { 0 };
    std::shared_ptr<Course> m_course;
    ns::Array m_adList;
    ns::Value m_adJson;
    bool m_built { false };
    std::shared_ptr<ui::ScrollView> m_scrollView;
    std::shared_ptr<ui::ImageView> m_wireframe;
    std::shared_ptr<ui::Label> m_titleLabel, m_timesLabel, m_noteLabel, m_repeatLabel, m_periodLabel;
    std::shared_ptr<ui::ImageView> m_lines[4];
    std::shared_ptr<ui::ImageView> m_titleImageView, m_timesImageView, m_noteImageView, m_repeatImageView,
        m_periodImageView, m_alertImageView;
    std::shared_ptr<ui::Button> m_deleteButton, m_shareButton;
    std::shared_ptr<GoodiesBanner> m_goodiesBanner;
    // Kept until it hides, then let go: the sheet's own window on the phone goes with it instead of
    // staying over the screen and taking its touches.
    std::shared_ptr<QVShareSheet> m_sheet;
    std::shared_ptr<QVShareSheetDelegate> m_sheetRelease;
    void keepSheet(const std::shared_ptr<QVShareSheet>&);
};
