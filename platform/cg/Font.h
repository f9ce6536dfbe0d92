#pragma once

#include <memory>
#include <string>

namespace cg {

// A font by the name the application asks for, at a size in points. The names map onto installed
// Debian fonts: the system font and "Helvetica…" onto DejaVu Sans (bold faces onto its bold), the
// Japanese Gothic faces onto WenQuanYi Micro Hei. Every face falls back through fontconfig to
// WenQuanYi Micro Hei for CJK text, so Chinese strings render in any font.
class Font {
public:
    static Font systemFont(double pointSize);
    static Font boldSystemFont(double pointSize);
    // Any name gives a font: a name this system does not know maps onto the system font (faces
    // whose name ends in "-Bold" or "-W6" onto its bold).
    static Font fontWithName(const std::string& name, double pointSize);

    const std::string& name() const { return m_names->name; }
    double pointSize() const { return m_pointSize; }
    bool isBold() const { return m_bold; }
    // The fontconfig family list the name maps onto, first choice first ("DejaVu Sans,WenQuanYi
    // Micro Hei").
    const std::string& families() const { return m_names->families; }
    Font withSize(double pointSize) const;

    // Metrics of the mapped face at this size, in points.
    double ascender() const;
    double descender() const; // negative, below the baseline
    double lineHeight() const;

    bool operator==(const Font& other) const
    {
        return m_pointSize == other.m_pointSize && (m_names == other.m_names || name() == other.name());
    }

    // The platform's own names for its system faces, which tests and printouts read.
    static constexpr const char* kSystemFontName = ".HelveticaNeueInterface-M3";
    static constexpr const char* kBoldSystemFontName = ".HelveticaNeueInterface-MediumP4";

private:
    // The names are shared by every copy: fonts are copied with every text style, and the system
    // faces' names are made once.
    struct Names {
        std::string name;
        std::string families;
    };
    Font(std::shared_ptr<const Names>, double size, bool bold);
    std::shared_ptr<const Names> m_names;
    double m_pointSize { 0 };
    bool m_bold { false };
};

} // namespace cg
