/*
 * Declares the functions a container can call by id to get a value. Each class hands its id and
 * the parameter keys it cannot do without to the shared base, says through isCacheable() whether a
 * result may be reused, and computes that result in evaluate(). Most hold no state of their own.
 * The two that depend on changing state are given its source at construction: one shares ownership
 * of the data layer, the other only watches the object that knows the current event.
 */
#pragma once

#include "TagManager/Library/TAGFunctionCallImplementation.h"

#include <map>

// A forward declaration is enough here because the type is used only through std::shared_ptr,
// which accepts an incomplete type and remembers how to delete the object from where it was
// created.
class TAGDataLayer;

// The built-in macros. Each is small: an id, its required keys, whether its result may be cached
// when its inputs are static, and evaluate().
#define TAG_SIMPLE_MACRO(Class, id, cacheable)                                                                         \
    class Class final : public TAGFunctionCallImplementation {                                                         \
    public:                                                                                                            \
        static constexpr const char* functionId = id;                                                                  \
        Class()                                                                                                        \
            : TAGFunctionCallImplementation(functionId, {})                                                            \
        {                                                                                                              \
        }                                                                                                              \
        bool isCacheable() const override { return cacheable; }                                                        \
        TAGValuePtr evaluate(const TAGParameters&) override;                                                           \
    };

// The last argument is false for three entries, "_l", "_t" and "_r", so their values are computed
// anew instead of being reused. Pass true for a new entry only if its value cannot change between
// two evaluations with the same parameters.
TAG_SIMPLE_MACRO(TAGAdvertiserId, "_adi", true)
TAG_SIMPLE_MACRO(TAGAdvertisingTrackingEnabledMacro, "_ate", true)
TAG_SIMPLE_MACRO(TAGAppId, "_ai", true)
TAG_SIMPLE_MACRO(TAGAppName, "_an", true)
TAG_SIMPLE_MACRO(TAGAppVersion, "_av", true)
TAG_SIMPLE_MACRO(TAGDeviceName, "_dn", true)
TAG_SIMPLE_MACRO(TAGTmVersionMacro, "_tmv", true)
TAG_SIMPLE_MACRO(TAGLanguage, "_l", false)
TAG_SIMPLE_MACRO(TAGMobileAdUniqueIdMacro, "_awid", true)
TAG_SIMPLE_MACRO(TAGOsVersion, "_ov", true)
TAG_SIMPLE_MACRO(TAGPlatform, "_p", true)
TAG_SIMPLE_MACRO(TAGResolution, "_rs", true)
TAG_SIMPLE_MACRO(TAGRuntimeVersion, "_rv", true)
TAG_SIMPLE_MACRO(TAGSdkVersion, "_sv", true)
TAG_SIMPLE_MACRO(TAGTime, "_t", false)
TAG_SIMPLE_MACRO(TAGRandom, "_r", false)

#undef TAG_SIMPLE_MACRO

inline constexpr int64_t TAGRuntimeVersionNumber = 57972258;
inline constexpr const char* TAGLibraryVersion = "3.03c";

// Only the conversion id is in the required list. A call without "component" is still complete, so
// evaluate() has to accept parameters that lack it.
class TAGAdClickReferrer final : public TAGFunctionCallImplementation {
public:
    // Being a static constant, the id can be passed to the base constructor before any part of the
    // derived object exists. A non-static member could not be used there.
    static constexpr const char* functionId = "_awcr";
    static constexpr const char* conversionIdKey = "conversion_id";
    static constexpr const char* componentKey = "component";
    TAGAdClickReferrer()
        : TAGFunctionCallImplementation(functionId, { conversionIdKey })
    {
    }
    bool isCacheable() const override { return true; }
    TAGValuePtr evaluate(const TAGParameters&) override;
};

class TAGConstantMacro final : public TAGFunctionCallImplementation {
public:
    static constexpr const char* functionId = "_c";
    static constexpr const char* valueKey = "value";
    TAGConstantMacro()
        : TAGFunctionCallImplementation(functionId, { valueKey })
    {
    }
    bool isCacheable() const override { return true; }
    TAGValuePtr evaluate(const TAGParameters&) override;
};

// Not cacheable even when its parameters are constant: the same "name" can yield another value
// after a push to the data layer. "default_value" is left out of the required keys, so a call may
// omit it.
class TAGDataLayerMacro final : public TAGFunctionCallImplementation {
public:
    static constexpr const char* functionId = "_v";
    static constexpr const char* nameKey = "name";
    static constexpr const char* defaultValueKey = "default_value";
    explicit TAGDataLayerMacro(std::shared_ptr<TAGDataLayer> dataLayer)
        : TAGFunctionCallImplementation(functionId, { nameKey })
        , m_dataLayer(std::move(dataLayer))
    {
    }
    bool isCacheable() const override { return false; }
    TAGValuePtr evaluate(const TAGParameters&) override;

private:
    // Shared ownership keeps the data layer alive for as long as this macro exists, and const
    // means the macro reads from the same layer all its life.
    const std::shared_ptr<TAGDataLayer> m_dataLayer;
};

// Where "_e" reads the name of the event being evaluated.
class TAGEventNameSource {
public:
    virtual ~TAGEventNameSource() = default;
    // The result is optional, so a caller has to handle the case of no current event name.
    virtual std::optional<std::string> currentEventName() const = 0;
};

// Takes no required parameters, so its inputs always look static. isCacheable() must therefore
// stay false, or the name of one event could be returned while another is being evaluated.
class TAGEventMacro final : public TAGFunctionCallImplementation {
public:
    static constexpr const char* functionId = "_e";
    explicit TAGEventMacro(std::weak_ptr<const TAGEventNameSource> runtime)
        : TAGFunctionCallImplementation(functionId, {})
        , m_runtime(std::move(runtime))
    {
    }
    bool isCacheable() const override { return false; }
    TAGValuePtr evaluate(const TAGParameters&) override;

private:
    // Weak, so the macro neither prolongs the life of the source nor forms a reference cycle if
    // the source owns the macro. It has to be locked for each use, and locking yields null once
    // the source is gone.
    const std::weak_ptr<const TAGEventNameSource> m_runtime;
};

// The text-transform macros.
class TAGEncode final : public TAGFunctionCallImplementation {
public:
    // Of the four keys below only "arg0" is required; the two formats and "no_padding" may be
    // absent from a call.
    static constexpr const char* functionId = "_enc";
    static constexpr const char* arg0Key = "arg0";
    static constexpr const char* inputFormatKey = "input_format";
    static constexpr const char* outputFormatKey = "output_format";
    static constexpr const char* noPaddingKey = "no_padding";
    TAGEncode()
        : TAGFunctionCallImplementation(functionId, { arg0Key })
    {
    }
    bool isCacheable() const override { return true; }
    TAGValuePtr evaluate(const TAGParameters&) override;
};

class TAGHashMacro final : public TAGFunctionCallImplementation {
public:
    // "arg0" is the only key the base is told to require. The digest itself is a static function
    // of bytes and an algorithm name, so it can be called without building a macro or its
    // parameters.
    static constexpr const char* functionId = "_hsh";
    TAGHashMacro()
        : TAGFunctionCallImplementation(functionId, { "arg0" })
    {
    }
    bool isCacheable() const override { return true; }
    TAGValuePtr evaluate(const TAGParameters&) override;
    // Throws NoSuchAlgorithmException ("Unknown algorithm<name>") for a name that is not
    // MD5, SHA-1, SHA-256, SHA-384 or SHA-512.
    static ns::Data hash(const ns::Data&, const std::string& algorithm);
};

// Escaping is static and takes its whole input as arguments. The set of characters is a u32string
// because one character may take several bytes in UTF-8: "é" is two bytes but a single char32_t,
// so it can be looked up as one element.
class TAGJoinerMacro final : public TAGFunctionCallImplementation {
public:
    static constexpr const char* functionId = "_jn";
    enum class EscapeType { None = 0, Url = 1, Backslash = 2 };
    TAGJoinerMacro()
        : TAGFunctionCallImplementation(functionId, { "arg0" })
    {
    }
    bool isCacheable() const override { return true; }
    TAGValuePtr evaluate(const TAGParameters&) override;
    // Backslash escaping works on whole characters: `charsToBackslashEscape` holds code points.
    static std::string escape(const std::string& text, EscapeType, const std::u32string& charsToBackslashEscape);
};

// Both the text ("arg0") and the pattern ("arg1") are required, while "ignore_case" and "group"
// are optional refinements that a call may leave out.
class TAGRegexGroup final : public TAGFunctionCallImplementation {
public:
    static constexpr const char* functionId = "_reg";
    static constexpr const char* toMatchKey = "arg0";
    static constexpr const char* regexKey = "arg1";
    static constexpr const char* ignoreCaseKey = "ignore_case";
    static constexpr const char* groupKey = "group";
    TAGRegexGroup()
        : TAGFunctionCallImplementation(functionId, { toMatchKey, regexKey })
    {
    }
    bool isCacheable() const override { return true; }
    TAGValuePtr evaluate(const TAGParameters&) override;
};
