#include "screens/timetable/VeltraneView.h"

#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/NSDate+Dovetta.h"
#include "ns/Calendar.h"
#include "ns/Clock.h"
#include "ns/ProcessInfo.h"
#include "ns/RunLoop.h"
#include "ns/String.h"
#include "ns/TimeZone.h"
#include "ns/Timer.h"
#include "ns/WorkerPool.h"
#include "screens/timetable/UIColor+Hex.h"
#include "sec/Random.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/Screen.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

namespace {

using dev::isPad;

constexpr double kPictureCornerRadius = 5;

// 06:00 on the base day (the local day of the reference date, where times of day are stored):
// where the grid's first row begins.
ns::Date originTime()
{
    // Asked at every filling of the grid; it changes only with the zone.
    static thread_local std::pair<std::shared_ptr<const ns::TimeZone::Impl>, ns::Date> s_kept;
    auto zone = ns::TimeZone::defaultTimeZone();
    if (!s_kept.first || s_kept.first != zone.impl()) {
        auto calendar = ns::Calendar::current();
        s_kept = { zone.impl(), calendar.startOfDayForDate(ns::Date(0)).addingTimeInterval(6 * 3600) };
    }
    return s_kept.second;
}

double hoursOf(const ClassTime& time)
{
    auto begin = time.beginAt(), end = time.endAt();
    if (!begin || !end)
        return 0;
    return (end->timeIntervalSinceReferenceDate() - begin->timeIntervalSinceReferenceDate()) / 3600;
}

// Where a class time's button sits on a grid of cells w by h, and how many lines its title takes.
struct ButtonPlace {
    cg::Rect frame;
    int lines;
};

ButtonPlace placeOf(const ClassTime& time, ns::Date origin, double w, double h)
{
    int column = ((time.dayOfWeek() % 7) + 13) % 7; // (dayOfWeek + 6) mod 7, for any integer
    double begin = time.beginAt() ? time.beginAt()->timeIntervalSinceReferenceDate() : 0;
    double hours = hoursOf(time);
    double top = (begin - origin.timeIntervalSinceReferenceDate()) / 3600 * h;
    return { { std::floor(w * column + 1), std::floor(top), std::floor(w - 2), std::max(0.0, std::floor(hours * h)) },
        int(std::floor(2 * std::max(0.0, hours))) };
}

// Asks a button to be laid out again when its class time's place or number of lines is not what it
// shows; says whether it asked.
bool askToPlace(ui::Button& button, const ClassTime& time, ns::Date origin, double w, double h, double hours)
{
    auto place = placeOf(time, origin, w, h);
    if (button.frame() == place.frame && button.titleLabel()->numberOfLines() == place.lines)
        return false;
    button.titleLabel()->setNumberOfLines(hours >= 1 ? 2 : 1);
    button.setNeedsLayout();
    return true;
}

std::shared_ptr<Course> courseOf(const ClassTime& time)
{
    auto courseClass = time.courseClass();
    return courseClass ? courseClass->course() : nullptr;
}

// A button's title: the course's name, and its note below (beside, on a class shorter than an hour).
std::string titleOf(const Course* course, double hours)
{
    if (!course)
        return {};
    auto note = course->note();
    if (!note)
        return course->name();
    return course->name() + (hours >= 1 ? "\n" : " ") + *note;
}

// The pictures of a course are cached by its identifier, or its name when it has none.
std::string cacheKeyOf(const Course* course)
{
    if (!course)
        return {};
    auto courseID = course->courseID();
    return !courseID.empty() ? courseID : course->name();
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

} // namespace

// A scheme of fewer than two items (only possible in imported data) repeats its one colour.
VeltraneView::SchemeColors VeltraneView::colorsOfScheme(const std::string& scheme)
{
    auto items = split(scheme, ':');
    SchemeColors colors;
    colors.top = colorWithHex(items[0]);
    colors.bottom = items.size() > 1 ? colorWithHex(items[1]) : colors.top;
    colors.title = items.size() > 2 ? colorWithHex(items[2]) : cg::Color::whiteColor();
    colors.shadow = items.size() > 3 ? colorWithHex(items[3]) : cg::Color::clear();
    return colors;
}

std::shared_ptr<VeltraneView> VeltraneView::create(const cg::Rect& frame)
{
    auto view = make<VeltraneView>(frame);
    // As the platform's initialiser: the frame goes through setFrame (which forces the height and
    // sets seven columns), then the construction values are set, three columns among them.
    view->applyFrame(frame);
    view->setupCustomInitialisation();
    view->m_dictionary.clear();
    return view;
}

VeltraneView::VeltraneView(const cg::Rect& frame)
    : View(frame)
{
}

VeltraneView::~VeltraneView()
{
    if (m_minuteTimer)
        m_minuteTimer->invalidate();
}

void VeltraneView::didMoveToWindow()
{
    View::didMoveToWindow();
    if (m_minuteTimer) {
        m_minuteTimer->invalidate();
        m_minuteTimer.reset();
    }
    if (!window())
        return;
    // The next minute's turn, then every minute; a clock that jumped ahead moves the marker once.
    double now = ns::Date::now().timeIntervalSinceReferenceDate();
    double next = (std::floor(now / 60) + 1) * 60;
    std::weak_ptr<VeltraneView> weak = std::static_pointer_cast<VeltraneView>(shared_from_this());
    m_minuteTimer = ns::Timer::createWithFireDate(next, 60, ns::Timer::Repeats::Yes, [weak](ns::Timer&) {
        if (auto self = weak.lock())
            self->layoutNowIndicator();
    });
    // Scrolling the grid does not stop the marker.
    ns::RunLoop::main()->addTimer(m_minuteTimer, ns::RunLoopCommonModes);
}

void VeltraneView::setupCustomInitialisation()
{
    m_rows = 17;
    m_columns = 3;
    m_horizontalLines = m_verticalLines = m_outerBorder = true;
    m_lineWidth = 1;
    m_lineColor = cg::Color(240 / 255.0, 240 / 255.0, 240 / 255.0, 1);
    m_nowImageView = ui::ImageView::create(cg::Image::named("Now"));
    m_backgroundImages.clear();
    m_backgroundHighlightedImages.clear();
}

void VeltraneView::setFrame(const cg::Rect& frame) { applyFrame(frame); }

void VeltraneView::applyFrame(const cg::Rect& frame)
{
    View::setFrame({ frame.x(), frame.y(), frame.width(), isPad() ? kPadHeight : kPhoneHeight });
    m_columns = 7;
}

void VeltraneView::setRows(unsigned rows)
{
    m_rows = rows;
    setNeedsLayout();
    setNeedsDisplay();
}

void VeltraneView::setColumns(unsigned columns)
{
    m_columns = columns;
    setNeedsLayout();
    setNeedsDisplay();
}

double VeltraneView::cellWidth() const { return m_columns ? bounds().width() / m_columns : 0; }
double VeltraneView::cellHeight() const { return m_rows ? bounds().height() / m_rows : 0; }

std::string VeltraneView::keyForClassTime(const ClassTime& time)
{
    auto timeID = time.timeID();
    if (!timeID.empty())
        return timeID;
    return time.objectID().uriRepresentation();
}

std::shared_ptr<ui::Button> VeltraneView::buttonForClassTime(const ClassTime& time) const
{
    auto found = m_dictionary.find(keyForClassTime(time));
    return found == m_dictionary.end() ? nullptr : found->second;
}

std::shared_ptr<ui::Button> VeltraneView::buttonWithNumberOfLines(int lines) const
{
    auto button = ui::Button::create();
    auto& label = button->titleLabel();
    label->setFont(cg::Font::boldSystemFont(isPad() ? 14 : 12));
    label->setLineBreakMode(cg::LineBreakMode::CharacterWrap);
    label->setTextAlignment(cg::TextAlignment::Center);
    label->setNumberOfLines(std::max(lines, 1));
    return button;
}

std::shared_ptr<cg::Image> VeltraneView::classPicture(
    const cg::Color& top, const cg::Color& bottom, double height, double scale)
{
    // A class that ends before it begins (possible in imported data) has no picture to draw.
    auto context = cg::BitmapContext::create({ 30, height }, scale);
    if (!context)
        return nullptr;
    // A rounded gradient tile with a faint border, masked to its corners: what a gradient layer
    // of that shape draws, drawn straight into the bitmap so that no layer (a main-thread object)
    // is needed.
    cg::Rect bounds { 0, 0, 30, height };
    context->saveState();
    context->clipToPath(cg::Path::roundedRect(bounds, kPictureCornerRadius));
    context->saveState();
    context->clipToRect(bounds);
    context->drawLinearGradient(cg::Gradient { { top, bottom }, {} }, { bounds.midX(), 0 }, { bounds.midX(), height },
        cg::GradientDrawsBeforeStartLocation | cg::GradientDrawsAfterEndLocation);
    context->restoreState();
    context->setStrokeColor(cg::Color(0, 0, 0, 0.1));
    context->setLineWidth(1);
    context->strokePath(cg::Path::roundedRect(bounds.insetBy(0.5, 0.5), kPictureCornerRadius - 0.5));
    context->restoreState();
    if (auto overlay = cg::Image::named("OverlayTableColor")) {
        cg::Size size = overlay->size();
        context->drawImage(
            overlay->stretchableImage(int(size.width / 2), int(size.height / 2)), { 0, 1, 30, height - 1 });
    }
    auto image = context->takeImage();
    return image->stretchableImage(int(image->size().width / 2), int(image->size().height / 2));
}

namespace {

// The pictures one filling lacks, drawn on worker threads while the main thread builds the
// buttons. Whatever no worker has started by the time the pictures are needed, the main thread
// draws itself, so a busy pool never holds the filling up longer than drawing them alone would.
// The batch lives until its last worker is done with it.
class PictureBatch : public std::enable_shared_from_this<PictureBatch> {
public:
    struct Job {
        cg::Color top;
        cg::Color bottom;
        double height;
    };

    PictureBatch(std::vector<Job> jobs, double scale)
        : m_jobs(std::move(jobs))
        , m_scale(scale)
        , m_pictures(m_jobs.size())
    {
    }

    void start()
    {
        if (m_jobs.empty())
            return;
        // One worker for every few pictures, and a core left for the main thread: a picture takes
        // a fraction of a millisecond, so more threads would cost more to start than they save.
        size_t cores = size_t(ns::ProcessInfo::processInfo().activeProcessorCount());
        size_t workers = std::min({ kMaxWorkers, cores - 1, m_jobs.size() / kJobsPerWorker });
        for (size_t i = 0; i < workers; ++i)
            ns::WorkerPool::shared().submit([batch = shared_from_this()] { batch->drain(); });
    }

    // Every picture, in the jobs' order; the caller draws those no worker took.
    const std::vector<std::shared_ptr<cg::Image>>& finish()
    {
        drain();
        std::unique_lock guard(m_lock);
        m_done.wait(guard, [this] { return m_finished == m_jobs.size(); });
        return m_pictures;
    }

private:
    static constexpr size_t kMaxWorkers = 6;
    static constexpr size_t kJobsPerWorker = 3;

    void drain()
    {
        size_t finished = 0;
        while (true) {
            size_t index = m_next.fetch_add(1);
            if (index >= m_jobs.size())
                break;
            auto& job = m_jobs[index];
            m_pictures[index] = VeltraneView::classPicture(job.top, job.bottom, job.height, m_scale);
            ++finished;
        }
        if (!finished)
            return;
        std::lock_guard guard(m_lock);
        m_finished += finished;
        if (m_finished == m_jobs.size())
            m_done.notify_all();
    }

    const std::vector<Job> m_jobs;
    const double m_scale;
    // Each slot is written by the one thread that took its job, and read after finish() saw every
    // job done.
    std::vector<std::shared_ptr<cg::Image>> m_pictures;
    std::atomic<size_t> m_next { 0 };
    std::mutex m_lock;
    // Guards: m_finished.
    size_t m_finished { 0 };
    std::condition_variable m_done;
};

} // namespace

namespace {

// The rows at each end of a class's picture that its rounded corners leave open at the sides.
constexpr int kEndRows = int(kPictureCornerRadius);

// A whole number of points, or a number past every grid for what is no number.
int wholePoints(double points)
{
    constexpr double kFar = 1e7;
    if (!std::isfinite(points))
        return int(kFar);
    return int(std::clamp(std::floor(points), -kFar, kFar));
}

} // namespace

VeltraneView::Spot VeltraneView::spotOf(const ClassTime& time, ns::Date origin, double w, double h, bool opaque)
{
    auto place = placeOf(time, origin, w, h);
    return { ((time.dayOfWeek() % 7) + 13) % 7, wholePoints(place.frame.y()), wholePoints(place.frame.height()),
        opaque };
}

// Every button of a column has the column's width, so what a button shows is a matter of rows: a
// row of it is hidden where a later opaque button covers that row fully, which is between its
// rounded ends, or at an end that lies exactly on the same end of the later button (both open the
// same corners). A button with no row left to show, or none inside the grid, shows nothing; and as
// a touch goes to the topmost button under it, no tap can reach it either.
std::vector<bool> VeltraneView::spotsInSight(const std::vector<Spot>& spots, int rows)
{
    struct Cover {
        // Per row: covered between a later button's ends; a later button's top end starts there,
        // its bottom end ends there.
        std::vector<uint8_t> full, tops, bottoms;
    };
    std::array<Cover, 7> columns;
    std::vector<bool> seen(spots.size(), false);
    if (rows <= 0)
        return seen;
    for (size_t i = spots.size(); i-- > 0;) {
        auto& spot = spots[i];
        int top = spot.top;
        int bottom = top + spot.height;
        int from = std::max(top, 0), to = std::min(bottom, rows);
        if (from >= to || spot.column < 0 || spot.column >= int(columns.size()))
            continue;
        auto& cover = columns[size_t(spot.column)];
        if (cover.full.empty()) {
            cover.full.assign(size_t(rows) + 1, 0);
            cover.tops = cover.full;
            cover.bottoms = cover.full;
        }
        bool ends = spot.height >= 2 * kEndRows;
        bool topCovered = ends && top >= 0 && cover.tops[size_t(top)];
        bool bottomCovered = ends && bottom <= rows && cover.bottoms[size_t(bottom)];
        bool shows = false;
        for (int y = from; y < to && !shows; ++y) {
            shows = !cover.full[size_t(y)] && !(topCovered && y < top + kEndRows)
                && !(bottomCovered && y >= bottom - kEndRows);
        }
        if (!shows)
            continue;
        seen[i] = true;
        if (!spot.opaque || !ends)
            continue;
        for (int y = std::max(from, top + kEndRows); y < std::min(to, bottom - kEndRows); ++y)
            cover.full[size_t(y)] = 1;
        if (top >= 0)
            cover.tops[size_t(top)] = 1;
        if (bottom <= rows)
            cover.bottoms[size_t(bottom)] = 1;
    }
    return seen;
}

int VeltraneView::gridRows() const { return wholePoints(std::ceil(bounds().height())); }

void VeltraneView::setClasses(std::vector<std::shared_ptr<ClassTime>> classes)
{
    std::erase(classes, nullptr);
    if (classes == m_classes && refillInPlace())
        return;
    m_classes = std::move(classes);
    fill(Colours::Draw);
}

void VeltraneView::fill(Colours colours)
{
    // Kept colours are the ones the last filling drew, and still count as drawn.
    std::unordered_set<const Course*> drawnBefore;
    if (colours == Colours::Keep) {
        for (auto& shown : m_shown) {
            if (shown.drawn && shown.course)
                drawnBefore.insert(shown.course.get());
        }
    }
    m_shown.clear();
    m_faces.clear();
    m_backgroundImages.clear();
    m_backgroundHighlightedImages.clear();
    double scale = ui::Screen::mainScreen().scale();
    auto pictureKey = [scale](const cg::Color& top, const cg::Color& bottom, double height) {
        return BackgroundKey { top.red(), top.green(), top.blue(), top.alpha(), bottom.red(), bottom.green(),
            bottom.blue(), bottom.alpha(), height, scale };
    };
    ns::Date origin = originTime();
    double w = cellWidth(), h = cellHeight();
    int rows = gridRows();

    // First what every course shows, in the order its class times come: its colours (drawing the
    // palette for courses without a scheme) and the height of its pictures, the first class time's.
    // The pictures no earlier filling drew start drawing on workers at once. Then where every class
    // time lies, and which of them can be seen.
    if (colours == Colours::Draw) {
        for (auto& time : m_classes) {
            if (auto course = courseOf(*time))
                course->setCurrentColor(std::nullopt);
        }
    }
    struct Look {
        bool drawn { false };
        bool opaque { false };
        std::string scheme;
        SchemeColors colors;
        std::string cacheKey;
    };
    // By course (null: a class time whose course is gone); a map's elements stay where they are.
    std::unordered_map<const Course*, Look> looks;
    // The height of each picture cache key's pictures: its first class time's.
    std::map<std::string, double> pictureHeights;
    const auto& palette = DataHandler::colorInfo();
    std::vector<std::string> pool(palette.begin() + std::min<size_t>(1, palette.size()), palette.end());
    auto random = m_random ? m_random : [] { return sec::Random::uniform32(); };
    std::vector<PictureBatch::Job> jobs;
    std::map<BackgroundKey, size_t> drawing;
    auto draw = [&](const cg::Color& top, const cg::Color& bottom, double height) {
        auto key = pictureKey(top, bottom, height);
        if (!m_backgroundPictures.contains(key) && drawing.emplace(key, jobs.size()).second)
            jobs.push_back({ top, bottom, height });
    };
    m_shown.reserve(m_classes.size());
    std::vector<Spot> spots;
    spots.reserve(m_classes.size());
    for (auto& time : m_classes) {
        Shown shown;
        shown.courseClass = time->courseClass();
        shown.course = shown.courseClass ? shown.courseClass->course() : nullptr;
        shown.hours = hoursOf(*time);
        auto* course = shown.course.get();
        auto [found, met] = looks.try_emplace(course);
        auto& look = found->second;
        if (met) {
            std::string scheme;
            if (course && course->currentColor()) {
                scheme = *course->currentColor();
                look.drawn = drawnBefore.contains(course);
            } else if (course && !pool.empty()) {
                size_t index = random() % pool.size();
                scheme = pool[index];
                look.drawn = true;
                course->setCurrentColor(scheme);
                pool.erase(pool.begin() + ptrdiff_t(index));
                if (pool.empty())
                    pool = palette;
            } else if (!palette.empty()) {
                // A class time whose course is gone shows the grey default and no title.
                scheme = palette.front();
            }
            look.colors = colorsOfScheme(scheme);
            look.scheme = std::move(scheme);
            look.cacheKey = cacheKeyOf(course);
            auto [height, first] = pictureHeights.try_emplace(look.cacheKey, shown.hours * h);
            if (first) {
                draw(look.colors.top, look.colors.bottom, height->second);
                draw(look.colors.bottom, look.colors.top, height->second);
            }
            // A picture of a height the grid holds is drawn whole, and hides what lies below it
            // unless one of its colours lets it through.
            look.opaque = look.colors.top.alpha() >= 1 && look.colors.bottom.alpha() >= 1 && height->second >= 1
                && height->second <= rows;
        }
        shown.drawn = look.drawn;
        shown.spot = spotOf(*time, origin, w, h, look.opaque);
        spots.push_back(shown.spot);
        m_shown.push_back(std::move(shown));
    }
    auto batch = std::make_shared<PictureBatch>(std::move(jobs), scale);
    batch->start();
    auto seen = spotsInSight(spots, rows);
    std::vector<size_t> inSight;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i])
            inSight.push_back(i);
    }

    // Then the buttons, while the pictures are drawn. The buttons of class times shown before
    // serve them again, so that a filling that changes little rebuilds little; a button a touch
    // holds is replaced, as every button was before.
    auto previous = std::move(m_dictionary);
    m_dictionary.clear();
    m_dictionary.reserve(inSight.size());
    std::unordered_map<std::string, std::shared_ptr<ui::Button>> reused;
    reused.reserve(inSight.size());
    m_faces.resize(inSight.size());
    for (size_t k = 0; k < inSight.size(); ++k) {
        auto& face = m_faces[k];
        m_shown[inSight[k]].face = int(k);
        face.key = keyForClassTime(*m_classes[inSight[k]]);
        auto found = previous.find(face.key);
        if (found != previous.end() && found->second->state() == ui::ControlStateNormal) {
            reused.emplace(face.key, found->second);
            previous.erase(found);
        }
    }
    // Whether the grid has to be laid out again: a button came, went, moved or changed its size.
    bool relayout = false;
    // A kept button is told only what changed: setting what it already shows would lay it out
    // and draw it again for nothing.
    std::vector<std::shared_ptr<ui::View>> order;
    order.reserve(inSight.size() + 1);
    std::vector<bool> fresh;
    fresh.reserve(inSight.size());
    for (size_t k = 0; k < inSight.size(); ++k) {
        auto& time = *m_classes[inSight[k]];
        auto& shown = m_shown[inSight[k]];
        auto& face = m_faces[k];
        auto& look = looks.at(shown.course.get());
        std::shared_ptr<ui::Button> button;
        bool made = false;
        if (auto found = reused.find(face.key); found != reused.end()) {
            button = found->second;
            reused.erase(found);
            relayout |= askToPlace(*button, time, origin, w, h, shown.hours);
        } else {
            made = true;
            relayout = true;
            button = buttonWithNumberOfLines(shown.hours >= 1 ? 2 : 1);
            std::weak_ptr<VeltraneView> weakSelf = std::static_pointer_cast<VeltraneView>(shared_from_this());
            button->addTarget(
                this,
                [weakSelf](ui::Control& sender) {
                    if (auto self = weakSelf.lock())
                        self->handleTap(sender);
                },
                ui::ControlEventTouchUpInside);
        }
        face.title = titleOf(shown.course.get(), shown.hours);
        showTitle(*button, face.title, look.colors.title, look.colors.shadow, made);
        face.cacheKey = look.cacheKey;
        face.scheme = look.scheme;
        face.colors = look.colors;
        face.button = button;
        m_dictionary[face.key] = button;
        order.push_back(std::move(button));
        fresh.push_back(made);
    }

    // Last the pictures. The caches are keyed by course: one rendering serves every class time of
    // the course, so the first class time's height sets the picture, stretched for the others (a
    // course whose first picture could not be drawn tries the height of the class time shown).
    const auto& drawn = batch->finish();
    BackgroundPictures pictures;
    auto background = [&](const cg::Color& top, const cg::Color& bottom, double height) {
        auto key = pictureKey(top, bottom, height);
        if (auto found = pictures.find(key); found != pictures.end())
            return found->second;
        std::shared_ptr<cg::Image> picture;
        if (auto kept = m_backgroundPictures.find(key); kept != m_backgroundPictures.end())
            picture = kept->second;
        else if (auto started = drawing.find(key); started != drawing.end())
            picture = drawn[started->second];
        else
            picture = classPicture(top, bottom, height, scale);
        pictures.emplace(key, picture);
        return picture;
    };
    for (size_t k = 0; k < inSight.size(); ++k) {
        auto& face = m_faces[k];
        auto normal = m_backgroundImages[face.cacheKey];
        auto highlighted = m_backgroundHighlightedImages[face.cacheKey];
        if (!normal || !highlighted) {
            for (double height : { pictureHeights[face.cacheKey], m_shown[inSight[k]].hours * h }) {
                normal = background(face.colors.top, face.colors.bottom, height);
                highlighted = background(face.colors.bottom, face.colors.top, height);
                if (normal && highlighted)
                    break;
            }
            m_backgroundImages[face.cacheKey] = normal;
            m_backgroundHighlightedImages[face.cacheKey] = highlighted;
        }
        auto& button = *face.button;
        for (auto [state, picture] : { std::pair { unsigned(ui::ControlStateNormal), &normal },
                 { unsigned(ui::ControlStateHighlighted), &highlighted },
                 { unsigned(ui::ControlStateSelected), &highlighted } }) {
            if (fresh[k] || button.backgroundImageForState(state) != *picture)
                button.setBackgroundImage(*picture, state);
        }
    }
    m_backgroundPictures = std::move(pictures);
    order.push_back(m_nowImageView);
    // The class times' order is the drawing order: later ones lie over earlier ones they overlap.
    // The buttons that went, came or moved are arranged in one pass: a week of many classes whose
    // next week or edit moves most of them would otherwise pass over every button for each.
    if (subviews() != order) {
        arrangeSubviews(std::move(order));
        relayout = true;
    }
    // What the filling read, as of now: reading may have loaded objects from the store.
    for (size_t i = 0; i < m_shown.size(); ++i)
        m_shown[i].noteGenerations(*m_classes[i]);
    m_shownGrid = shownGrid(scale, origin);
    finishFilling(relayout, origin);
}

void VeltraneView::finishFilling(bool relayout, ns::Date origin)
{
    if (!relayout) {
        // Every button is where it was: only the marker follows the clock, as a layout would move it.
        layoutNowIndicator(origin);
        return;
    }
    setNeedsLayout();
    setNeedsDisplay();
}

void VeltraneView::showTitle(
    ui::Button& button, const std::string& title, const cg::Color& color, const cg::Color& shadow, bool made)
{
    if (made || button.titleForState(ui::ControlStateNormal) != title)
        button.setTitle(title, ui::ControlStateNormal);
    double luma = (299 * color.red() + 587 * color.green() + 114 * color.blue()) / 1000;
    cg::Size shadowOffset = luma < 0.8 ? cg::Size { 0, 1 } : cg::Size { 0, -1 };
    if (made || button.titleLabel()->shadowOffset() != shadowOffset)
        button.titleLabel()->setShadowOffset(shadowOffset);
    if (made || button.titleColorForState(ui::ControlStateNormal) != color)
        button.setTitleColor(color, ui::ControlStateNormal);
    if (made || button.titleShadowColorForState(ui::ControlStateNormal) != shadow)
        button.setTitleShadowColor(shadow, ui::ControlStateNormal);
}

void VeltraneView::Shown::noteGenerations(const ClassTime& time)
{
    generations = { time.valuesGeneration(), courseClass ? courseClass->valuesGeneration() : 0,
        course ? course->valuesGeneration() : 0 };
}

bool VeltraneView::Shown::isCurrent(const ClassTime& time) const
{
    return generations[0] == time.valuesGeneration()
        && generations[1] == (courseClass ? courseClass->valuesGeneration() : 0)
        && generations[2] == (course ? course->valuesGeneration() : 0);
}

std::array<double, 4> VeltraneView::shownGrid(double scale, ns::Date origin) const
{
    return { cellWidth(), cellHeight(), scale, origin.timeIntervalSinceReferenceDate() };
}

// The same class times again, whose objects changed at most in what their buttons' titles and
// places show, with every class time seen as before: those buttons are told, the others left
// alone. Anything more (new colours or pictures, other buttons, a course drawing from the palette,
// a class time out of sight that changed, a move that changes what is seen) is left to a full
// filling, before anything is changed.
bool VeltraneView::refillInPlace()
{
    ns::Date origin = originTime();
    if (m_shown.size() != m_classes.size() || m_shownGrid != shownGrid(ui::Screen::mainScreen().scale(), origin))
        return false;
    // A course drawing from the palette draws afresh at every filling.
    for (auto& shown : m_shown) {
        if (shown.drawn)
            return false;
    }
    auto& views = subviews();
    if (views.size() != m_faces.size() + 1 || views.back() != m_nowImageView)
        return false;
    for (size_t k = 0; k < m_faces.size(); ++k) {
        if (views[k] != m_faces[k].button || m_faces[k].button->state() != ui::ControlStateNormal)
            return false;
    }
    struct Change {
        size_t index;
        Shown now;
        Face face;
    };
    std::vector<Change> changes;
    bool moved = false;
    double w = cellWidth(), h = cellHeight();
    for (size_t i = 0; i < m_classes.size(); ++i) {
        auto& shown = m_shown[i];
        auto& time = *m_classes[i];
        if (shown.isCurrent(time))
            continue;
        if (shown.face < 0)
            return false;
        auto& face = m_faces[size_t(shown.face)];
        Shown now;
        Face nowFace;
        now.courseClass = time.courseClass();
        now.course = now.courseClass ? now.courseClass->course() : nullptr;
        std::string scheme;
        if (now.course) {
            auto own = now.course->colorInfo();
            if (!own)
                return false;
            scheme = *own;
        } else if (!DataHandler::colorInfo().empty()) {
            scheme = DataHandler::colorInfo().front();
        }
        now.hours = hoursOf(time);
        nowFace.key = keyForClassTime(time);
        nowFace.cacheKey = cacheKeyOf(now.course.get());
        if (scheme != face.scheme || nowFace.key != face.key || nowFace.cacheKey != face.cacheKey
            || now.hours != shown.hours)
            return false;
        nowFace.scheme = std::move(scheme);
        nowFace.colors = face.colors;
        nowFace.title = titleOf(now.course.get(), now.hours);
        nowFace.button = face.button;
        now.spot = spotOf(time, origin, w, h, shown.spot.opaque);
        now.face = shown.face;
        moved |= now.spot != shown.spot;
        changes.push_back({ i, std::move(now), std::move(nowFace) });
    }
    if (moved) {
        std::vector<Spot> spots;
        spots.reserve(m_shown.size());
        for (auto& shown : m_shown)
            spots.push_back(shown.spot);
        for (auto& change : changes)
            spots[change.index] = change.now.spot;
        auto seen = spotsInSight(spots, gridRows());
        for (size_t i = 0; i < m_shown.size(); ++i) {
            if (seen[i] != (m_shown[i].face >= 0))
                return false;
        }
    }

    bool relayout = false;
    for (auto& [index, now, face] : changes) {
        auto& time = *m_classes[index];
        auto& button = *face.button;
        if (now.course)
            now.course->setCurrentColor(std::nullopt);
        showTitle(button, face.title, face.colors.title, face.colors.shadow, false);
        relayout |= askToPlace(button, time, origin, w, h, now.hours);
        now.noteGenerations(time);
        m_faces[size_t(now.face)] = std::move(face);
        m_shown[index] = std::move(now);
    }
    finishFilling(relayout, origin);
    return true;
}

void VeltraneView::shuffleColors() { setClasses(m_classes); }

void VeltraneView::layoutNowIndicator() { layoutNowIndicator(originTime()); }

void VeltraneView::layoutNowIndicator(ns::Date origin)
{
    ns::Date now = ns::Date::now();
    double t = Dovetta::timeWithoutDate(now).timeIntervalSinceReferenceDate() - origin.timeIntervalSinceReferenceDate();
    if (t <= 0)
        t += 86400;
    double y = t / 3600 * cellHeight();
    int weekday = ns::Calendar::current().component(ns::CalendarUnit::Weekday, now);
    int column = (weekday + 5) % 7;
    cg::Size size = m_nowImageView->bounds().size;
    m_nowImageView->setFrame({ std::floor(cellWidth() * column + (cellWidth() - size.width) / 2),
        std::floor(y - size.height + 12), size.width, size.height });
}

void VeltraneView::layoutSubviews()
{
    View::layoutSubviews();
    ns::Date origin = originTime();
    layoutNowIndicator(origin);
    double w = cellWidth(), h = cellHeight();
    // Rows of another height, or the day of another zone, change what lies under what.
    if (!m_shown.empty() && (m_shownGrid[1] != h || m_shownGrid[3] != origin.timeIntervalSinceReferenceDate()))
        fill(Colours::Keep);
    for (size_t i = 0; i < m_shown.size(); ++i) {
        if (m_shown[i].face < 0)
            continue;
        auto& button = m_faces[size_t(m_shown[i].face)].button;
        auto place = placeOf(*m_classes[i], origin, w, h);
        button->setFrame(place.frame);
        button->titleLabel()->setNumberOfLines(place.lines);
        ui::Transaction::begin();
        ui::Transaction::setDisableActions(true);
        for (auto& sublayer : button->layer()->sublayers()) {
            if (dynamic_cast<ui::GradientLayer*>(sublayer.get())) {
                cg::Rect b = button->layer()->bounds();
                sublayer->setFrame({ b.x(), b.y(), b.width(), b.height() * 2 });
            }
        }
        ui::Transaction::commit();
    }
    setNeedsDisplay();
}

void VeltraneView::drawRect(cg::Context& context, const cg::Rect& rect)
{
    if (!m_rows || !m_columns)
        return;
    double w = cellWidth(), h = cellHeight();
    context.setFillColor(cg::Color::white(247 / 255.0, 1));
    for (double x = w; x < rect.width(); x += 2 * w)
        context.fillRect({ x, 0, w, rect.height() });

    context.setStrokeColor(m_lineColor);
    context.setLineWidth(m_lineWidth);
    double half = m_lineWidth / 2;
    cg::Path path;
    // Two elements a line, and the closing one.
    path.reserve(2 * ((m_horizontalLines ? m_rows + 1 : 0u) + (m_verticalLines ? m_columns + 1 : 0u)) + 1);
    if (m_horizontalLines) {
        for (unsigned i = 0; i <= m_rows; ++i) {
            if ((i == 0 || i == m_rows) && !m_outerBorder)
                continue;
            double y = i == m_rows ? rect.maxY() - half : rect.minY() + half + i * h;
            path.moveTo({ rect.minX(), y });
            path.lineTo({ bounds().width(), y });
        }
    }
    if (m_verticalLines) {
        for (unsigned i = 0; i <= m_columns; ++i) {
            if ((i == 0 || i == m_columns) && !m_outerBorder)
                continue;
            double x = i == m_columns ? rect.maxX() - half : rect.minX() + half + i * w;
            path.moveTo({ x, rect.minY() });
            path.lineTo({ x, bounds().height() });
        }
    }
    path.close();
    context.drawPath(path, cg::PathDrawingMode::FillStroke);
}

void VeltraneView::handleTap(ui::Control& sender)
{
    for (size_t i = 0; i < m_shown.size(); ++i) {
        if (m_shown[i].face >= 0 && m_faces[size_t(m_shown[i].face)].button.get() == &sender) {
            if (auto delegate = m_delegate.lock())
                delegate->didSelectTime(m_classes[i]);
            return;
        }
    }
}

void VeltraneView::buttonAddShine(const std::shared_ptr<ui::Button>& button)
{
    auto shine = ui::GradientLayer::create();
    shine->setFrame(button->layer()->bounds());
    shine->setColors({ cg::Color::white(1, 0.1), cg::Color::white(1, 0.1), cg::Color::white(1, 0) });
    shine->setLocations({ 0, 0.5, 1 });
    button->layer()->insertSublayerBelow(shine, button->titleLabel()->layer().get());
}
