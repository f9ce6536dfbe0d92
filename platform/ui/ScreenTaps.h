#pragma once

// What a person can reach on the screen: the views of the visible windows found by the text they
// show, and a real touch sent where a finger would put it. A view covered by another one (of its
// own window or of a window above, an alert's among them) cannot be reached by its text.

#include "ns/Error.h"

#include <memory>
#include <string>
#include <vector>

namespace ui {

class View;
class WebView;

// The texts a person sees on a view: a label's text, a button's title, a text field's text (or its
// placeholder), and what it is called for assistive technology.
std::vector<std::string> textsOf(const View&);

// The screen as a person sees it before a touch: every window laid out and drawn once, as a device
// draws a frame between events (some views settle their subviews only when they are drawn).
void layOutWindows();

// The web views on the screen, topmost window first.
std::vector<std::shared_ptr<WebView>> webViewsOnScreen();

// Taps the one view on the screen whose title, text or accessibility label is `text` and that a
// finger reaches at the centre of its visible part (the topmost window wins), else a link or form
// button of a web page on the screen. Fails, saying why, when nothing reachable has that name
// (listing what can be tapped), when it is covered, or when two views of one window share it.
// Runs no run loop: what the touch starts is left for the caller to let happen.
ns::ErrorOr<void> tapText(const std::string& text);

// Whether tapText(text) would reach a view of the screen, without touching it: the view shows, lies
// inside its window and above the keyboard, and nothing covers it; answers tapText's reason when not.
ns::ErrorOr<void> reachText(const std::string& text);

// Taps a point of the key window, in points from its top left.
ns::ErrorOr<void> tapPoint(double x, double y);

} // namespace ui
