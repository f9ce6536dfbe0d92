#include "model/UIDevice+IdentifierAddition.h"

#include "dev/Device.h"
#include "kit/NSString+QVKit.h"
#include "kit/UIDevice+QVKit.h"

// The kit carries the same address and digest operations; the application's differ only in that
// the global identifier prefers the vendor identifier.

std::optional<std::string> macaddress() { return qv_macaddress(); }

std::string uniqueDeviceIdentifier() { return qv_uniqueDeviceIdentifier(); }

std::optional<std::string> uniqueGlobalDeviceIdentifier()
{
    if (auto vendor = dev::Device::current().identifierForVendor())
        return vendor;
    return qv_uniqueGlobalDeviceIdentifier();
}

std::string md5(std::string_view text) { return qv_md5(text); }
