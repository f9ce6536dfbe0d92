/*
 * Converts between three forms of data: TAGValue trees, plain ns::Value objects, and text, numbers
 * or booleans. Reading a TAGValue goes through valueToObject() and then an objectTo function,
 * which falls back on text and a parser when the object is not already of the wanted type;
 * objectToValue() goes the other way. Conversions that must return something log a failure and
 * give a shared default instance, and some callers recognise failure by comparing pointers with
 * that instance. Numbers keep either an exact 64-bit integer or a double, and comparison and
 * hashing treat the two as one numeric line.
 */
#include "TagManager/Library/TAGTypes.h"

#include "TagManager/Library/Util/TAGLog.h"
#include "ns/Format.h"
#include "ns/String.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Two to the 63rd, the first value above the int64_t range. The range checks use it because a
// double holds it exactly, while the largest int64_t, one less, would be rounded up to it.
constexpr double kTwo63 = 9223372036854775808.0;

// Reads leading white space, an optional sign and decimal digits; saturates out of range.
bool scanInt64(std::string_view text, int64_t& result, size_t& end)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    size_t digitsStart = i;
    uint64_t magnitude = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        unsigned digit = unsigned(text[i] - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. After an
        // overflow the loop still runs so that end lands past the last digit.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + digit;
        ++i;
    }
    if (i == digitsStart)
        return false;
    // The negative side reaches one further than the positive: the magnitude may be 2^63 for
    // "-9223372036854775808" but only 2^63 - 1 without the minus.
    uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
    if (overflow || magnitude > limit)
        magnitude = limit;
    // The negation is done on the unsigned number, because 2^63 has no positive int64_t to negate.
    result = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    end = i;
    return true;
}

// Decimal reals only: digits, an optional fraction and exponent; no "inf", "nan" or hex.
bool scanDouble(std::string_view text, double& result, size_t& end)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            ++digits;
        }
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, a lone "." does not.
    if (!digits)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // The exponent is taken only if it has a digit. For "1e" the scan ends before the "e",
        // which makes numberWithString() reject the text because of the leftover character.
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-'))
            ++j;
        if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
                ++j;
            i = j;
        }
    }
    std::string number(text.substr(start, i - start));
    result = std::strtod(number.c_str(), nullptr);
    end = i;
    return true;
}

} // namespace

// MARK: TAGTypedNumber

std::shared_ptr<TAGTypedNumber> TAGTypedNumber::numberWithInt64(int64_t value)
{
    return std::make_shared<TAGTypedNumber>(true, value, 0.0);
}

std::shared_ptr<TAGTypedNumber> TAGTypedNumber::numberWithDouble(double value)
{
    return std::make_shared<TAGTypedNumber>(false, 0, value);
}

// Tries the integer reading first so that whole numbers stay exact, then the decimal one; null
// means neither used up the whole text. "42" becomes an integer and "1e2" the double 100. Leading
// white space is accepted but trailing white space is not, and whole numbers beyond the range are
// clamped instead of becoming doubles.
std::shared_ptr<TAGTypedNumber> TAGTypedNumber::numberWithString(std::string_view text)
{
    if (text.empty())
        return nullptr;
    int64_t integer = 0;
    size_t end = 0;
    if (scanInt64(text, integer, end) && end >= text.size())
        return numberWithInt64(integer);
    double real = 0;
    if (scanDouble(text, real, end) && end >= text.size())
        return numberWithDouble(real);
    return nullptr;
}

double TAGTypedNumber::doubleValue() const { return m_isInt64 ? double(m_int64) : m_double; }

// Truncates toward zero, so -2.7 gives -2. NaN gives 0 and values outside the range give the
// nearest limit; these checks must come before the cast, which is undefined for such values.
int64_t TAGTypedNumber::int64Value() const
{
    if (m_isInt64)
        return m_int64;
    if (std::isnan(m_double))
        return 0;
    if (m_double >= kTwo63)
        return std::numeric_limits<int64_t>::max();
    // The comparison is strict because -2^63 itself is a valid int64_t.
    if (m_double < -kTwo63)
        return std::numeric_limits<int64_t>::min();
    return int64_t(m_double);
}

uint64_t TAGTypedNumber::doubleToBits(double value)
{
    uint64_t bits;
    // Copying the bytes is the defined way to see the bit pattern; reading the double through an
    // integer pointer would break the aliasing rules.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

namespace {

// Compares an integer with a double by their exact values.
int compareIntegerWithDouble(int64_t integer, double real)
{
    if (std::isnan(real))
        return 0;
    // Beyond these bounds the answer is known for any int64_t, and leaving early keeps the cast
    // below within range.
    if (real >= kTwo63)
        return -1;
    if (real < -kTwo63)
        return 1;
    double truncated = std::trunc(real);
    auto whole = int64_t(truncated);
    if (integer != whole)
        return integer < whole ? -1 : 1;
    // With equal whole parts the fraction decides, and its sign follows the double: 3 against 3.5
    // gives -1, while -3 against -3.5 gives 1.
    double fraction = real - truncated;
    return fraction > 0 ? -1 : fraction < 0 ? 1 : 0;
}

} // namespace

// Returns -1, 0 or 1. Mixed pairs go to the exact comparison, with the sign reversed when the
// double is on the left: 2.5 against 3 asks about 3 and 2.5, gets 1, and returns -1.
int TAGTypedNumber::compare(const TAGTypedNumber& other) const
{
    if (m_isInt64 && other.m_isInt64)
        return m_int64 < other.m_int64 ? -1 : m_int64 > other.m_int64 ? 1 : 0;
    if (m_isInt64)
        return compareIntegerWithDouble(m_int64, other.m_double);
    if (other.m_isInt64)
        return -compareIntegerWithDouble(other.m_int64, m_double);
    return m_double < other.m_double ? -1 : m_double > other.m_double ? 1 : 0;
}

std::string TAGTypedNumber::description() const
{
    return m_isInt64 ? std::to_string(m_int64) : ns::Value(m_double).description();
}

// Equality is by numeric value, not by representation: the integer 5 equals the double 5.0. hash()
// has to keep agreeing with this.
bool TAGTypedNumber::isEqual(const ns::Object& other) const
{
    auto* number = dynamic_cast<const TAGTypedNumber*>(&other);
    return number && compare(*number) == 0;
}

size_t TAGTypedNumber::hash() const
{
    // A double that is exactly an integer hashes as that integer, so equal numbers hash alike.
    uint64_t bits;
    if (m_isInt64)
        bits = uint64_t(m_int64);
    else if (m_double == 0)
        bits = 0;
    else if (std::trunc(m_double) == m_double && m_double >= -kTwo63 && m_double < kTwo63)
        bits = uint64_t(int64_t(m_double));
    else
        bits = doubleToBits(m_double);
    // Folds both halves into 32 bits so that the upper half counts too: 5 gives 5, and 4294967296,
    // whose lower half is zero, gives 1.
    return uint32_t(bits) ^ uint32_t(bits >> 32);
}

// MARK: TAGBoolean

std::shared_ptr<TAGBoolean> TAGBoolean::booleanWithBool(bool value) { return std::make_shared<TAGBoolean>(value); }

// Accepts only the two whole words, in any letter case; surrounding spaces or other words give
// null.
std::shared_ptr<TAGBoolean> TAGBoolean::booleanWithString(std::string_view text)
{
    auto equalsIgnoringCase = [&](std::string_view word) {
        if (text.size() != word.size())
            return false;
        for (size_t i = 0; i < text.size(); ++i) {
            // Only the text is lowered, so the words passed to this lambda must be in lower case.
            if (std::tolower(static_cast<unsigned char>(text[i])) != word[i])
                return false;
        }
        return true;
    };
    if (equalsIgnoringCase("true"))
        return booleanWithBool(true);
    if (equalsIgnoringCase("false"))
        return booleanWithBool(false);
    return nullptr;
}

const std::shared_ptr<TAGBoolean>& TAGBoolean::yes()
{
    static const auto* instance = new std::shared_ptr<TAGBoolean>(booleanWithBool(true));
    return *instance;
}

const std::shared_ptr<TAGBoolean>& TAGBoolean::no()
{
    static const auto* instance = new std::shared_ptr<TAGBoolean>(booleanWithBool(false));
    return *instance;
}

bool TAGBoolean::isEqual(const ns::Object& other) const
{
    auto* boolean = dynamic_cast<const TAGBoolean*>(&other);
    return boolean && boolean->m_value == m_value;
}

TAGValueAndStatic TAGValueAndStatic::defaultResult() { return { TAGTypes::defaultValue(), true, true }; }

// MARK: TAGTypes defaults

const TAGValuePtr& TAGTypes::defaultValue()
{
    static const auto* value = new TAGValuePtr(TAGValue::makeString(""));
    return *value;
}

// The shared zero that parseNumber() returns on failure. A parsed "0" is a separate object, so the
// pointer tells the two apart although they compare equal.
const std::shared_ptr<const TAGTypedNumber>& TAGTypes::defaultNumber()
{
    static const auto* number = new std::shared_ptr<const TAGTypedNumber>(TAGTypedNumber::numberWithInt64(0));
    return *number;
}

const std::shared_ptr<const TAGBoolean>& TAGTypes::defaultBoolean()
{
    static const auto* boolean = new std::shared_ptr<const TAGBoolean>(TAGBoolean::booleanWithBool(false));
    return *boolean;
}

const std::string& TAGTypes::defaultString()
{
    static const auto* text = new std::string;
    return *text;
}

// MARK: Classification and parsing

bool TAGTypes::isInt64ableNumber(const ns::Value& value)
{
    if (auto number = value.isObject() ? value.objectAs<TAGTypedNumber>() : nullptr)
        return number->isInt64();
    return value.isInteger() || value.isBool();
}

bool TAGTypes::isDoubleableNumber(const ns::Value& value)
{
    if (auto number = value.isObject() ? value.objectAs<TAGTypedNumber>() : nullptr)
        return number->isDouble();
    return value.isReal();
}

// Accepts both wrapped and plain numbers; anything else logs an error and gives 0.
int64_t TAGTypes::getInt64(const ns::Value& value)
{
    if (auto number = value.isObject() ? value.objectAs<TAGTypedNumber>() : nullptr)
        return number->int64Value();
    // A plain real is wrapped in a temporary TAGTypedNumber to get the same truncation, clamping
    // and NaN handling as a wrapped one.
    if (value.isReal())
        return TAGTypedNumber(false, 0, value.doubleValue()).int64Value();
    if (value.isNumber())
        return value.integerValue();
    TAGLog::error("getInt64 received neither NSNumber nor TAGTypedNumber");
    return 0;
}

double TAGTypes::getDouble(const ns::Value& value)
{
    if (auto number = value.isObject() ? value.objectAs<TAGTypedNumber>() : nullptr)
        return number->doubleValue();
    if (value.isNumber())
        return value.doubleValue();
    TAGLog::error("getDouble received neither NSNumber nor TAGTypedNumber");
    return 0.0;
}

// Never returns null: text that is not a number is logged and replaced by the shared default.
std::shared_ptr<const TAGTypedNumber> TAGTypes::parseNumber(const std::string& text)
{
    if (auto number = TAGTypedNumber::numberWithString(text))
        return number;
    TAGLog::error(ns::format("Failed to convert %@ to a number.", text));
    return defaultNumber();
}

// Accepts decimal text as well: "2.9" is parsed as a double and then truncated to 2.
int64_t TAGTypes::parseInt64(const std::string& text)
{
    auto number = parseNumber(text);
    // The comparison is between pointers, so it is true for a failed parse and false for a valid
    // "0".
    return number == defaultNumber() ? defaultInt64() : number->int64Value();
}

double TAGTypes::parseDouble(const std::string& text)
{
    auto number = parseNumber(text);
    return number == defaultNumber() ? defaultDouble() : number->doubleValue();
}

// Never returns null; unreadable text is logged and becomes the shared false.
std::shared_ptr<const TAGBoolean> TAGTypes::parseBoolean(const std::string& text)
{
    if (auto boolean = TAGBoolean::booleanWithString(text))
        return boolean;
    TAGLog::error(ns::format("Failed to parse an invalid boolean: %@", text));
    return defaultBoolean();
}

// MARK: Objects to text, numbers and booleans

std::string TAGTypes::objectToString(const std::optional<ns::Value>& object)
{
    if (!object)
        return defaultString();
    const ns::Value& value = *object;
    switch (value.kind()) {
    case ns::Value::Kind::Array: {
        std::string out = "[";
        bool first = true;
        for (const auto& element : value.array()) {
            if (!first)
                out += ", ";
            first = false;
            out += objectToString(element);
        }
        return out + "]";
    }
    case ns::Value::Kind::Dictionary: {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, element] : value.dictionary()) {
            if (!first)
                out += ", ";
            first = false;
            out += key + "=" + objectToString(element);
        }
        return out + "}";
    }
    case ns::Value::Kind::Null:
        return "<null>";
    case ns::Value::Kind::Object:
        return value.object() ? value.object()->description() : "<null>";
    default:
        return value.stringValue();
    }
}

// A TAGTypedNumber is returned as it is and plain numbers are wrapped with their kind kept. The
// rest is parsed from its text, so a missing object logs a parse error and gives the default.
std::shared_ptr<const TAGTypedNumber> TAGTypes::objectToNumber(const std::optional<ns::Value>& object)
{
    if (object) {
        if (auto number = object->isObject() ? object->objectAs<TAGTypedNumber>() : nullptr)
            return number;
        if (isInt64ableNumber(*object))
            return TAGTypedNumber::numberWithInt64(getInt64(*object));
        if (isDoubleableNumber(*object))
            return TAGTypedNumber::numberWithDouble(getDouble(*object));
    }
    return parseNumber(objectToString(object));
}

// Only integers take the direct way; reals and strings go through their text and parseInt64().
int64_t TAGTypes::objectToInt64(const std::optional<ns::Value>& object)
{
    if (object && isInt64ableNumber(*object))
        return getInt64(*object);
    return parseInt64(objectToString(object));
}

// Mirrors objectToInt64(): an integer takes the text route, so a wrapped 7 becomes "7", is parsed
// as an integer and comes back as 7.0.
double TAGTypes::objectToDouble(const std::optional<ns::Value>& object)
{
    if (object && isDoubleableNumber(*object))
        return getDouble(*object);
    return parseDouble(objectToString(object));
}

// Only a TAGBoolean passes directly. Other objects must read as "true" or "false", so a wrapped
// number 1 becomes the text "1", is logged as invalid and gives false.
std::shared_ptr<const TAGBoolean> TAGTypes::objectToBoolean(const std::optional<ns::Value>& object)
{
    if (object && object->isObject()) {
        if (auto boolean = object->objectAs<TAGBoolean>())
            return boolean;
    }
    return parseBoolean(objectToString(object));
}

// MARK: Objects to values

TAGValuePtr TAGTypes::objectToValue(const std::optional<ns::Value>& object)
{
    if (!object) {
        TAGLog::error(ns::format("Converting to Value from unknown object type: %@", "nil"));
        return defaultValue();
    }
    const ns::Value& value = *object;
    if (value.isObject()) {
        if (auto container = value.objectAs<TAGValue>())
            return container;
    }
    switch (value.kind()) {
    case ns::Value::Kind::String:
        return TAGValue::makeString(value.string());
    case ns::Value::Kind::Array: {
        auto list = TAGValue::create(TAGValueType::List);
        bool references = false;
        for (const auto& element : value.array()) {
            auto item = objectToValue(element);
            // One element that came back as the shared default makes the whole list the default,
            // so no list with a silently replaced element is returned.
            if (item == defaultValue())
                return defaultValue();
            // A parent is marked as containing references as soon as one child is, so the mark
            // travels up from the leaves.
            references |= item->containsReferences;
            list->listItem.push_back(std::move(item));
        }
        if (references)
            list->setContainsReferences(true);
        // As in the other builders here, finish() is called last, when the children and flags are
        // in place.
        list->finish();
        return list;
    }
    case ns::Value::Kind::Dictionary: {
        auto map = TAGValue::create(TAGValueType::Map);
        bool references = false;
        for (const auto& [key, element] : value.dictionary()) {
            auto keyValue = objectToValue(ns::Value(key));
            auto elementValue = objectToValue(element);
            // A failed key or a failed element discards the whole map, as in the list case.
            if (keyValue == defaultValue() || elementValue == defaultValue())
                return defaultValue();
            references |= keyValue->containsReferences || elementValue->containsReferences;
            map->mapKey.push_back(std::move(keyValue));
            map->mapValue.push_back(std::move(elementValue));
        }
        if (references)
            map->setContainsReferences(true);
        map->finish();
        return map;
    }
    default:
        break;
    }
    // A double is stored as a string value holding its description, while integers below keep a
    // numeric type.
    if (isDoubleableNumber(value)) {
        auto number = value.isObject() ? value.objectAs<TAGTypedNumber>() : nullptr;
        return TAGValue::makeString(number ? number->description() : value.description());
    }
    // Plain booleans are caught by this test and become integers; only TAGBoolean objects reach
    // the boolean case below.
    if (isInt64ableNumber(value))
        return TAGValue::makeInteger(getInt64(value));
    if (value.isObject()) {
        if (auto boolean = value.objectAs<TAGBoolean>())
            return TAGValue::makeBoolean(boolean->boolValue());
    }
    std::string className;
    switch (value.kind()) {
    case ns::Value::Kind::Null:
        className = "NSNull";
        break;
    case ns::Value::Kind::Data:
        className = "NSData";
        break;
    case ns::Value::Kind::Date:
        className = "NSDate";
        break;
    default:
        className = value.object() ? value.object()->className() : "nil";
        break;
    }
    TAGLog::error(ns::format("Converting to Value from unknown object type: %@", className));
    return defaultValue();
}

// MARK: Values to objects

std::optional<ns::Value> TAGTypes::valueToObject(const TAGValuePtr& value)
{
    if (!value)
        return std::nullopt;
    // Checked before any child is visited, so an oversized tree is refused before memory is spent
    // on unfolding it.
    if (value->serializedSize() > kMaxUnfoldedSize) {
        TAGLog::error(ns::format(
            "Value too large to convert (%llu bytes unfolded)", (unsigned long long)value->serializedSize()));
        return std::nullopt;
    }
    switch (value->type) {
    case TAGValueType::String:
        return ns::Value(value->string);
    case TAGValueType::List: {
        ns::Array list;
        list.reserve(value->listItem.size());
        for (const auto& item : value->listItem) {
            auto object = valueToObject(item);
            if (!object)
                return std::nullopt;
            list.push_back(std::move(*object));
        }
        return ns::Value(std::move(list));
    }
    case TAGValueType::Map: {
        // Keys and values are parallel lists joined by index, so unequal lengths leave no valid
        // pairing.
        if (value->mapKey.size() != value->mapValue.size()) {
            TAGLog::error(ns::format("Converting an invalid value to object: %@", value->description()));
            return std::nullopt;
        }
        ns::Dictionary map;
        for (size_t i = 0; i < value->mapKey.size(); ++i) {
            auto key = valueToObject(value->mapKey[i]);
            auto element = valueToObject(value->mapValue[i]);
            if (!key || !element)
                return std::nullopt;
            // Keys are turned into text whatever their type, so an integer key 1 is stored under
            // "1".
            map.set(objectToString(key), std::move(*element));
        }
        return ns::Value(std::move(map));
    }
    // Macro references and function identifiers have no plain form, and finding one inside a
    // container makes the whole conversion fail.
    case TAGValueType::MacroReference:
        TAGLog::error("Trying to convert a macro reference to object");
        return std::nullopt;
    case TAGValueType::FunctionId:
        TAGLog::error("Trying to convert a function ID to object");
        return std::nullopt;
    case TAGValueType::Integer:
        return ns::Value(TAGTypedNumber::numberWithInt64(value->integer));
    case TAGValueType::TemplateValue: {
        std::string text;
        // Tokens are converted to text and joined without a separator: the string "a" and the
        // integer 5 give "a5". A failing token fails the whole template.
        for (const auto& token : value->templateToken) {
            auto part = valueToStringIfAny(token);
            if (!part)
                return std::nullopt;
            text += *part;
        }
        return ns::Value(std::move(text));
    }
    case TAGValueType::Boolean:
        return ns::Value(TAGBoolean::booleanWithBool(value->boolean));
    case TAGValueType::TagReference:
        break;
    }
    TAGLog::error(ns::format("Failed to convert a value of type: %d", int(value->type)));
    return std::nullopt;
}

// Keeps a failed conversion distinct from empty text, which valueToString() does not; the template
// case above depends on this to stop at a bad token.
std::optional<std::string> TAGTypes::valueToStringIfAny(const TAGValuePtr& value)
{
    auto object = valueToObject(value);
    if (!object)
        return std::nullopt;
    return objectToString(object);
}

// A null or unconvertible value gives the default string, so callers that must detect failure need
// valueToStringIfAny().
std::string TAGTypes::valueToString(const TAGValuePtr& value) { return objectToString(valueToObject(value)); }

std::shared_ptr<const TAGTypedNumber> TAGTypes::valueToNumber(const TAGValuePtr& value)
{
    return objectToNumber(valueToObject(value));
}

// A value that cannot be converted is logged again as a parse failure, since its missing object is
// read as empty text.
int64_t TAGTypes::valueToInt64(const TAGValuePtr& value) { return objectToInt64(valueToObject(value)); }

double TAGTypes::valueToDouble(const TAGValuePtr& value) { return objectToDouble(valueToObject(value)); }

std::shared_ptr<const TAGBoolean> TAGTypes::valueToBoolean(const TAGValuePtr& value)
{
    return objectToBoolean(valueToObject(value));
}

// MARK: Value builders

TAGValuePtr TAGTypes::functionIdToValue(const std::string& id) { return TAGValue::makeFunctionId(id); }

// Builds a reference by name without resolving it. Marking it as containing references is what
// makes enclosing lists, maps and templates carry the mark too.
TAGValuePtr TAGTypes::macroReferenceToValue(const std::string& name, const std::vector<int32_t>& escapings)
{
    auto value = TAGValue::create(TAGValueType::MacroReference);
    value->macroReference = name;
    value->hasMacroReference = true;
    value->setContainsReferences(true);
    value->escaping = escapings;
    value->finish();
    return value;
}

// Joins the tokens into one template value in the given order. The tokens must not be null,
// because each is dereferenced for its reference mark.
TAGValuePtr TAGTypes::templateToValue(const std::vector<TAGValuePtr>& tokens)
{
    auto value = TAGValue::create(TAGValueType::TemplateValue);
    bool references = false;
    for (const auto& token : tokens) {
        references |= token->containsReferences;
        value->templateToken.push_back(token);
    }
    if (references)
        value->setContainsReferences(true);
    value->finish();
    return value;
}
