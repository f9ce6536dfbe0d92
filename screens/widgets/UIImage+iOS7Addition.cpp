/*
 * Looks up pictures by name, with a system-dependent variant, and draws scaled copies into bitmap
 * contexts. Both lookups share one helper and differ only in when they permit the variant. Both
 * scalers return null for a null source or when no context can be made.
 */
#include "screens/widgets/UIImage+iOS7Addition.h"

#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "dev/Device.h"

namespace ImageAddition {

namespace {

    std::shared_ptr<cg::Image> neue(const std::string& name, bool variantAllowed)
    {
        if (variantAllowed && dev::Device::current().compareSystemVersion("7.0") >= 0) {
            // A variant that is not found is no failure: the lookup goes on to the plain name.
            if (auto variant = cg::Image::named(name + "-OS7"))
                return variant;
        }
        return cg::Image::named(name);
    }

} // namespace

std::shared_ptr<cg::Image> imageNamedNeue(const std::string& name) { return neue(name, true); }

std::shared_ptr<cg::Image> imageNamedNeueiPhoneOnly(const std::string& name)
{
    return neue(name, !dev::Device::current().isPad());
}

std::shared_ptr<cg::Image> scaledToFitSize(const std::shared_ptr<const cg::Image>& image, cg::Size target)
{
    auto context = cg::BitmapContext::create(target, 1);
    if (!context)
        return nullptr;
    if (!image)
        return nullptr;
    auto size = image->size();
    // An empty source would divide by zero below; it yields the undrawn context's picture instead.
    if (size.width > 0 && size.height > 0) {
        // The relatively wider source is bound by width: 200 x 100 into 50 x 50 gives 50 x 25.
        cg::Size fitted = size.width / size.height > target.width / target.height
            ? cg::Size { target.width, target.width * size.height / size.width }
            : cg::Size { target.height * size.width / size.height, target.height };
        context->drawImage(image, { 0, 0, fitted.width, fitted.height });
    }
    return context->makeImage();
}

std::shared_ptr<cg::Image> scaledWithMultiple(const std::shared_ptr<const cg::Image>& image, double factor)
{
    if (!image)
        return nullptr;
    auto size = image->size();
    // Size times scale counts source pixels: 10 x 20 at scale 2 with factor 0.5 gives 10 x 20
    // pixels.
    cg::Size target { factor * size.width * image->scale(), factor * size.height * image->scale() };
    auto context = cg::BitmapContext::create(target, 1);
    if (!context)
        return nullptr;
    context->drawImage(image, { 0, 0, target.width, target.height });
    return context->makeImage();
}

} // namespace ImageAddition
