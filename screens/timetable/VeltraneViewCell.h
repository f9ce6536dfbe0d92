#pragma once

#include "ui/TableViewCell.h"

#include <memory>
#include <string>

namespace ui {
class Label;
}

// A row of the class list: the course's name and note on the left, the class's times and its week
// status on the right. A finished class is drawn greyed; a class due this week shows no status.
class VeltraneViewCell : public ui::TableViewCell {
public:
    static std::shared_ptr<VeltraneViewCell> create(ui::TableViewCellStyle, std::string reuseIdentifier);

    bool isExpired() const { return m_isExpired; }
    void setIsExpired(bool expired)
    {
        m_isExpired = expired;
        setNeedsLayout();
    }
    bool isActive() const { return m_isActive; }
    void setIsActive(bool active)
    {
        m_isActive = active;
        setNeedsLayout();
    }

    const std::shared_ptr<ui::Label>& nameLabel() const { return m_nameLabel; }
    const std::shared_ptr<ui::Label>& noteLabel() const { return m_noteLabel; }
    const std::shared_ptr<ui::Label>& timeLabel() const { return m_timeLabel; }
    const std::shared_ptr<ui::Label>& statusLabel() const { return m_statusLabel; }

    void layoutSubviews() override;
    std::string className() const override { return "VeltraneViewCell"; }

protected:
    friend class ui::View;
    explicit VeltraneViewCell(std::string reuseIdentifier);
    void didCreate() override;

private:
    bool m_isExpired { false };
    bool m_isActive { false };
    std::shared_ptr<ui::Label> m_nameLabel;
    std::shared_ptr<ui::Label> m_noteLabel;
    std::shared_ptr<ui::Label> m_timeLabel;
    std::shared_ptr<ui::Label> m_statusLabel;
};
