#pragma once

#include "ns/Value.h"
#include "ui/View.h"

#include <functional>
#include <memory>

namespace cg {
class Image;
}
namespace ui {
class Button;
class ImageView;
class Label;
class ScrollView;
} // namespace ui
class Exam;
class GoodiesBanner;
class QVShareSheet;

// One exam on a paper card: its name, the days to it (or since it), its date and place, with Delete
// and Share below the card, and at the foot a promotion strip while there are ads.
class ExamPageView : public ui::View {
public:
    using ImageBlock = std::function<void(std::shared_ptr<const cg::Image>)>;

    static std::shared_ptr<ExamPageView> create(const cg::Rect& frame);

    unsigned index() const { return m_index; }
    void setIndex(unsigned index) { m_index = index; }
    const std::shared_ptr<Exam>& anExam() const { return m_exam; }

    void updatePageWithEntry(std::shared_ptr<Exam>);
    void buildPage();
    void deleteButtonPressed(const std::shared_ptr<ui::View>& sender);
    void shareButtonPressed(const std::shared_ptr<ui::View>& sender);
    // The share sheet of the page's exam, with the picture, thumbnail and exchange file prepared.
    std::shared_ptr<QVShareSheet> makeShareSheet();
    void buildGoodiesBanner();
    // The page's ad tapped outside its strip: its test, or its link.
    void adViewClicked();

    // The share picture (the card over the background with the bar below it) and the thumbnail
    // (the card alone, scaled down) of the page as it stands.
    std::shared_ptr<const cg::Image> sharePicture() const;
    std::shared_ptr<const cg::Image> thumbnail() const;
    // The text that goes with a shared exam.
    static std::string shareText(const Exam&);

    const std::shared_ptr<ui::ScrollView>& contentView() const { return m_contentView; }
    const std::shared_ptr<ui::ImageView>& wireframe() const { return m_wireframe; }
    const std::shared_ptr<ui::Label>& titleLabel() const { return m_titleLabel; }
    const std::shared_ptr<ui::Label>& countdownLabel() const { return m_countdownLabel; }
    const std::shared_ptr<ui::Label>& leftTextLabel() const { return m_leftTextLabel; }
    const std::shared_ptr<ui::Label>& rightTextLabel() const { return m_rightTextLabel; }
    const std::shared_ptr<ui::Label>& dueDateLabel() const { return m_dueDateLabel; }
    const std::shared_ptr<ui::Label>& placeLabel() const { return m_placeLabel; }
    const std::shared_ptr<ui::Button>& deleteButton() const { return m_deleteButton; }
    const std::shared_ptr<ui::Button>& shareButton() const { return m_shareButton; }
    const ns::Array& adList() const { return m_adList; }
    void setAdList(ns::Array list) { m_adList = std::move(list); }
    // The strip and the ad it shows; no strip without ads.
    const std::shared_ptr<GoodiesBanner>& goodiesBanner() const { return m_goodiesBanner; }
    const ns::Value& adJson() const { return m_adJson; }

    ImageBlock shareViaFlitcastTappedBlock;
    ImageBlock shareViaWeChatTappedBlock;
    ImageBlock shareViaWeChatTimelineTappedBlock;

    std::string className() const override { return "ExamPageView"; }

protected:
    friend class ui::View;
    using ui::View::View;

private:
    unsigned m_index { 0 };
    std::shared_ptr<Exam> m_exam;
    std::shared_ptr<ui::ScrollView> m_contentView;
    std::shared_ptr<ui::ImageView> m_wireframe;
    std::shared_ptr<ui::Label> m_titleLabel;
    std::shared_ptr<ui::Label> m_countdownLabel;
    std::shared_ptr<ui::Label> m_leftTextLabel;
    std::shared_ptr<ui::Label> m_rightTextLabel;
    std::shared_ptr<ui::Label> m_dueDateLabel;
    std::shared_ptr<ui::Label> m_placeLabel;
    std::shared_ptr<ui::Button> m_deleteButton;
    std::shared_ptr<ui::Button> m_shareButton;
    ns::Array m_adList;
    ns::Value m_adJson;
    std::shared_ptr<GoodiesBanner> m_goodiesBanner;
};
