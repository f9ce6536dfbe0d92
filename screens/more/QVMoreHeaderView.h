#pragma once

#include "ui/Button.h"
#include "ui/View.h"

#include <memory>
#include <string>
#include <vector>

namespace cg {
class Image;
}
namespace ns {
class Bundle;
}

// The app kit's resource bundle ("QVAppKitResource.bundle" in the application bundle).
class QVAppKitConstants {
public:
    static std::shared_ptr<ns::Bundle> resourceBundle();
    // A picture of the bundle by its name inside it ("IconSetting").
    static std::shared_ptr<const cg::Image> imageNamed(const std::string& name);
    // The bundle table's word for `key` (empty when it has none).
    static std::string localizedString(const std::string& key);
};

// The layout settings the More page's content view reads of each block.
class QVMoreView : public ui::View {
public:
    static std::shared_ptr<QVMoreView> create(const cg::Rect& frame = {}) { return make<QVMoreView>(frame); }

    unsigned row() const { return m_row; }
    void setRow(unsigned row) { m_row = row; }
    bool mustBeLeaderOftheRow() const { return m_leader; }
    void setMustBeLeaderOftheRow(bool leader) { m_leader = leader; }
    unsigned columnCountPortrait() const { return m_columnsPortrait; }
    void setColumnCountPortrait(unsigned count) { m_columnsPortrait = count; }
    unsigned columnCountLandscape() const { return m_columnsLandscape; }
    void setColumnCountLandscape(unsigned count) { m_columnsLandscape = count; }
    float height() const { return m_height; }
    void setHeight(float height) { m_height = height; }
    virtual cg::EdgeInsets insets() const { return m_insets; }
    void setInsets(cg::EdgeInsets insets) { m_insets = insets; }
    virtual float gap() const { return m_gap; }
    void setGap(float gap) { m_gap = gap; }

    std::string className() const override { return "QVMoreView"; }

protected:
    friend class ui::View;
    using ui::View::View;

private:
    unsigned m_row { 0 };
    bool m_leader { false };
    unsigned m_columnsPortrait { 0 };
    unsigned m_columnsLandscape { 0 };
    float m_height { 0 };
    cg::EdgeInsets m_insets;
    float m_gap { 0 };
};

// One header button's description.
struct QVMoreButtonItem {
    std::string identifier;
    float fixedWidth { 0 };
    std::shared_ptr<const cg::Image> image;
    std::string title;
};

inline constexpr const char* kQVMoreButtonSettings = "kQVMoreButtonSettings";
inline constexpr const char* kQVMoreButtonFollowUs = "kQVMoreButtonFollowUs";
inline constexpr const char* kQVMoreButtonDonate = "kQVMoreButtonDonate";
inline constexpr const char* kQVMoreButtonFeedback = "kQVMoreButtonFeedback";
inline constexpr const char* kQVMoreButtonReceive = "receive";

class QVMoreButton : public ui::Button {
public:
    static std::shared_ptr<QVMoreButton> create(const cg::Rect& frame = {}) { return make<QVMoreButton>(frame); }
    const std::string& identifier() const { return m_identifier; }
    void setIdentifier(std::string identifier) { m_identifier = std::move(identifier); }
    float fixedWidth() const { return m_fixedWidth; }
    void setFixedWidth(float width) { m_fixedWidth = width; }
    void layoutSubviews() override;
    std::string className() const override { return "QVMoreButton"; }

protected:
    friend class ui::View;
    using ui::Button::Button;

private:
    std::string m_identifier;
    float m_fixedWidth { 0 };
};

class QVMoreHeaderView;

class QVMoreHeaderViewDelegate {
public:
    virtual ~QVMoreHeaderViewDelegate() = default;
    virtual void moreHeaderViewDidPressButton(QVMoreHeaderView&, QVMoreButton&) = 0;
};

// A row of header buttons sharing the width left by the fixed ones.
class QVMoreHeaderView : public ui::View {
public:
    // Without items: the kit's default ones.
    static std::shared_ptr<QVMoreHeaderView> create(
        const cg::Rect& frame, std::optional<std::vector<QVMoreButtonItem>> buttonItems = std::nullopt);
    static std::vector<QVMoreButtonItem> defaultButtonItems();

    const std::vector<std::shared_ptr<QVMoreButton>>& buttons() const { return m_buttons; }
    void setDelegate(std::weak_ptr<QVMoreHeaderViewDelegate> delegate) { m_delegate = std::move(delegate); }
    void addButtonWithItems(const std::vector<QVMoreButtonItem>&);
    void moreButtonPressed(QVMoreButton&);
    void layoutSubviews() override;
    std::string className() const override { return "QVMoreHeaderView"; }

    // The buttons' frames for a header of `bounds` (fixed widths, or 0 for a share of the rest; each
    // button `buttonHeight` tall).
    static std::vector<cg::Rect> buttonFrames(
        const cg::Rect& bounds, const std::vector<float>& fixedWidths, const std::vector<double>& buttonHeights);

protected:
    friend class ui::View;
    using ui::View::View;

private:
    std::vector<std::shared_ptr<QVMoreButton>> m_buttons;
    std::weak_ptr<QVMoreHeaderViewDelegate> m_delegate;
};
