#pragma once

#include "cg/Geometry.h"
#include "ns/Value.h"
#include "ui/TableView.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ui {
class TableView;
class TextField;
class View;
class Window;
}

// What a finger reaches at a point of the screen: the view the topmost window that takes the touch
// answers, and that window. The keyboard, which lies over the application's windows, is not a view.
struct Reach {
    std::shared_ptr<ui::View> view;
    std::shared_ptr<ui::Window> window;
};
Reach reachAt(cg::Point screenPoint);

// A view a person sees: every one of its ancestors shown, and the part of it inside every
// clipping ancestor, in screen points (not cut to its window).
struct ShownView {
    std::shared_ptr<ui::View> view;
    std::shared_ptr<ui::Window> window;
    cg::Rect visible;
};
// Every shown view of the visible windows, topmost window first, each window's views in drawing
// order from the back.
std::vector<ShownView> shownViews();

// The part of a window a finger reaches, in screen points: the window, and above the keyboard
// unless the window lies over it.
cg::Rect reachableArea(const ui::Window&);

// Each check answers nothing when it holds, else what a person would see go wrong.
using Finding = std::optional<std::string>;

// Every enabled control on show lies inside its window, and a finger at it reaches it rather than
// a view that holds it.
Finding checkControlsReachable();

// No window is left on the screen with nothing of its own to show (a closed sheet, alert or
// composer), and the keyboard is up only while a field on the screen is being edited.
Finding checkNothingLeftOpen(const std::shared_ptr<ui::Window>& applicationWindow);

// The texts of the fields a person typed into, to hold them to what a turn, a background, a scroll
// or another field's editing must keep. A field in a table's row is known by its row and its place
// among the row's fields, not by the view: a table reuses its rows' views for other rows as it
// scrolls, and the text belongs to the row.
class TypedTexts {
public:
    // Where a field is: the field itself, or a table's row (with how many rows its section had, as
    // rows that come or go move the others) and its order among the row's fields.
    struct Place {
        std::weak_ptr<ui::TextField> field;
        std::weak_ptr<ui::TableView> table;
        ui::IndexPath row;
        int rowsInSection { 0 };
        size_t order { 0 };
        bool inTable { false };
    };
    static Place placeOf(const std::shared_ptr<ui::TextField>&);

    // Keeps what a field holds after the person typed into it, at the place it was typed at.
    void typedInto(const std::shared_ptr<ui::TextField>&, const Place& typedAt);
    // Takes what every kept field holds now (the person may have cleared it, or the screen saved
    // it and went).
    void remember();
    // Every remembered field that is on the screen, but the one typed into, holds what it held.
    Finding checkKept(const std::string& after, const ui::TextField* typedInto) const;
    // What every remembered field on the screen holds now, with the field.
    std::vector<std::pair<std::shared_ptr<ui::TextField>, std::string>> shown() const;

private:
    // The field on the screen at the place now, if any (a row scrolled out of sight shows none,
    // and a section whose rows came or went tells no more which row is which).
    static std::shared_ptr<ui::TextField> fieldAt(const Place&);
    std::vector<std::pair<Place, std::string>> m_fields;
};

// The field on the screen being edited, if any.
std::shared_ptr<ui::TextField> fieldBeingEdited();

// On a Chinese device: no text on the screen is a key of a string table or an English word, except
// names that the Chinese tables use themselves, and what came from the person (`userTexts`), the
// store or the feeds.
class LanguageCheck {
public:
    LanguageCheck(const std::string& sourceRoot, const std::string& feedsFolder);
    Finding check(const std::set<std::string>& userTexts) const;

private:
    bool isForeign(const std::string& text, const std::string& userData) const;

    std::set<std::string> m_keys;
    std::set<std::string> m_namesInChinese;
    std::string m_feedText;
};

// The timetable store holds only valid values: every text valid UTF-8, every course's colour a
// colour scheme, and every course in the timetable it was in before (`timetableOfCourse`, which it
// then brings up to date).
Finding checkStoreValues(const ns::Value& report, std::map<std::string, std::string>& timetableOfCourse);

// Every string of a store report, joined, as the person's own data the language check allows.
std::string storeTexts(const ns::Value& report);

// What the store holds that screens show by name: every course's, exam's and timetable's name.
std::set<std::string> storedNames(const ns::Value& report);

// Every course of a store report by its ID.
std::map<std::string, ns::Value> coursesByID(const ns::Value& report);

// No label on the screen shows a name the store held once and holds no more (`gone`): a screen
// that shows a stored object shows it as the store holds it, after an edit, a rename or a delete.
Finding checkNoGoneNameShown(const std::set<std::string>& gone);

// Every exam shown on a page or in a row of the list shows what its exam holds now: its name, the
// days to it (or since it) as the clock stands, and on a page its place.
Finding checkExamsShowTheStore();
