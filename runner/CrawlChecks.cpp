/*
 * Looks over the windows on the screen and a report of the store for states that should not occur,
 * and answers with a sentence about the first one found, or with nothing. The checks of the screen
 * mostly walk the list from shownViews(), which flattens the windows from the top down, while
 * reachAt() tells what a finger at a point would touch. TypedTexts remembers field texts from one
 * step to the next, LanguageCheck gathers its known words once when made, and checkStoreValues()
 * compares with a map that its caller keeps between calls.
 */
#include "runner/CrawlChecks.h"

#include "screens/exams/ExamPageView.h"
#include "screens/exams/ExamTableViewCell.h"

#include "model/Exam.h"
#include "model/TimetableModel.h"
#include "ns/Data.h"
#include "ns/Format.h"
#include "ns/String.h"
#include "ns/StringsFile.h"
#include "ui/AlertView.h"
#include "ui/Button.h"
#include "ui/Control.h"
#include "ui/Keyboard.h"
#include "ui/Label.h"
#include "ui/ScreenTaps.h"
#include "ui/TableViewCell.h"
#include "ui/TextField.h"
#include "ui/ViewController.h"
#include "ui/WebView.h"
#include "ui/Window.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A view drawn at 1/100 of its opacity or less is not seen, as hit-testing counts it.
bool isShownAlone(const ui::View& view) { return !view.isHidden() && view.alpha() > 0.01; }

// Converting to no view gives the window's coordinates, so the window's own origin is added to
// reach the screen's. A view at (5, 5) in a window placed at (0, 20) comes out at (5, 25).
cg::Rect screenRectOf(const ui::View& view, const ui::Window& window)
{
    auto frame = view.convertRect(view.bounds(), nullptr);
    return frame.offsetBy(window.frame().x(), window.frame().y());
}

// Lists a view before its subviews, and leaves out the whole subtree of a hidden or transparent
// one. A view with an empty visible rectangle is still listed, since subviews may stick out of it,
// so callers must test for emptiness themselves.
void collectShown(const std::shared_ptr<ui::View>& view, const std::shared_ptr<ui::Window>& window,
    const cg::Rect& clip, std::vector<ShownView>& out)
{
    if (!isShownAlone(*view))
        return;
    auto frame = screenRectOf(*view, *window);
    auto visible = frame.intersection(clip);
    out.push_back({ view, window, visible });
    // Only a view that clips narrows the area for what lies in it; the subviews of any other view
    // may draw outside its frame and keep the wider clip.
    auto inner = view->clipsToBounds() ? visible : clip;
    // Nothing below a clipping view can show once its own visible part is empty, so its subtree is
    // not walked.
    if (view->clipsToBounds() && inner.isEmpty())
        return;
    for (auto& subview : view->subviews())
        collectShown(subview, window, inner, out);
}

// Only the first text of the view is quoted. The temporary string behind c_str() lives until the
// whole return expression is done, so the pointer is still valid while the text is formatted.
std::string describe(const ui::View& view, const cg::Rect& rect)
{
    auto texts = ui::textsOf(view);
    return ns::format("%s%s at (%g %g; %g %g)", view.className().c_str(),
        texts.empty() ? "" : (" \"" + texts.front() + "\"").c_str(), rect.x(), rect.y(), rect.width(), rect.height());
}

// Switching interaction off on a view switches it off for everything inside, so each ancestor has
// to allow it as well as the view itself.
bool isInteractive(const ui::View& view)
{
    for (auto* at = &view; at; at = at->superview().get()) {
        if (!at->isUserInteractionEnabled())
            return false;
    }
    return true;
}

std::string readWhole(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream out;
    out << file.rdbuf();
    return out.str();
}

// A file that is missing or does not parse gives an empty table rather than an error, and values
// that are not strings are dropped.
std::map<std::string, std::string> readTable(const fs::path& path)
{
    std::map<std::string, std::string> table;
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return table;
    auto contents = readWhole(path);
    auto parsed = ns::parseStringsFile(ns::Data(contents.data(), contents.size()));
    if (parsed.isError())
        return table;
    for (auto& [key, value] : parsed.value()) {
        if (value.isString())
            table[key] = value.string();
    }
    return table;
}

// The runs of two or more Latin letters of a text, lowercased.
std::vector<std::string> latinWords(const std::string& text)
{
    std::vector<std::string> found;
    std::string word;
    auto flush = [&] {
        if (word.size() >= 2)
            found.push_back(ns::lowercaseString(word));
        word.clear();
    };
    // Digits, spaces and the bytes of Chinese characters all end a word: "iPad 2的WiFi" gives
    // "ipad" and "wifi". The cast is needed because isalpha() is undefined for negative values,
    // which bytes above 127 can be in a plain char.
    for (char c : text) {
        if (std::isalpha(static_cast<unsigned char>(c)))
            word += c;
        else
            flush();
    }
    // A word that runs to the end of the text has no separator after it, so it is taken here.
    flush();
    return found;
}

// Takes values at any depth but not dictionary keys. The newline after each string keeps the end
// of one from joining the start of the next when the result is searched.
void collectStrings(const ns::Value& value, std::string& out)
{
    if (value.isString()) {
        out += value.string();
        out += '\n';
    } else if (value.isArray()) {
        for (auto& element : value.array())
            collectStrings(element, out);
    } else if (value.isDictionary()) {
        for (auto& [key, element] : value.dictionary())
            collectStrings(element, out);
    }
}

Finding checkStrings(const ns::Value& value, const std::string& where)
{
    if (value.isString()) {
        if (!ns::isValidUtf8(value.string()))
            return where + " is not valid UTF-8";
    } else if (value.isArray()) {
        for (size_t i = 0; i < value.array().size(); ++i) {
            if (auto found = checkStrings(value.array()[i], ns::format("%s[%zu]", where.c_str(), i)))
                return found;
        }
    } else if (value.isDictionary()) {
        for (auto& [key, element] : value.dictionary()) {
            if (auto found = checkStrings(element, where + "." + key))
                return found;
        }
    }
    return std::nullopt;
}

// The nearest view controller that holds a view.
const ui::ViewController* controllerHolding(const ui::View& view)
{
    for (auto* at = &view; at; at = at->superview().get()) {
        // A controller is the next responder of its own root view, so the first ancestor that
        // answers with a controller gives the nearest one.
        if (auto* controller = dynamic_cast<ui::ViewController*>(at->nextResponder()))
            return controller;
    }
    return nullptr;
}

// Two views that are both held by no controller count as being on the same screen, since both
// lookups give null.
bool sameScreen(const ui::View& a, const ui::View& b) { return controllerHolding(a) == controllerHolding(b); }

} // namespace

// The window's frame, in screen coordinates, cut off at the top of the keyboard. A 480 point high
// window with the keyboard starting at 264 keeps a height of 264; max() stops the height from
// going negative. Windows of alert level and above keep their whole frame.
cg::Rect reachableArea(const ui::Window& window)
{
    auto area = window.frame();
    if (window.windowLevel() < ui::WindowLevelAlert) {
        if (auto keyboard = ui::Keyboard::frameInWindow(window); !keyboard.isEmpty())
            area.size.height = std::max(0.0, keyboard.minY() + window.frame().y() - area.minY());
    }
    return area;
}

// Windows are listed lowest first, so walking backwards asks the topmost first. A window whose
// hit-test finds nothing lets the touch fall to the one below; when none takes it, the answer
// holds neither view nor window.
Reach reachAt(cg::Point point)
{
    auto windows = ui::Window::windows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        auto& window = *it;
        if (window->isHidden() || !window->frame().contains(point))
            continue;
        cg::Point inWindow { point.x - window->frame().x(), point.y - window->frame().y() };
        if (auto hit = window->hitTest(inWindow, nullptr))
            return { hit, window };
    }
    return {};
}

std::vector<ShownView> shownViews()
{
    std::vector<ShownView> out;
    auto windows = ui::Window::windows();
    // This clip is so large that it cuts nothing off, so a view lying outside its window keeps its
    // true rectangle unless a view around it clips. checkControlsReachable() needs that to notice
    // such a view; checks interested only in what is seen must intersect with the window's frame.
    cg::Rect everywhere { -1e7, -1e7, 2e7, 2e7 };
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
        collectShown(*it, *it, everywhere, out);
    return out;
}

Finding checkControlsReachable()
{
    // The rectangles below are read from the views as they stand, so layout has to come first or
    // old positions would be judged.
    ui::layOutWindows();
    for (auto& shown : shownViews()) {
        auto* control = dynamic_cast<ui::Control*>(shown.view.get());
        if (!control || !control->isEnabled() || shown.visible.isEmpty() || !isInteractive(*control))
            continue;
        auto frame = shown.window->frame();
        // Half a point of rounding either way is not a view outside its window.
        if (shown.visible.minX() < frame.minX() - 0.5 || shown.visible.minY() < frame.minY() - 0.5
            || shown.visible.maxX() > frame.maxX() + 0.5 || shown.visible.maxY() > frame.maxY() + 0.5)
            return describe(*control, shown.visible) + " lies outside its window "
                + describe(*shown.window, shown.window->frame());
        // The finger is put at the centre of the part that is free of the keyboard, not of the
        // whole control. With a control from 440 to 500 and a keyboard from 460, the touch goes to
        // 450. A control wholly behind the keyboard is passed over.
        auto reachable = shown.visible.intersection(reachableArea(*shown.window));
        if (reachable.isEmpty())
            continue;
        auto reach = reachAt(reachable.center());
        if (!reach.view || reach.view.get() == control || reach.view->isDescendantOfView(control))
            continue;
        // When a view around the control answers in its place, the hit-test never got down to the
        // control, for instance because it lies outside the bounds of a view between them.
        if (control->isDescendantOfView(reach.view.get()))
            return describe(*control, shown.visible) + " cannot be reached: a finger at its centre reaches "
                + describe(*reach.view, screenRectOf(*reach.view, *reach.window)) + ", which holds it";
        // A sheet, an overlay or another window over the screen covers its controls on purpose; a
        // smaller view of the control's own screen and window lying over all of it takes its
        // touches (one over a part of it leaves the rest to a finger).
        auto over = screenRectOf(*reach.view, *reach.window);
        // Half the window's area is the dividing line: in a window of 320 by 480, a view covering
        // less than 76800 square points counts as smaller, and a larger one is taken for a sheet
        // or overlay.
        bool smallerThanTheWindow = over.width() * over.height() < 0.5 * frame.width() * frame.height();
        auto reachesControl = [&](double x, double y) {
            auto at = reachAt({ reachable.minX() + reachable.width() * x, reachable.minY() + reachable.height() * y });
            return at.view && (at.view.get() == control || at.view->isDescendantOfView(control));
        };
        // Nine points are tried, at 10, 50 and 90 percent of the reachable width and height. One
        // that reaches the control is enough, and no further hit-tests are made after it.
        bool partlyFree = false;
        for (double x : { 0.1, 0.5, 0.9 }) {
            for (double y : { 0.1, 0.5, 0.9 })
                partlyFree = partlyFree || reachesControl(x, y);
        }
        // Like items stacked in one view (classes of the week grid at one time) lie over each
        // other by design: the one on top answers for the stack.
        bool stacked
            = reach.view->superview() == control->superview() && reach.view->className() == control->className();
        // A table's section header stays at its top while the rows scroll on under it.
        bool underAHeader = false;
        // The finger may land on something inside the header, so the search climbs until it stands
        // on a direct subview of a table that also holds the control, and compares that subview
        // with the header of each section.
        for (auto* at = reach.view.get(); at && at->superview() && !underAHeader; at = at->superview().get()) {
            auto* table = dynamic_cast<ui::TableView*>(at->superview().get());
            if (!table || !control->isDescendantOfView(table))
                continue;
            for (int section = 0; section < table->numberOfSections() && !underAHeader; ++section)
                underAHeader = table->headerViewForSection(section).get() == at;
        }
        // A covered control is reported only when none of the excuses above holds and the cover
        // belongs to the same window and controller. Otherwise the loop goes on to the next
        // control.
        if (!partlyFree && !stacked && !underAHeader && reach.window == shown.window && smallerThanTheWindow
            && sameScreen(*control, *reach.view))
            return describe(*control, shown.visible) + " cannot be reached: a finger at its centre reaches "
                + describe(*reach.view, over) + ", which lies over it";
    }
    return std::nullopt;
}

// Looks in turn for a keyboard with no field being edited, a window of alert level with no alert
// open, and a lower window that shows nothing yet takes touches. The window passed in is exempt
// from the last two.
Finding checkNothingLeftOpen(const std::shared_ptr<ui::Window>& applicationWindow)
{
    // An open alert may keep the keyboard of the editing it interrupted until it is answered.
    if (ui::Keyboard::isVisible() && !ui::AlertView::topAlert()) {
        auto* field = ui::TextField::firstResponder();
        auto window = field ? field->window() : nullptr;
        // A field that is still first responder but has left its window, or whose window is
        // hidden, counts as no field at all.
        if (!field || !window || window->isHidden())
            return std::string("the keyboard is up, and no field on the screen is being edited");
    }
    for (auto& window : ui::Window::windows()) {
        if (window->isHidden() || window == applicationWindow)
            continue;
        // The system draws an alert over its window; the window holds no views of it.
        if (window->windowLevel() >= ui::WindowLevelAlert) {
            if (!ui::AlertView::topAlert())
                return describe(*window, window->frame()) + ns::format(" of level %g", window->windowLevel())
                    + " is on the screen with no alert open";
            continue;
        }
        bool showsSomething = std::any_of(window->subviews().begin(), window->subviews().end(),
            [](auto& view) { return isShownAlone(*view) && !view->frame().isEmpty(); });
        // An empty window does harm only by taking touches meant for what lies under it; with
        // interaction off they pass through, so such a window may stay.
        if (!showsSomething && window->isUserInteractionEnabled())
            return describe(*window, window->frame()) + " lies over the screen with nothing in it";
    }
    return std::nullopt;
}

namespace {

// Fields come out in tree order, parents before children and siblings in the order of subviews. A
// place's order is an index into this list, so placeOf() and fieldAt() must both gather their
// fields here.
void collectFields(const std::shared_ptr<ui::View>& view, std::vector<std::shared_ptr<ui::TextField>>& out)
{
    if (auto field = std::dynamic_pointer_cast<ui::TextField>(view))
        out.push_back(field);
    for (auto& subview : view->subviews())
        collectFields(subview, out);
}

} // namespace

// Tables reuse cell views for other rows, so a field in a table is remembered by table, row and
// its order among the fields of the row. A field outside a table is remembered by its view, held
// weakly so that the memory does not keep it alive.
TypedTexts::Place TypedTexts::placeOf(const std::shared_ptr<ui::TextField>& field)
{
    Place place;
    place.field = field;
    for (auto at = field->superview(); at; at = at->superview()) {
        auto cell = std::dynamic_pointer_cast<ui::TableViewCell>(at);
        if (!cell)
            continue;
        for (auto above = cell->superview(); above; above = above->superview()) {
            auto table = std::dynamic_pointer_cast<ui::TableView>(above);
            if (!table)
                continue;
            auto row = table->indexPathForCell(*cell);
            // A cell that the table has no row for cannot be found again by position, so both
            // loops are left and the place keeps only the field's view.
            if (!row)
                break;
            std::vector<std::shared_ptr<ui::TextField>> fields;
            collectFields(cell, fields);
            auto found = std::find(fields.begin(), fields.end(), field);
            place.inTable = true;
            place.table = table;
            place.row = *row;
            // Kept so that fieldAt() can notice rows added to or removed from the section, after
            // which the same index may mean another row.
            place.rowsInSection = table->numberOfRows(row->section);
            place.order = size_t(found - fields.begin());
            return place;
        }
        break;
    }
    return place;
}

// Finds the view that shows a remembered place now, or null when that cannot be told: the table is
// gone or off its window, the section no longer exists, its number of rows changed, or the row has
// no cell. A place at row 2 of five rows gives null once the section has four.
std::shared_ptr<ui::TextField> TypedTexts::fieldAt(const Place& place)
{
    if (!place.inTable)
        return place.field.lock();
    auto table = place.table.lock();
    if (!table || !table->window() || place.row.section >= table->numberOfSections()
        || table->numberOfRows(place.row.section) != place.rowsInSection)
        return nullptr;
    auto cell = table->cellForRow(place.row);
    if (!cell)
        return nullptr;
    std::vector<std::shared_ptr<ui::TextField>> fields;
    collectFields(cell, fields);
    return place.order < fields.size() ? fields[place.order] : nullptr;
}

// Keeps one entry for a place by dropping earlier ones first. Both tests are needed: the first
// catches an entry that now leads to the same view, the second an entry for the same row even when
// its cell cannot be found at the moment.
void TypedTexts::typedInto(const std::shared_ptr<ui::TextField>& typed, const Place& place)
{
    std::erase_if(m_fields, [&](auto& kept) {
        return fieldAt(kept.first) == typed
            || (place.inTable && kept.first.inTable && kept.first.table.lock() == place.table.lock()
                && kept.first.row == place.row && kept.first.order == place.order);
    });
    // The keys may have moved the field's view to another row: the row's text is what was typed.
    auto shownAt = place.inTable ? fieldAt(place) : typed;
    // When the place cannot be found on the screen now, the text of the view that was typed into
    // is taken instead.
    m_fields.emplace_back(place, (shownAt ? shownAt : typed)->text());
}

// Takes the texts shown now as the ones later steps are measured against. It has to run after
// checkKept() for the same step; run before, it would adopt a lost text as the right one and the
// check would see no difference.
void TypedTexts::remember()
{
    // A place whose table or field went is forgotten; one scrolled out of sight is kept.
    std::erase_if(m_fields, [](auto& kept) {
        if (!kept.first.inTable)
            return kept.first.field.expired();
        auto table = kept.first.table.lock();
        return !table || !table->window();
    });
    // A place that cannot be found at the moment keeps its old text, so it is compared again once
    // its row is back.
    for (auto& [place, text] : m_fields) {
        if (auto field = fieldAt(place))
            text = field->text();
    }
}

// Pairs each remembered field that can be found on a window with the text it holds now, which may
// differ from the remembered one.
std::vector<std::pair<std::shared_ptr<ui::TextField>, std::string>> TypedTexts::shown() const
{
    std::vector<std::pair<std::shared_ptr<ui::TextField>, std::string>> fields;
    for (auto& [place, text] : m_fields) {
        if (auto field = fieldAt(place); field && field->window())
            fields.emplace_back(field, field->text());
    }
    return fields;
}

// Compares each remembered field that is on a window with its stored text and reports the first
// that differs. The field just typed into is left out, because its text was meant to change;
// places that cannot be found are passed over.
Finding TypedTexts::checkKept(const std::string& after, const ui::TextField* typedInto) const
{
    for (auto& [place, text] : m_fields) {
        auto field = fieldAt(place);
        if (!field || field.get() == typedInto || !field->window() || field->text() == text)
            continue;
        // Row and section are given as stored, counting from 0, while the field is counted from 1:
        // order 0 reads as field 1.
        std::string where = place.inTable ? ns::format(" (row %d of section %d, field %zu of the row)", place.row.row,
                                place.row.section, place.order + 1)
                                          : std::string();
        return ns::format("a field that held \"%s\"%s holds \"%s\" after %s", text.c_str(), where.c_str(),
            field->text().c_str(), after.c_str());
    }
    return std::nullopt;
}

// The first responder comes as a plain pointer, so the shared one is looked up among the shown
// views. A field that is being edited but hidden, or inside something hidden, therefore gives
// null.
std::shared_ptr<ui::TextField> fieldBeingEdited()
{
    auto* editing = ui::TextField::firstResponder();
    for (auto& shown : shownViews()) {
        if (shown.view.get() == editing)
            return std::dynamic_pointer_cast<ui::TextField>(shown.view);
    }
    return nullptr;
}

// Gathers what isForeign() later compares with: the keys of the Chinese tables, which would show
// in place of a missing translation, the Latin words that the Chinese texts themselves use, and
// the lowercased text of the feeds. A folder that does not exist adds nothing, since its error
// only ends the loop.
LanguageCheck::LanguageCheck(const std::string& sourceRoot, const std::string& feedsFolder)
{
    std::error_code error;
    for (const char* top : { "resources", "platform" }) {
        for (auto it = fs::recursive_directory_iterator(fs::path(sourceRoot) / top, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (!it->is_directory() || it->path().filename() != "zh-Hans.lproj")
                continue;
            for (auto& file : fs::directory_iterator(it->path(), error)) {
                if (file.path().extension() != ".strings")
                    continue;
                for (auto& [key, chinese] : readTable(file.path())) {
                    // A key that reads as its own Chinese text (a brand) is a name, not a key.
                    if (key != chinese)
                        m_keys.insert(key);
                    for (auto& word : latinWords(chinese))
                        m_namesInChinese.insert(word);
                }
            }
        }
    }
    // Feed texts are shown as the servers wrote them, in whatever language.
    for (auto it = fs::recursive_directory_iterator(feedsFolder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Files of 4 MiB (4194304 bytes) or more are left out, so a word found only in one of them
        // is not known as feed text.
        if (it->is_regular_file() && it->file_size() < 4 * 1024 * 1024)
            m_feedText += ns::lowercaseString(readWhole(it->path())) + '\n';
    }
}

// Tells whether a text shown on a Chinese device seems untranslated. The order matters: a text
// that is itself a key is foreign even if its words are all known, and only then are addresses let
// through. What remains is foreign as soon as one Latin word of two or more letters is unknown.
bool LanguageCheck::isForeign(const std::string& text, const std::string& userData) const
{
    if (m_keys.count(text))
        return true;
    // An address is read as it is written, in any language.
    if (text.find("://") != std::string::npos && text.find(' ') == std::string::npos)
        return false;
    // So is a file's name (an attachment's, say), and a name a text quotes (a timetable's that a
    // file brings, before it is stored).
    static const std::regex fileName(R"([A-Za-z0-9_\-]+\.[A-Za-z0-9]{2,8}\b)");
    // The patterns with escaped bytes take the shortest match, so with two quoted names in one
    // text the words between them are still examined.
    static const std::regex quoted("\"[^\"]*\"|\xE2\x80\x9C.*?\xE2\x80\x9D|\xE3\x80\x8C.*?\xE3\x80\x8D");
    // Each part taken out leaves a space, so the words on either side do not run together.
    // "report.pdf 打开" becomes blanks and Chinese only, leaving no word to judge.
    auto unquoted = std::regex_replace(std::regex_replace(text, quoted, " "), fileName, " ");
    for (auto& word : latinWords(unquoted)) {
        // Names must match as whole words, but the person's texts and the feeds are searched as
        // plain text, so a word also counts as known when it is part of a longer one there.
        if (m_namesInChinese.count(word) || userData.find(word) != std::string::npos
            || m_feedText.find(word) != std::string::npos)
            continue;
        return true;
    }
    return false;
}

Finding LanguageCheck::check(const std::set<std::string>& userTexts) const
{
    // Lowercased because latinWords() gives lowercase words, with a newline after each text so
    // that no word is matched across two of them.
    std::string userData;
    for (auto& text : userTexts)
        userData += ns::lowercaseString(text) + '\n';
    std::vector<std::pair<std::string, std::string>> shown;
    for (auto& view : shownViews()) {
        // shownViews() does not cut at the window's edge, so views waiting outside it are dropped
        // here.
        if (view.visible.intersection(view.window->frame()).isEmpty())
            continue;
        // A web page shows what its server wrote, in whatever language (an error page included).
        bool onAPage = false;
        for (auto* ancestor = view.view.get(); ancestor && !onAPage; ancestor = ancestor->superview().get())
            onAPage = dynamic_cast<ui::WebView*>(ancestor) != nullptr;
        if (onAPage)
            continue;
        auto* field = dynamic_cast<ui::TextField*>(view.view.get());
        if (auto* label = dynamic_cast<ui::Label*>(view.view.get()); label && !label->text().empty())
            shown.emplace_back(label->text(), describe(*view.view, view.visible));
        if (auto* button = dynamic_cast<ui::Button*>(view.view.get())) {
            if (auto title = button->currentTitle(); title && !title->empty())
                shown.emplace_back(*title, describe(*view.view, view.visible));
        }
        // What a field holds is the person's; its placeholder is the application's.
        if (field && field->text().empty() && !field->placeholder().empty())
            shown.emplace_back(field->placeholder(), describe(*view.view, view.visible));
        // This label is spoken rather than drawn, and it is judged like any visible text, in
        // addition to the view's own.
        if (!view.view->accessibilityLabel().empty())
            shown.emplace_back(view.view->accessibilityLabel(), describe(*view.view, view.visible));
    }
    // An open alert has no views in the list above, so its texts are asked of it directly.
    if (auto alert = ui::AlertView::topAlert()) {
        shown.emplace_back(alert->title(), "the alert's title");
        shown.emplace_back(alert->message(), "the alert's message");
        for (int i = 0; i < alert->numberOfButtons(); ++i)
            shown.emplace_back(alert->buttonTitleAtIndex(i), "a button of the alert");
    }
    for (auto& [text, where] : shown) {
        if (!text.empty() && isForeign(text, userData))
            return "a Chinese device shows \"" + text + "\" (" + where + ")";
    }
    return std::nullopt;
}

std::string storeTexts(const ns::Value& report)
{
    std::string out;
    collectStrings(report, out);
    return out;
}

// Checks the encoding of the strings first, then the colours, then whether a course changed its
// timetable since the previous call. The map carries each course's timetable from call to call,
// and an empty one makes the first call find no move. A course held by "A" before and "B" now is a
// finding; one that is new or gone is not.
Finding checkStoreValues(const ns::Value& report, std::map<std::string, std::string>& timetableOfCourse)
{
    if (auto found = checkStrings(report, "the store"))
        return found;
    std::map<std::string, std::string> now;
    auto checkCourses = [&](const ns::Value& courses, const std::string& timetable) -> Finding {
        if (!courses.isArray())
            return std::nullopt;
        for (auto& course : courses.array()) {
            if (!course.isDictionary())
                continue;
            auto& colour = course.dictionary().get("colorInfo");
            auto& id = course.dictionary().get("courseID");
            auto name = course.dictionary().get("name").isString() ? course.dictionary().get("name").string() : "";
            if (colour.isString() && !isValidColorScheme(colour.string()))
                return "the course \"" + name + "\" has the colour \"" + colour.string() + "\", which is no scheme";
            // Besides checking colours, this notes where the course is now. A course without a
            // text ID cannot be followed, so it is left out of the comparison.
            if (id.isString())
                now[id.string()] = timetable;
        }
        return std::nullopt;
    };
    if (report.isDictionary()) {
        auto& tables = report.dictionary().get("timetables");
        if (tables.isArray()) {
            for (auto& table : tables.array()) {
                if (!table.isDictionary())
                    continue;
                auto& id = table.dictionary().get("tableID");
                if (auto found = checkCourses(table.dictionary().get("courses"), id.isString() ? id.string() : ""))
                    return found;
            }
        }
        // Courses outside the timetables share this one name, so going into or out of a timetable
        // counts as a move like any other.
        if (auto found = checkCourses(report.dictionary().get("defaultCourses"), "(no timetable)"))
            return found;
    }
    for (auto& [course, timetable] : now) {
        auto before = timetableOfCourse.find(course);
        if (before != timetableOfCourse.end() && before->second != timetable)
            return "the course " + course + " moved from the timetable " + before->second + " to " + timetable;
    }
    // Replaced only when nothing was found; after a finding the caller's map still holds the
    // earlier state.
    timetableOfCourse = std::move(now);
    return std::nullopt;
}

namespace {

// Visits the courses in timetables first and the ones outside them last, an order that
// coursesByID() depends on when an ID occurs twice. Parts of the report with an unexpected type
// are skipped without an error.
void forEachCourse(const ns::Value& report, const std::function<void(const ns::Dictionary&)>& visit)
{
    if (!report.isDictionary())
        return;
    auto visitAll = [&](const ns::Value& courses) {
        if (!courses.isArray())
            return;
        for (auto& course : courses.array()) {
            if (course.isDictionary())
                visit(course.dictionary());
        }
    };
    auto& tables = report.dictionary().get("timetables");
    if (tables.isArray()) {
        for (auto& table : tables.array()) {
            if (table.isDictionary())
                visitAll(table.dictionary().get("courses"));
        }
    }
    visitAll(report.dictionary().get("defaultCourses"));
}

} // namespace

// Names of courses, timetables and exams go into one set, so a name borne by two records stays in
// it until both are gone or renamed.
std::set<std::string> storedNames(const ns::Value& report)
{
    std::set<std::string> names;
    auto take = [&](const ns::Value& name) {
        if (name.isString() && !name.string().empty())
            names.insert(name.string());
    };
    forEachCourse(report, [&](const ns::Dictionary& course) { take(course.get("name")); });
    if (!report.isDictionary())
        return names;
    auto& tables = report.dictionary().get("timetables");
    if (tables.isArray()) {
        for (auto& table : tables.array()) {
            if (table.isDictionary())
                take(table.dictionary().get("tableName"));
        }
    }
    auto& exams = report.dictionary().get("exams");
    if (exams.isArray()) {
        for (auto& exam : exams.array()) {
            if (exam.isDictionary())
                take(exam.dictionary().get("name"));
        }
    }
    return names;
}

// A course without a text ID is left out. When an ID occurs twice the course visited last stays,
// so one outside the timetables replaces one inside.
std::map<std::string, ns::Value> coursesByID(const ns::Value& report)
{
    std::map<std::string, ns::Value> courses;
    forEachCourse(report, [&](const ns::Dictionary& course) {
        if (course.get("courseID").isString())
            courses[course.get("courseID").string()] = ns::Value(course);
    });
    return courses;
}

// Matches the whole text of a label, so a gone name inside a longer sentence is not reported.
// Labels outside their window are not seen and do not count.
Finding checkNoGoneNameShown(const std::set<std::string>& gone)
{
    if (gone.empty())
        return std::nullopt;
    for (auto& view : shownViews()) {
        auto* label = dynamic_cast<ui::Label*>(view.view.get());
        if (!label || view.visible.intersection(view.window->frame()).isEmpty())
            continue;
        // What a field shows while the person edits it is theirs.
        bool inField = false;
        for (auto* at = label->superview().get(); at && !inField; at = at->superview().get())
            inField = dynamic_cast<ui::TextField*>(at) != nullptr;
        if (!inField && gone.count(label->text()))
            return "the screen shows \"" + label->text() + "\", a name the store no longer holds ("
                + describe(*view.view, view.visible) + ")";
    }
    return std::nullopt;
}

// Compares the exam pages and rows in sight with the exam objects they hold, not with a report,
// and describes the first label that differs.
Finding checkExamsShowTheStore()
{
    auto differs = [](const char* what, const std::string& shown, const std::string& held, const Exam& exam) {
        return ns::format("the exam \"%s\" shows %s \"%s\" where it holds \"%s\"", exam.name().c_str(), what,
            shown.c_str(), held.c_str());
    };
    for (auto& view : shownViews()) {
        if (view.visible.intersection(view.window->frame()).isEmpty())
            continue;
        if (auto* page = dynamic_cast<ExamPageView*>(view.view.get()); page && page->anExam()) {
            auto& exam = *page->anExam();
            // An exam that is deleted or has left its context no longer stands for anything
            // stored, so a page still holding it is not compared.
            if (exam.isDeleted() || !exam.managedObjectContext())
                continue;
            auto title = page->titleLabel()->text();
            // With a day or more to go the title must be exactly the name; from 0 down it need
            // only contain it. For an exam "Algebra", the title "Algebra is over" passes at 0 but
            // is a finding at 3.
            if (exam.countDown() >= 1 ? title != exam.name() : title.find(exam.name()) == std::string::npos)
                return differs("the title", title, exam.name(), exam);
            auto days = ns::format("%d", exam.absoluteCountDown());
            if (page->countdownLabel()->text() != days)
                return differs("the days", page->countdownLabel()->text(), days, exam);
            auto place = exam.value("place");
            if (place.isString() && page->placeLabel()->text() != place.string())
                return differs("the place", page->placeLabel()->text(), place.string(), exam);
        }
        if (auto* row = dynamic_cast<ExamTableViewCell*>(view.view.get()); row && row->exam()) {
            auto& exam = *row->exam();
            if (exam.isDeleted() || !exam.managedObjectContext())
                continue;
            if (row->nameLabel()->text() != exam.name())
                return differs("in its row the name", row->nameLabel()->text(), exam.name(), exam);
            auto days = ns::format("%d", exam.countDown());
            // A row's number is compared only from 1 day up; at 0 or below its label may say
            // something else. The page's number, in contrast, is compared at any count, using
            // absoluteCountDown().
            if (exam.countDown() >= 1 && row->countDownLabel()->text() != days)
                return differs("in its row the days", row->countDownLabel()->text(), days, exam);
        }
    }
    return std::nullopt;
}
