/*
 * Maps a value's kind to a Foundation class name, with booleans, integers and reals sharing one.
 * An object reference yields a null pointer, so callers must test the result before using it as
 * text.
 */
#include "ns/ValueClassName.h"

namespace ns {

const char* foundationClassName(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::Null:
        return "NSNull";
    case Value::Kind::Bool:
    case Value::Kind::Integer:
    case Value::Kind::Real:
        return "NSNumber";
    case Value::Kind::String:
        return "NSString";
    case Value::Kind::Data:
        return "NSData";
    case Value::Kind::Date:
        return "NSDate";
    case Value::Kind::Array:
        return "NSArray";
    case Value::Kind::Dictionary:
        return "NSDictionary";
    case Value::Kind::Object:
        return nullptr;
    }
    return nullptr;
}

} // namespace ns
