#pragma once

#include "TagManager/Library/TAGExpandedResource.h"
#include "ns/Error.h"

#include <cstdint>
#include <memory>
#include <span>

namespace veltrane::tagmanager {
class TAGPResource;
class TAGPValue;
}

// Turns a container resource in serving form (flat lists that refer to each other by position)
// into the expanded model the runtime evaluates.
class TAGResourceUtil {
public:
    // Throws ns::Exception "InvalidResourceException" (after logging what is wrong) for a resource
    // whose positions are out of range, whose values form a cycle, nest deeper than
    // kMaxValueDepth, or unfold to more than the cost bounds below.
    static std::shared_ptr<TAGExpandedResource> expandResource(const veltrane::tagmanager::TAGPResource&);

    // Parses serving-form bytes (required fields checked) and expands them; every fault is an error.
    static ns::ErrorOr<std::shared_ptr<TAGExpandedResource>> expandResourceFromBytes(std::span<const uint8_t>);

    // A container value in memory from a message (its nested parts, not the serving extension),
    // and back.
    static TAGValuePtr valueFromMessage(const veltrane::tagmanager::TAGPValue&);
    static void valueToMessage(const TAGValue&, veltrane::tagmanager::TAGPValue&);
    // The value as a serialized TAGPValue message.
    static std::string serializeValue(const TAGValue&);

    // A chain of value positions deeper than this is refused (the expansion recurses once per level).
    static constexpr size_t kMaxValueDepth = 200;
    // The unfolded size of one value, and of all property values together, that a resource may
    // reach; sharing one part from many places cannot make evaluation exponential.
    static constexpr uint64_t kMaxValueSize = uint64_t(16) << 20;
    static constexpr uint64_t kMaxTotalPropertySize = uint64_t(64) << 20;
};

inline constexpr const char* TAGResourceErrorDomain = "TAGResourceErrorDomain";
