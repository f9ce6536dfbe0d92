#pragma once

#include "TagManager/Library/TAGExpandedResource.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "tests/support/TestSupport.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tmtest {

// The tag manager's logger is the process's: a guard notes the logger and its level when it is
// made and puts both back when it goes, so a case may replace the logger or change its level.
class TagLoggerGuard {
public:
    TagLoggerGuard()
        : m_logger(TAGLog::logger())
        , m_level(m_logger ? m_logger->logLevel() : 0)
    {
    }
    ~TagLoggerGuard()
    {
        if (m_logger)
            m_logger->setLogLevel(m_level);
        TAGLog::setLogger(m_logger);
    }
    TagLoggerGuard(const TagLoggerGuard&) = delete;
    TagLoggerGuard& operator=(const TagLoggerGuard&) = delete;

private:
    std::shared_ptr<TAGLogger> m_logger;
    int32_t m_level;
};

// A device folder of the case's own, the device root while it lives; the earlier root is back
// when it goes.
class OwnDevice {
public:
    OwnDevice();
    ~OwnDevice();
    OwnDevice(const OwnDevice&) = delete;
    OwnDevice& operator=(const OwnDevice&) = delete;
    const test::TempDir& dir() const { return m_dir; }

private:
    std::string m_previousRoot;
    test::TempDir m_dir;
};

// A device of the case's own on which the recorded click referrers and the unrepeatable pixels
// sent start empty, in memory and on disk; both are forgotten again, once the writes under way
// have landed, when it goes.
class FreshTagStores {
public:
    FreshTagStores();
    ~FreshTagStores();
    FreshTagStores(const FreshTagStores&) = delete;
    FreshTagStores& operator=(const FreshTagStores&) = delete;

private:
    OwnDevice m_device;
};

// What the default logger prints to the system log, at its most talkative level, while `body`
// runs; the logger the process had is back afterwards.
std::vector<std::string> logged(const std::function<void()>& body);

// Runs a Python snippet after container_builder.py (which sets up Python's pure protobuf runtime
// over modules generated from the project's .proto files); answers what the snippet printed.
std::string runBuilder(const std::string& snippet);
// The bytes a snippet printed as hex (Builder.emit()).
std::vector<uint8_t> buildContainer(const std::string& snippet);
// Builds and expands; fails the test when the resource does not expand.
std::shared_ptr<TAGExpandedResource> expandContainer(const std::string& snippet);
std::vector<uint8_t> fromHex(const std::string&);

} // namespace tmtest
