/*
 * Holds the process's single screen, made on first use; configure replaces its portrait size and
 * scale, and the frame methods compute from that size.
 */
#include "ui/Screen.h"

#include "cg/Image.h"

namespace ui {

Screen& Screen::mainScreen()
{
    static Screen* s_screen = new Screen;
    return *s_screen;
}

cg::Rect Screen::boundsForInterfaceOrientation(InterfaceOrientation orientation) const
{
    if (!isLandscape(orientation))
        return m_bounds;
    return { 0, 0, m_bounds.height(), m_bounds.width() };
}

cg::Rect Screen::applicationFrame() const { return { 0, 20, m_bounds.width(), m_bounds.height() - 20 }; }

void Screen::configure(cg::Size size, double scale)
{
    m_bounds = { 0, 0, size.width, size.height };
    // Exactly 2 gives 2; 3 or 1.5 gives 1.
    m_scale = scale == 2 ? 2 : 1;
}

} // namespace ui
