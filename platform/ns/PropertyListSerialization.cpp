/*
 * Picks the codec for a property list: by looking at the data when reading, by the caller's format
 * when writing. The parsing and encoding themselves are left to BinaryPropertyList and
 * XMLPropertyList.
 */
#include "ns/PropertyListSerialization.h"

#include "ns/BinaryPropertyList.h"
#include "ns/MainThreadChecker.h"
#include "ns/XMLPropertyList.h"

namespace ns {

bool PropertyListUID::isEqual(const Object& other) const
{
    auto* uid = dynamic_cast<const PropertyListUID*>(&other);
    // The cast gives null for any other class, which then compares unequal.
    return uid && uid->m_value == m_value;
}

std::string PropertyListUID::description() const
{
    return "<CFKeyedArchiverUID>{value = " + std::to_string(m_value) + "}";
}

ErrorOr<Value> PropertyListSerialization::propertyListWithData(
    const Data& data, PropertyListFormat* format, const PropertyListLimits& limits)
{
    MainThreadChecker::checkDecode("property list", data.length());
    // Refused before either codec sees the data; an input of exactly maxInputSize bytes still
    // passes.
    if (data.length() > limits.maxInputSize)
        return propertyListReadError("The property list is too large.");
    try {
        if (BinaryPropertyList::hasHeader(data.span())) {
            // Set before parsing, so the caller learns the detected format even when the read
            // fails. Unrecognised data leaves it unchanged.
            if (format)
                *format = PropertyListFormat::Binary;
            return BinaryPropertyList::read(data.span(), limits);
        }
        if (XMLPropertyList::looksLikeXML(data.view())) {
            if (format)
                *format = PropertyListFormat::XML;
            return XMLPropertyList::read(data.view(), limits);
        }
    } catch (const std::bad_alloc&) {
        return propertyListReadError("The property list could not be read for lack of memory.");
    }
    return propertyListReadError("The data is not a property list in a known format.");
}

ErrorOr<Data> PropertyListSerialization::dataWithPropertyList(const Value& value, PropertyListFormat format)
{
    switch (format) {
    case PropertyListFormat::Binary:
        return BinaryPropertyList::write(value);
    case PropertyListFormat::XML:
        return XMLPropertyList::write(value);
    }
    return propertyListWriteError("Unknown property-list format.");
}

} // namespace ns
