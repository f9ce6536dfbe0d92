#pragma once

#include "ns/Date.h"
#include "ui/View.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ns {
class Timer;
}

namespace cg {
class Image;
}
namespace ui {
class Button;
class Control;
class ImageView;
} // namespace ui
class ClassTime;
class Course;
class CourseClass;

// What the week screen hears from the grid.
class VeltraneViewDelegate {
public:
    virtual ~VeltraneViewDelegate() = default;
    virtual void didSelectTime(const std::shared_ptr<ClassTime>&) = 0;
};

// The week grid: seven day columns (Monday first) by seventeen hour rows from 06:00, every class
// time of the week a button placed by weekday, begin time and duration, coloured by its course's
// colour scheme, with the "Now" marker at the current weekday and time of day.
//
// Its height is the grid's own (510 points on the phone, 665 on the pad) whatever frame it is
// given; the width is the week screen's to choose. Every filling (setClasses) shows each class
// time that can be seen on a button (the one it had, when it had one) and gives each course two
// background images, rendered unless the last filling had the same (on worker threads while the
// buttons are built); a course without a scheme of its own gets a fresh one drawn at random from
// the palette. A class time that would show nothing (outside the grid's hours, or wholly beneath
// later class times of its day whose pictures cover it) gets no button: none could be seen or
// tapped, and a week of thousands of classes in a few places would otherwise build thousands of
// buttons. A button is told only what changed, and only a button that moves is laid out again.
// Main thread only.
class VeltraneView : public ui::View {
public:
    static constexpr double kPhoneHeight = 510;
    static constexpr double kPadHeight = 665;

    static std::shared_ptr<VeltraneView> create(const cg::Rect& frame);

    void setFrame(const cg::Rect&) override;

    unsigned rows() const { return m_rows; }
    void setRows(unsigned rows);
    unsigned columns() const { return m_columns; }
    void setColumns(unsigned columns);
    bool horizontalLines() const { return m_horizontalLines; }
    void setHorizontalLines(bool lines) { m_horizontalLines = lines; }
    bool verticalLines() const { return m_verticalLines; }
    void setVerticalLines(bool lines) { m_verticalLines = lines; }
    bool outerBorder() const { return m_outerBorder; }
    void setOuterBorder(bool border) { m_outerBorder = border; }
    double lineWidth() const { return m_lineWidth; }
    void setLineWidth(double width) { m_lineWidth = width; }
    const cg::Color& lineColor() const { return m_lineColor; }
    void setLineColor(const cg::Color& color) { m_lineColor = color; }
    std::shared_ptr<VeltraneViewDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<VeltraneViewDelegate> delegate) { m_delegate = std::move(delegate); }
    const std::shared_ptr<ui::ImageView>& nowIndicator() const { return m_nowImageView; }

    // Bounds width / columns (0 without columns) and bounds height / rows (0 without rows).
    double cellWidth() const;
    double cellHeight() const;

    const std::vector<std::shared_ptr<ClassTime>>& classes() const { return m_classes; }
    void setClasses(std::vector<std::shared_ptr<ClassTime>>);
    // Fills the grid again with the same classes: new random colours for every course without a
    // scheme of its own.
    void shuffleColors();
    void layoutNowIndicator();
    std::shared_ptr<ui::Button> buttonWithNumberOfLines(int lines) const;
    void handleTap(ui::Control& sender);
    // A translucent white sheen over a button.
    void buttonAddShine(const std::shared_ptr<ui::Button>&);

    // The button that shows a class time (by its key), for the week screen and tests; nothing for a
    // class time out of sight.
    std::shared_ptr<ui::Button> buttonForClassTime(const ClassTime&) const;
    // The key of a class time: its timeID, or its object ID's URI when it has none.
    static std::string keyForClassTime(const ClassTime&);
    // The picture behind a class's button: a rounded gradient from `top` to `bottom`, 30 points
    // wide and `height` tall at `scale`, stretchable from its middle; nothing for a height with no
    // pixels. Pure drawing, safe on any thread: a filling draws the pictures it lacks on workers.
    static std::shared_ptr<cg::Image> classPicture(
        const cg::Color& top, const cg::Color& bottom, double height, double scale);

    // Where the palette draws come from (a uniform 32-bit value); the platform's random source
    // unless a test sets its own.
    using RandomSource = std::function<uint32_t()>;
    void setRandomSourceForTesting(RandomSource source) { m_random = std::move(source); }

    void layoutSubviews() override;
    void drawRect(cg::Context&, const cg::Rect&) override;
    // While the grid is in a window its marker follows the clock: it moves at every minute's turn,
    // midnight included, with nothing else asking it to.
    void didMoveToWindow() override;
    std::string className() const override { return "VeltraneView"; }
    ~VeltraneView() override;

protected:
    friend class ui::View;
    explicit VeltraneView(const cg::Rect& frame);

private:
    // The colours of a scheme "top:bottom[:title[:shadow]]".
    struct SchemeColors {
        cg::Color top, bottom, title, shadow;
    };
    static SchemeColors colorsOfScheme(const std::string&);
    // Where a class time's button lies, in whole points of the grid: its column, its top and its
    // height; and whether its picture hides what lies below it.
    struct Spot {
        int column { 0 };
        int top { 0 };
        int height { 0 };
        bool opaque { false };
        bool operator==(const Spot&) const = default;
    };
    static Spot spotOf(const ClassTime&, ns::Date origin, double cellWidth, double cellHeight, bool opaque);
    // Which of the spots (in drawing order: a later one lies over an earlier one) show anything on a
    // grid `rows` points tall.
    static std::vector<bool> spotsInSight(const std::vector<Spot>&, int rows);
    // What the last filling read of a class time, and from which objects: a filling with the same
    // class times tells by the objects' values generations which of them changed.
    struct Shown {
        std::shared_ptr<CourseClass> courseClass;
        std::shared_ptr<Course> course;
        std::array<uint64_t, 3> generations {}; // of the class time, its class and its course
        bool drawn { false }; // the course's colours were drawn from the palette
        double hours { 0 };
        Spot spot;
        // What its button shows (an index of m_faces); none (-1) for a class time out of sight.
        int face { -1 };

        void noteGenerations(const ClassTime&);
        bool isCurrent(const ClassTime&) const;
    };
    // What the button of a class time in sight shows.
    struct Face {
        std::string key;
        std::string cacheKey;
        std::string title;
        std::string scheme;
        SchemeColors colors;
        std::shared_ptr<ui::Button> button;
    };

    void setupCustomInitialisation();
    void applyFrame(const cg::Rect&);
    // Whether a filling draws new palette colours for the courses without a scheme, or keeps those
    // the last one drew (a filling again for other rows).
    enum class Colours { Draw, Keep };
    void fill(Colours);
    bool refillInPlace();
    int gridRows() const;
    // Ends a filling: the grid is laid out and drawn again when a button was asked to move.
    void finishFilling(bool relayout, ns::Date origin);
    static void showTitle(ui::Button&, const std::string& title, const cg::Color&, const cg::Color& shadow, bool made);
    // The cells, the scale and the first row's time a filling places its buttons by.
    std::array<double, 4> shownGrid(double scale, ns::Date origin) const;
    void layoutNowIndicator(ns::Date origin);

    unsigned m_rows { 17 };
    unsigned m_columns { 3 };
    bool m_horizontalLines { true };
    bool m_verticalLines { true };
    bool m_outerBorder { true };
    double m_lineWidth { 1 };
    cg::Color m_lineColor { 240 / 255.0, 240 / 255.0, 240 / 255.0, 1 };
    std::unordered_map<std::string, std::shared_ptr<ui::Button>> m_dictionary;
    std::shared_ptr<ui::ImageView> m_nowImageView;
    std::map<std::string, std::shared_ptr<cg::Image>> m_backgroundImages;
    std::map<std::string, std::shared_ptr<cg::Image>> m_backgroundHighlightedImages;
    // The class pictures of the last filling by what decides their pixels: both colours' components,
    // the height and the screen's scale. The next filling renders only the pictures it lacks.
    using BackgroundKey = std::array<double, 10>;
    using BackgroundPictures = std::map<BackgroundKey, std::shared_ptr<cg::Image>>;
    BackgroundPictures m_backgroundPictures;
    std::vector<std::shared_ptr<ClassTime>> m_classes;
    // One for each class time, in the classes' order.
    std::vector<Shown> m_shown;
    // One for each class time in sight, in the classes' order, which is the buttons' order.
    std::vector<Face> m_faces;
    std::array<double, 4> m_shownGrid {};
    std::weak_ptr<VeltraneViewDelegate> m_delegate;
    RandomSource m_random;
    std::shared_ptr<ns::Timer> m_minuteTimer;
};
