#pragma once

#include "ui/TableViewCell.h"

#include <memory>

namespace ui {
class ImageView;
class Label;
} // namespace ui
class Exam;

// A row of the exams tab: an exam with its name, date, place and days left, or an entry of the
// public test list ("TestCell", "AdCell"), which the list fills itself.
class ExamTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kExamCell = "ExamCell";
    static constexpr const char* kTestCell = "TestCell";
    static constexpr const char* kAdCell = "AdCell";

    static std::shared_ptr<ExamTableViewCell> create(std::string reuseIdentifier);

    const std::shared_ptr<ui::Label>& nameLabel() const { return m_nameLabel; }
    const std::shared_ptr<ui::Label>& dateLabel() const { return m_dateLabel; }
    const std::shared_ptr<ui::Label>& placeLabel() const { return m_placeLabel; }
    const std::shared_ptr<ui::Label>& countDownLabel() const { return m_countDownLabel; }
    const std::shared_ptr<ui::Label>& dayLabel() const { return m_dayLabel; }
    const std::shared_ptr<ui::ImageView>& happyView() const { return m_happyView; }

    const std::shared_ptr<Exam>& exam() const { return m_exam; }
    void setExam(std::shared_ptr<Exam>);
    // The two background pictures by name.
    void setBackgroundImages(const char* normal, const char* selected);
    const std::string& backgroundImageName() const { return m_backgroundName; }

    void prepareForReuse() override;
    void layoutSubviews() override;
    std::string className() const override { return "ExamTableViewCell"; }

protected:
    friend class ui::View;
    explicit ExamTableViewCell(std::string reuseIdentifier);
    void didCreate() override;

private:
    std::shared_ptr<ui::Label> m_nameLabel;
    std::shared_ptr<ui::Label> m_dateLabel;
    std::shared_ptr<ui::Label> m_placeLabel;
    std::shared_ptr<ui::Label> m_countDownLabel;
    std::shared_ptr<ui::Label> m_dayLabel;
    std::shared_ptr<ui::ImageView> m_happyView;
    std::shared_ptr<Exam> m_exam;
    std::string m_backgroundName;
};
