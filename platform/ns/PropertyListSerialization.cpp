#include "ns/PropertyListSerialization.h"

#include "ns/BinaryPropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

namespace ns {

bool PropertyListUID::isEqual(const Object& other) const
{
    auto* uid = dynamic_cast<const PropertyListUID*>(&other);
    return uid && uid->m_value == m_value;
}

std::string PropertyListUID::description() const
{
    return "<CFKeyedArchiverUID>{value = " + std::to_string(m_value) + "}";
}

namespace {

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The XML parser of the property-list library recurses once per nested element, so the nesting
// is measured here first, conservatively: every element that is opened and not closed at once
// counts, and comments, CDATA sections, declarations and processing instructions are skipped as
// the parser skips them.
bool xmlNestingWithin(std::string_view text, size_t limit)
{
    size_t depth = 0;
    size_t i = 0;
    auto skipPast = [&](std::string_view terminator) {
        size_t end = text.find(terminator, i);
        i = end == std::string_view::npos ? text.size() : end + terminator.size();
    };
    while ((i = text.find('<', i)) != std::string_view::npos) {
        std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            i += 4;
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i += 9;
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            i += 2;
            skipPast("?>");
        } else if (rest.starts_with("<!")) {
            i += 2;
            skipPast(">");
        } else if (rest.starts_with("</")) {
            if (depth)
                --depth;
            i += 2;
            skipPast(">");
        } else {
            size_t end = text.find('>', i);
            if (end == std::string_view::npos)
                return true;
            if (text[end - 1] != '/' && ++depth > limit)
                return false;
            i = end + 1;
        }
    }
    return true;
}

class XMLConverter {
public:
    explicit XMLConverter(const PropertyListLimits& limits)
        : m_limits(limits)
    {
    }

    ErrorOr<Value> convert(plist_t node, size_t depth)
    {
        if (depth > m_limits.maxDepth)
            return propertyListReadError("The property list is nested too deeply.");
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return Value(int64_t(v));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* s = plist_get_string_ptr(node, &length);
            std::string_view text(s ? s : "", s ? size_t(length) : 0);
            if (!isValidUTF8(text))
                return propertyListReadError("A string is not valid UTF-8.");
            NS_TRY(spend(text.size()));
            return Value(std::string(text));
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            NS_TRY(spend(size_t(length)));
            return Value(Data(bytes, bytes ? size_t(length) : 0));
        }
        case PLIST_DATE: {
            int32_t seconds = 0, microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            return Value(Date(double(seconds) + double(microseconds) / 1e6));
        }
        case PLIST_UID: {
            uint64_t v = 0;
            plist_get_uid_val(node, &v);
            return PropertyListUID::make(v);
        }
        case PLIST_ARRAY: {
            uint32_t n = plist_array_get_size(node);
            Array array;
            array.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                NS_TRY(spend(0));
                array.push_back(NS_TRY(convert(plist_array_get_item(node, i), depth + 1)));
            }
            return Value(std::move(array));
        }
        case PLIST_DICT: {
            Dictionary dictionary;
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            std::unique_ptr<void, decltype(&std::free)> iteratorOwner(iterator, &std::free);
            while (true) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iterator, &key, &item);
                std::unique_ptr<char, decltype(&std::free)> keyOwner(key, &std::free);
                if (!item)
                    break;
                std::string_view keyText(key ? key : "");
                if (!isValidUTF8(keyText))
                    return propertyListReadError("A dictionary key is not valid UTF-8.");
                NS_TRY(spend(keyText.size()));
                auto element = convert(item, depth + 1);
                if (element.isError())
                    return element.error();
                dictionary.set(std::string(keyText), std::move(element.value()));
            }
            return Value(std::move(dictionary));
        }
        default:
            return propertyListReadError("The property list holds an object that is not a property-list kind.");
        }
    }

private:
    ErrorOr<int> spend(size_t bytes)
    {
        size_t cost = 16 + bytes;
        if (cost > m_limits.maxMaterializedBytes - m_spent)
            return propertyListReadError("The property list expands beyond the reader's limit.");
        m_spent += cost;
        return 0;
    }

    const PropertyListLimits& m_limits;
    size_t m_spent { 0 };
};

ErrorOr<Value> readXML(const Data& data, const PropertyListLimits& limits)
{
    if (!xmlNestingWithin(data.view(), limits.maxDepth + 2))
        return propertyListReadError("The property list is nested too deeply.");
    plist_t root = nullptr;
    plist_from_xml(reinterpret_cast<const char*>(data.bytes()), uint32_t(data.length()), &root);
    PlistPtr owner(root);
    if (!root)
        return propertyListReadError("The data is not a valid XML property list.");
    return XMLConverter(limits).convert(root, 0);
}

// The XML writer of the property-list library keeps dates as whole 32-bit seconds and integers as
// signed 64-bit values; values it cannot express are refused rather than written wrongly.
ErrorOr<PlistPtr> toPlist(const Value& value, size_t depth)
{
    if (depth > 512)
        return propertyListWriteError("The property list is nested too deeply to write.");
    switch (value.kind()) {
    case Value::Kind::Null:
        return propertyListWriteError("Null is not a property-list kind.");
    case Value::Kind::Bool:
        return PlistPtr(plist_new_bool(value.boolValue()));
    case Value::Kind::Integer:
        if (value.isUnsigned() && value.unsignedIntegerValue() > uint64_t(std::numeric_limits<int64_t>::max()))
            return propertyListWriteError("An integer beyond the signed 64-bit range cannot be written as XML.");
        return PlistPtr(plist_new_uint(uint64_t(value.integerValue())));
    case Value::Kind::Real:
        return PlistPtr(plist_new_real(value.doubleValue()));
    case Value::Kind::String:
        if (value.string().find('\0') != std::string::npos || !isValidUTF8(value.string()))
            return propertyListWriteError("A string cannot be written as XML.");
        return PlistPtr(plist_new_string(value.string().c_str()));
    case Value::Kind::Data:
        return PlistPtr(plist_new_data(reinterpret_cast<const char*>(value.data().bytes()), value.data().length()));
    case Value::Kind::Date: {
        double t = value.date().timeIntervalSinceReferenceDate();
        double seconds = std::floor(t);
        if (!std::isfinite(t) || seconds < std::numeric_limits<int32_t>::min() || seconds > std::numeric_limits<int32_t>::max())
            return propertyListWriteError("A date out of range cannot be written as XML.");
        auto microseconds = int32_t(std::lround((t - seconds) * 1e6));
        if (microseconds >= 1000000)
            microseconds = 999999;
        return PlistPtr(plist_new_date(int32_t(seconds), microseconds));
    }
    case Value::Kind::Object: {
        auto uid = value.objectAs<PropertyListUID>();
        if (!uid)
            return propertyListWriteError("An object of class " + value.object()->className() + " is not a property-list kind.");
        return PlistPtr(plist_new_uid(uid->value()));
    }
    case Value::Kind::Array: {
        PlistPtr array(plist_new_array());
        for (auto& element : value.array()) {
            auto item = toPlist(element, depth + 1);
            if (item.isError())
                return item.error();
            plist_array_append_item(array.get(), item.value().release());
        }
        return array;
    }
    case Value::Kind::Dictionary: {
        PlistPtr dictionary(plist_new_dict());
        for (auto& [key, element] : value.dictionary()) {
            if (key.find('\0') != std::string::npos || !isValidUTF8(key))
                return propertyListWriteError("A dictionary key cannot be written as XML.");
            auto item = toPlist(element, depth + 1);
            if (item.isError())
                return item.error();
            plist_dict_set_item(dictionary.get(), key.c_str(), item.value().release());
        }
        return dictionary;
    }
    }
    return propertyListWriteError("Unknown value kind.");
}

ErrorOr<Data> writeXML(const Value& value)
{
    auto root = toPlist(value, 0);
    if (root.isError())
        return root.error();
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.value().get(), &xml, &length);
    if (!xml)
        return propertyListWriteError("The property list could not be written.");
    Data out(xml, length);
    plist_to_xml_free(xml);
    return out;
}

bool looksLikeXML(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    size_t i = text.find_first_not_of(" \t\r\n");
    return i != std::string_view::npos && text[i] == '<';
}

} // namespace

ErrorOr<Value> PropertyListSerialization::propertyListWithData(const Data& data, PropertyListFormat* format,
    const PropertyListLimits& limits)
{
    if (data.length() > limits.maxInputSize)
        return propertyListReadError("The property list is too large.");
    try {
        if (BinaryPropertyList::hasHeader(data.span())) {
            if (format)
                *format = PropertyListFormat::Binary;
            return BinaryPropertyList::read(data.span(), limits);
        }
        if (looksLikeXML(data.view())) {
            if (format)
                *format = PropertyListFormat::XML;
            return readXML(data, limits);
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
        return writeXML(value);
    }
    return propertyListWriteError("Unknown property-list format.");
}

} // namespace ns
