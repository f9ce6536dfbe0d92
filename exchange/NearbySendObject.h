#pragma once

#include "ns/Data.h"

#include <memory>
#include <string>

namespace cg {
class Image;
}

// What an opener hands the nearby overlay to send: the item's plain keyed archive (the overlay
// encrypts it for each receiver), its kind, the request text and the picture shown with it.
class NearbySendObject {
public:
    enum Type : int { Timetable = 1, Course = 2, Exam = 3 };

    NearbySendObject(ns::Data data, int type, std::string brief, std::shared_ptr<cg::Image> thumbnails)
        : m_data(std::move(data))
        , m_type(type)
        , m_brief(std::move(brief))
        , m_thumbnails(std::move(thumbnails))
    {
    }

    const ns::Data& data() const { return m_data; }
    int type() const { return m_type; }
    const std::string& brief() const { return m_brief; }
    const std::shared_ptr<cg::Image>& thumbnails() const { return m_thumbnails; }

private:
    ns::Data m_data;
    int m_type;
    std::string m_brief;
    std::shared_ptr<cg::Image> m_thumbnails;
};
