/*
 * Fills a QVGoody from one promotion dictionary at construction, choosing its picture by the main
 * screen's scale.
 */
#include "kit/QVGoody.h"

#include "ui/Screen.h"

std::shared_ptr<QVGoody> QVGoody::goodyWithDictionary(const ns::Dictionary& dictionary)
{
    return std::make_shared<QVGoody>(dictionary);
}

QVGoody::QVGoody(const ns::Dictionary& dictionary)
    : m_title(dictionary.get("title"))
    , m_desc(dictionary.get("desc"))
    , m_URL(dictionary.get("url"))
    , m_relatedScheme(dictionary.get("related_scheme"))
    , m_trackLinkURLs(dictionary.get("track_link_urls"))
    , m_trackerURLs(dictionary.get("tracker_urls"))
    , m_related(dictionary.get("related"))
    , m_relatedApp(dictionary.get("related_app"))
    , m_clip(dictionary.get("clip").boolValue())
{
    auto& retina = dictionary.get("pic_2x");
    // At scale 2 an entry without "pic_2x" falls back to "pic"; at scale 1 "pic_2x" is not used
    // even when present.
    m_imageURL = ui::Screen::mainScreen().scale() > 1 && !retina.isNull() ? retina : dictionary.get("pic");
}
