#pragma once

#include "cg/Geometry.h"
#include "ns/Value.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ui {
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

// The texts of the fields a person typed into, to hold them to what a turn, a background or another
// field's editing must keep.
class TypedTexts {
public:
    // Keeps what a field on the screen holds after the person typed into it.
    void typedInto(const std::shared_ptr<ui::TextField>&);
    // Takes what every kept field holds now (the person may have cleared it, or the screen saved
    // it and went).
    void remember();
    // Every remembered field that is still on the screen, but the one typed into, holds what it held.
    Finding checkKept(const std::string& after, const ui::TextField* typedInto) const;

private:
    std::vector<std::pair<std::weak_ptr<ui::TextField>, std::string>> m_fields;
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
