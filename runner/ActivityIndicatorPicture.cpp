/*
 * Strokes one still frame of a spoke wheel, centred in the given box and sized by its shorter
 * side, keeping nothing between calls.
 */
#include "runner/ActivityIndicatorPicture.h"

#include "cg/Context.h"

#include <cmath>
#include <numbers>

void drawNetworkActivityIndicator(cg::Context& context, const cg::Rect& box)
{
    constexpr int kSpokes = 12;
    double radius = std::min(box.width(), box.height()) / 2;
    cg::Point centre { box.x() + box.width() / 2, box.y() + box.height() / 2 };
    context.setLineWidth(std::max(1.0, radius / 4));
    for (int i = 0; i < kSpokes; ++i) {
        double angle = 2 * std::numbers::pi * i / kSpokes;
        double x = std::sin(angle);
        double y = -std::cos(angle);
        // Opacity falls from spoke to spoke: spoke 0 gets 1.0, spoke 6 gets 1.0 - 0.7 * 6 / 12 =
        // 0.65.
        context.setStrokeColor(cg::Color(0.2, 0.2, 0.2, 1.0 - 0.7 * i / kSpokes));
        context.strokeLine({ centre.x + x * radius * 0.45, centre.y + y * radius * 0.45 },
            { centre.x + x * radius, centre.y + y * radius });
    }
}
