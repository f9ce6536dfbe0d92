/*
 * Declares the two-operand predicates as three layers, each with one job. The base class filters
 * out default values, the string and number classes convert the operands, and the final classes
 * hold just the comparison. The upper two steps are final, so a comparison cannot skip the checks
 * that its arguments rely on. Two macros stamp out the classes that differ only in name,
 * identifier and comparison.
 */
#pragma once

#include "TagManager/Library/TAGFunctionCallImplementation.h"
#include "TagManager/Library/TAGTypes.h"

// A predicate answers a boolean value for "arg0" and "arg1". Any parameter that is the shared
// default value (an argument whose macro had no value) makes it false.
class TAGPredicate : public TAGFunctionCallImplementation {
public:
    // The left operand: the text that is searched, or the number that stands before the comparison
    // sign.
    static constexpr const char* arg0Key = "arg0";
    // The right operand: the text or pattern looked for, or the number after the comparison sign.
    // With 5 as arg0 and 3 as arg1, "_gt" is true.
    static constexpr const char* arg1Key = "arg1";

    // Both operand keys go to the base class here, so subclasses pass their identifier alone. An
    // extra key such as ignore_case is not in this list and has to be read as optional.
    explicit TAGPredicate(std::string functionId)
        : TAGFunctionCallImplementation(std::move(functionId), { arg0Key, arg1Key })
    {
    }
    // This holds for the whole family, since no predicate below overrides it. A new one whose
    // answer depends on more than its parameters, such as the time, has to override it.
    bool isCacheable() const override { return true; }
    // Final so that the default value check comes first in each predicate; subclasses hook in
    // below it.
    TAGValuePtr evaluate(const TAGParameters&) final;

protected:
    // Runs only when both operands are present and no parameter is the default value, so
    // implementations need not test for either.
    virtual bool evaluateNoDefaultValues(const TAGValuePtr& arg0, const TAGValuePtr& arg1, const TAGParameters&) = 0;
};

// Base for comparisons on text. An operand that gives no string makes the predicate false before
// the subclass is asked.
class TAGStringPredicate : public TAGPredicate {
public:
    using TAGPredicate::TAGPredicate;

protected:
    bool evaluateNoDefaultValues(const TAGValuePtr&, const TAGValuePtr&, const TAGParameters&) final;
    // Receives both texts already converted; either may still be empty, and the subclass decides
    // what that means.
    virtual bool evaluateWithArg0(const std::string& arg0, const std::string& arg1, const TAGParameters&) = 0;
};

// Base for comparisons on numbers. If either operand converts to the default number, the subclass
// is not asked and the answer is false.
class TAGNumberPredicate : public TAGPredicate {
public:
    using TAGPredicate::TAGPredicate;

protected:
    bool evaluateNoDefaultValues(const TAGValuePtr&, const TAGValuePtr&, const TAGParameters&) final;
    // Neither number is the default number here. The full parameters come along for predicates
    // that take options.
    virtual bool evaluateWithArg0(const TAGTypedNumber& arg0, const TAGTypedNumber& arg1, const TAGParameters&) = 0;
};

// Declares a final class whose evaluateWithArg0 must be defined in the source file. The
// constructor can pass functionId to the base because it is a static constant, ready before the
// object exists.
#define TAG_STRING_PREDICATE(Class, id)                                                                                \
    class Class final : public TAGStringPredicate {                                                                    \
    public:                                                                                                            \
        static constexpr const char* functionId = id;                                                                  \
        Class()                                                                                                        \
            : TAGStringPredicate(functionId)                                                                           \
        {                                                                                                              \
        }                                                                                                              \
                                                                                                                       \
    protected:                                                                                                         \
        bool evaluateWithArg0(const std::string&, const std::string&, const TAGParameters&) override;                  \
    };
// Same shape as the string macro; just the base class and the operand types differ.
#define TAG_NUMBER_PREDICATE(Class, id)                                                                                \
    class Class final : public TAGNumberPredicate {                                                                    \
    public:                                                                                                            \
        static constexpr const char* functionId = id;                                                                  \
        Class()                                                                                                        \
            : TAGNumberPredicate(functionId)                                                                           \
        {                                                                                                              \
        }                                                                                                              \
                                                                                                                       \
    protected:                                                                                                         \
        bool evaluateWithArg0(const TAGTypedNumber&, const TAGTypedNumber&, const TAGParameters&) override;            \
    };

// The identifiers are the strings handed to the base class, so changing one changes the name a
// predicate is known by.
TAG_STRING_PREDICATE(TAGContains, "_cn")
TAG_STRING_PREDICATE(TAGEndsWith, "_ew")
TAG_STRING_PREDICATE(TAGEquals, "_eq")
TAG_STRING_PREDICATE(TAGStartsWith, "_sw")
TAG_NUMBER_PREDICATE(TAGGreaterEquals, "_ge")
TAG_NUMBER_PREDICATE(TAGGreaterThan, "_gt")
TAG_NUMBER_PREDICATE(TAGLessEquals, "_le")
TAG_NUMBER_PREDICATE(TAGLessThan, "_lt")

#undef TAG_STRING_PREDICATE
#undef TAG_NUMBER_PREDICATE

// "_re": whether the pattern "arg1" (ICU syntax) matches anywhere in "arg0".
class TAGRegex final : public TAGStringPredicate {
public:
    static constexpr const char* functionId = "_re";
    // Optional: without it the match respects case.
    static constexpr const char* ignoreCaseKey = "ignore_case";
    TAGRegex()
        : TAGStringPredicate(functionId)
    {
    }

protected:
    bool evaluateWithArg0(const std::string&, const std::string&, const TAGParameters&) override;
};
