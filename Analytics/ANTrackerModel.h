#pragma once

#include "ns/Value.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A tracker's persistent fields, and the finished field dictionary of a hit.
class ANTrackerModel {
public:
    ANTrackerModel();

    // The stored value (NSNull included) or, for "&sr", "&ul" and "&cid", the computed one.
    std::optional<ns::Value> objectForKey(std::string_view key) const;
    // A nothing value is stored as NSNull; a key is never removed.
    void setObject(std::string_view key, ns::Value);

    std::unique_ptr<ANTrackerModel> copy() const;
    std::unique_ptr<ANTrackerModel> copyWithOverride(const ns::Dictionary&) const;
    // Required fields, then the stored ones, then the forced ones, then the cache buster "&z".
    ns::Dictionary buildDictionary() const;
    // The next value of the process's 64-bit counter, as decimal text.
    static std::string cacheBuster();

    static const ns::Dictionary& defaultParameters();
    static const ns::Dictionary& forcedParameters();
    static const std::vector<std::string>& requiredParameters();

    std::optional<std::string> clientId() const;
    std::string screenResolution() const;
    std::string language() const;

    const ns::Dictionary& parameters() const { return m_parameters; }
    void setParameters(ns::Dictionary parameters) { m_parameters = std::move(parameters); }

private:
    ns::Dictionary m_parameters;
};
