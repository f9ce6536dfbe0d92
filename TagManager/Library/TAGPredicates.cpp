/*
 * Answers container predicates by narrowing the parameters in stages. evaluate rejects default
 * values and missing operands, the string or number layer converts both operands, and the final
 * class compares them. A failure at one of these stages gives false, not an error, and evaluate
 * wraps the outcome as a boolean value. No state is kept between calls, though the regular
 * expression predicate draws on the shared work budget through TAGRegexFindFirst.
 */
#include "TagManager/Library/TAGPredicates.h"

#include "TagManager/Library/TAGRegexSupport.h"

#include <cstring>

TAGValuePtr TAGPredicate::evaluate(const TAGParameters& parameters)
{
    bool answer = false;
    bool anyDefault = false;
    // The whole set is scanned, not just the two operands: a default value under ignore_case makes
    // "_re" false before its pattern is looked at.
    for (const auto& [name, value] : parameters)
        anyDefault |= value == TAGTypes::defaultValue();
    if (!anyDefault) {
        auto arg0 = parameters.get(arg0Key);
        auto arg1 = parameters.get(arg1Key);
        if (arg0 && arg1)
            answer = evaluateNoDefaultValues(arg0, arg1, parameters);
    }
    return TAGTypes::objectToValue(ns::Value(TAGBoolean::booleanWithBool(answer)));
}

bool TAGStringPredicate::evaluateNoDefaultValues(
    const TAGValuePtr& arg0, const TAGValuePtr& arg1, const TAGParameters& parameters)
{
    auto text0 = TAGTypes::valueToStringIfAny(arg0);
    auto text1 = TAGTypes::valueToStringIfAny(arg1);
    if (!text0 || !text1)
        return false;
    return evaluateWithArg0(*text0, *text1, parameters);
}

bool TAGNumberPredicate::evaluateNoDefaultValues(
    const TAGValuePtr& arg0, const TAGValuePtr& arg1, const TAGParameters& parameters)
{
    auto number0 = TAGTypes::valueToNumber(arg0);
    auto number1 = TAGTypes::valueToNumber(arg1);
    // A default number on either side gives false whatever the comparison, so "_le" and "_gt" can
    // both be false for the same pair.
    if (number0 == TAGTypes::defaultNumber() || number1 == TAGTypes::defaultNumber())
        return false;
    return evaluateWithArg0(*number0, *number1, parameters);
}

bool TAGContains::evaluateWithArg0(const std::string& arg0, const std::string& arg1, const TAGParameters&)
{
    // The C library's search takes time in proportion to the two lengths whatever they hold, where
    // a plain search may compare the whole needle again at every place of the text.
    return arg1.empty() || memmem(arg0.data(), arg0.size(), arg1.data(), arg1.size());
}

bool TAGEndsWith::evaluateWithArg0(const std::string& arg0, const std::string& arg1, const TAGParameters&)
{
    return arg1.empty() || arg0.ends_with(arg1);
}

bool TAGEquals::evaluateWithArg0(const std::string& arg0, const std::string& arg1, const TAGParameters&)
{
    return arg0 == arg1;
}

bool TAGStartsWith::evaluateWithArg0(const std::string& arg0, const std::string& arg1, const TAGParameters&)
{
    return arg1.empty() || arg0.starts_with(arg1);
}

bool TAGGreaterEquals::evaluateWithArg0(const TAGTypedNumber& arg0, const TAGTypedNumber& arg1, const TAGParameters&)
{
    // compare gives a sign, not a truth value: for 2 against 5 it is negative, so "_ge" is false
    // and "_lt" is true.
    return arg0.compare(arg1) >= 0;
}

bool TAGGreaterThan::evaluateWithArg0(const TAGTypedNumber& arg0, const TAGTypedNumber& arg1, const TAGParameters&)
{
    return arg0.compare(arg1) > 0;
}

bool TAGLessEquals::evaluateWithArg0(const TAGTypedNumber& arg0, const TAGTypedNumber& arg1, const TAGParameters&)
{
    return arg0.compare(arg1) <= 0;
}

bool TAGLessThan::evaluateWithArg0(const TAGTypedNumber& arg0, const TAGTypedNumber& arg1, const TAGParameters&)
{
    return arg0.compare(arg1) < 0;
}

bool TAGRegex::evaluateWithArg0(const std::string& arg0, const std::string& arg1, const TAGParameters& parameters)
{
    // Case matters unless the optional flag is present and converts to true.
    bool ignoreCase = false;
    if (auto flag = parameters.get(ignoreCaseKey))
        ignoreCase = TAGTypes::valueToBoolean(flag)->boolValue();
    // ICU refuses a pattern of length zero, so the empty pattern is answered here, with true as in
    // the other text searches.
    if (arg1.empty())
        return true;
    // A pattern that does not compile, or one that runs out of steps or budget, counts as false
    // just like a plain miss.
    return TAGRegexFindFirst(arg1, arg0, ignoreCase).status == TAGRegexStatus::Matched;
}
