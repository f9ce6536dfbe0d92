#pragma once

#include "ui/View.h"

#include <memory>

class QVGoody;
class QVSimpleImageView;

namespace ui {
class Button;
class Label;
class ViewController;
} // namespace ui

// The laid-out content of a promotion banner in one of four styles: 0 the picture alone, 1 picture
// left and title, 2 title and picture right, 3 title and "Powered by" line beside a large picture.
// Any other style holds only the button.
class QVGoodiesBannerContentView : public ui::View {
public:
    static std::shared_ptr<QVGoodiesBannerContentView> create(unsigned style);

    unsigned style() const { return m_style; }
    const std::shared_ptr<QVSimpleImageView>& imageView() const { return m_imageView; }
    const std::shared_ptr<ui::Label>& textLabel() const { return m_textLabel; }
    const std::shared_ptr<ui::Label>& detailTextLabel() const { return m_detailTextLabel; }
    const std::shared_ptr<ui::Button>& button() const { return m_button; }

    void layoutSubviews() override;
    std::string className() const override { return "QVGoodiesBannerContentView"; }

protected:
    friend class ui::View;
    explicit QVGoodiesBannerContentView(unsigned style);
    void didCreate() override;

private:
    unsigned m_style;
    std::shared_ptr<QVSimpleImageView> m_imageView;
    std::shared_ptr<ui::Label> m_textLabel;
    std::shared_ptr<ui::Label> m_detailTextLabel;
    std::shared_ptr<ui::Button> m_button;
};

// One promotion entry shown as a banner: its picture (and title in the styles that have one) over a
// button that routes the entry's link. Showing an entry fires its tracking URLs.
class QVGoodiesBanner : public ui::View {
public:
    static std::shared_ptr<QVGoodiesBanner> create(const cg::Rect& frame = {});
    static std::shared_ptr<QVGoodiesBanner> bannerWithStyle(unsigned style, std::shared_ptr<QVGoody>);

    const std::shared_ptr<QVGoody>& currentGoody() const { return m_currentGoody; }
    void setCurrentGoody(std::shared_ptr<QVGoody> goody) { m_currentGoody = std::move(goody); }
    unsigned style() const { return m_style; }
    const std::shared_ptr<QVGoodiesBannerContentView>& contentView() const { return m_contentView; }
    void setContentView(std::shared_ptr<QVGoodiesBannerContentView> view) { m_contentView = std::move(view); }
    std::shared_ptr<ui::ViewController> viewControllerForPresenting() const { return m_presenter.lock(); }
    void setViewControllerForPresenting(std::weak_ptr<ui::ViewController> presenter)
    {
        m_presenter = std::move(presenter);
    }

    void reloadDataWithStyle(unsigned style, std::shared_ptr<QVGoody>);
    void reloadData();
    void buttonClicked();

    void layoutSubviews() override;
    std::string className() const override { return "QVGoodiesBanner"; }

protected:
    friend class ui::View;
    explicit QVGoodiesBanner(const cg::Rect& frame);

private:
    std::shared_ptr<QVGoody> m_currentGoody;
    unsigned m_style { 0 };
    std::shared_ptr<QVGoodiesBannerContentView> m_contentView;
    std::weak_ptr<ui::ViewController> m_presenter;
};
