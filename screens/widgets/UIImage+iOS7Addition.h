#pragma once

#include "cg/Geometry.h"

#include <memory>
#include <string>

namespace cg {
class Image;
}

// Pictures with a variant for system 7 ("name-OS7"), and the scaled copies that thumbnails and
// snapshots use.
namespace ImageAddition {

// From system 7.0 on, the "-OS7" variant of the picture when the resources have it; else the
// picture itself.
std::shared_ptr<cg::Image> imageNamedNeue(const std::string& name);
// The same, but the variant is tried only off the pad.
std::shared_ptr<cg::Image> imageNamedNeueiPhoneOnly(const std::string& name);
// A W x H picture at scale 1, transparent, with the source fitted (aspect kept) at its top left.
std::shared_ptr<cg::Image> scaledToFitSize(const std::shared_ptr<const cg::Image>&, cg::Size);
// A picture at scale 1 of (f w s) x (f h s) pixels with the source drawn to fill it.
std::shared_ptr<cg::Image> scaledWithMultiple(const std::shared_ptr<const cg::Image>&, double factor);

} // namespace ImageAddition
