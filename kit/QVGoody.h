#pragma once

#include "ns/Value.h"

#include <memory>
#include <string>

// One promotion entry of the goodies feed.
class QVGoody {
public:
    static std::shared_ptr<QVGoody> goodyWithDictionary(const ns::Dictionary&);
    explicit QVGoody(const ns::Dictionary&);

    // "pic_2x" on a screen of a scale above 1 when the entry has it, else "pic".
    const ns::Value& imageURL() const { return m_imageURL; }
    const ns::Value& title() const { return m_title; }
    const ns::Value& desc() const { return m_desc; }
    const ns::Value& URL() const { return m_URL; }
    const ns::Value& relatedScheme() const { return m_relatedScheme; }
    const ns::Value& trackLinkURLs() const { return m_trackLinkURLs; }
    const ns::Value& trackerURLs() const { return m_trackerURLs; }
    const ns::Value& related() const { return m_related; }
    const ns::Value& relatedApp() const { return m_relatedApp; }
    bool clip() const { return m_clip; }

private:
    ns::Value m_imageURL;
    ns::Value m_title;
    ns::Value m_desc;
    ns::Value m_URL;
    ns::Value m_relatedScheme;
    ns::Value m_trackLinkURLs;
    ns::Value m_trackerURLs;
    ns::Value m_related;
    ns::Value m_relatedApp;
    bool m_clip { false };
};
