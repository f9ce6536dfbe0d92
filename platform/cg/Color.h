#pragma once

#include <memory>
#include <string>

namespace cg {

class Image;

// A colour: red, green, blue and alpha from 0 to 1 (not premultiplied), or a pattern that tiles an
// image from the origin of the space it is drawn in. A pattern colour's components are black at
// alpha 1 and only matter where the image cannot be drawn.
class Color {
public:
    Color() = default;
    Color(double red, double green, double blue, double alpha = 1)
        : m_red(red)
        , m_green(green)
        , m_blue(blue)
        , m_alpha(alpha)
    {
    }
    static Color white(double white, double alpha = 1) { return { white, white, white, alpha }; }
    static Color clear() { return { 0, 0, 0, 0 }; }
    static Color black() { return { 0, 0, 0, 1 }; }
    static Color whiteColor() { return { 1, 1, 1, 1 }; }
    static Color pattern(std::shared_ptr<const Image>);

    double red() const { return m_red; }
    double green() const { return m_green; }
    double blue() const { return m_blue; }
    double alpha() const { return m_alpha; }
    const std::shared_ptr<const Image>& patternImage() const { return m_pattern; }
    bool isPattern() const { return m_pattern != nullptr; }
    Color withAlpha(double alpha) const;

    // Components clamped to 0..1 (a colour read from outside may carry anything).
    Color clamped() const;

    bool operator==(const Color& other) const
    {
        return m_red == other.m_red && m_green == other.m_green && m_blue == other.m_blue && m_alpha == other.m_alpha
            && m_pattern == other.m_pattern;
    }
    // "UIDeviceRGBColorSpace r g b a" as the platform describes a colour.
    std::string description() const;

private:
    double m_red { 0 };
    double m_green { 0 };
    double m_blue { 0 };
    double m_alpha { 0 };
    std::shared_ptr<const Image> m_pattern;
};

} // namespace cg
