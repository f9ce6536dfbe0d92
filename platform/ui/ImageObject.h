#pragma once

#include "cg/Image.h"
#include "ns/Object.h"

#include <memory>

namespace ui {

// An image as an object, for the places that keep images among other values (configuration
// dictionaries): the platform's image object.
class ImageObject final : public ns::Object {
public:
    static std::shared_ptr<ImageObject> create(std::shared_ptr<const cg::Image> image)
    {
        return std::make_shared<ImageObject>(std::move(image));
    }
    explicit ImageObject(std::shared_ptr<const cg::Image> image)
        : m_image(std::move(image))
    {
    }
    const std::shared_ptr<const cg::Image>& image() const { return m_image; }
    std::string className() const override { return "UIImage"; }

private:
    std::shared_ptr<const cg::Image> m_image;
};

} // namespace ui
