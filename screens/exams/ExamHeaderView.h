#pragma once

#include "ui/View.h"

#include <memory>

class Exam;

// The countdown above the phone's exam list: the top exam's name and the days left to it, or the
// word for today or for an exam that is over.
class ExamHeaderView : public ui::View {
public:
    static constexpr double kHeight = 164;
    // Room kept between the countdown's unit and the header's right edge.
    static constexpr double kUnitMargin = 8;

    static std::shared_ptr<ExamHeaderView> create(const cg::Rect& frame);

    const std::shared_ptr<Exam>& exam() const { return m_exam; }
    void setExam(std::shared_ptr<Exam>);

    void drawRect(cg::Context&, const cg::Rect&) override;
    std::string className() const override { return "ExamHeaderView"; }

protected:
    friend class ui::View;
    using ui::View::View;

private:
    std::shared_ptr<Exam> m_exam;
};
