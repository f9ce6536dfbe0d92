/*
 * Derives new colours by changing a copy, so the original stays untouched and a pattern image is
 * shared, not duplicated.
 */
#include "cg/Color.h"

#include "ns/Format.h"

#include <algorithm>
#include <cmath>

namespace cg {

Color Color::pattern(std::shared_ptr<const Image> image)
{
    Color color(0, 0, 0, 1);
    color.m_pattern = std::move(image);
    return color;
}

Color Color::withAlpha(double alpha) const
{
    Color color = *this;
    color.m_alpha = alpha;
    return color;
}

Color Color::clamped() const
{
    // NaN is tested first because std::clamp would return it unchanged: NaN gives 0, 1.5 gives 1.
    auto clamp = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
    Color color = *this;
    color.m_red = clamp(m_red);
    color.m_green = clamp(m_green);
    color.m_blue = clamp(m_blue);
    color.m_alpha = clamp(m_alpha);
    return color;
}

std::string Color::description() const
{
    // Components are left out here, so different patterns read alike.
    if (m_pattern)
        return "UIDevicePatternColorSpace";
    return ns::format("UIDeviceRGBColorSpace %g %g %g %g", m_red, m_green, m_blue, m_alpha);
}

} // namespace cg
