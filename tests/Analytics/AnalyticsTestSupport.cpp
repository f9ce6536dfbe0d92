/*
 * Tests of the tracker get a local collector process, helpers that read what it recorded, and a
 * simulated device. The collector and the test share only files: the process appends requests to a
 * log in a temporary folder, the readers parse that log afresh on each call, and release() signals
 * back by creating a file beside it. A Device sets process-wide state, and its destruction stops
 * the shared tracker before the clock and the folder go.
 */
#include "AnalyticsTestSupport.h"

#include "Analytics/ALOptOut.h"
#include "Analytics/ALTracker.h"
#include "Analytics/ALUtils.h"
#include "kit/QVDeviceTraits.h"
#include "ns/Bundle.h"
#include "ns/Locale.h"
#include "ns/Sandbox.h"
#include "support/TestEnvironment.h"

#include <sstream>

namespace analytics_test {

std::unique_ptr<Collector> Collector::start(const std::string& script)
{
    auto collector = std::unique_ptr<Collector>(new Collector);
    auto program = (test::sourceDir() / "tests" / "Analytics" / "collector.py").string();
    auto log = (collector->m_dir / "requests.log").string();
    // Created empty before the process starts, so lines() has a file to read even when no request
    // has arrived.
    test::writeFile(log, "");
    // The collector binds a port the system chooses and names it: a port picked here could be taken
    // by another process before the collector binds it.
    collector->m_server = servers::ScriptServer::start(program, { "--log", log, "--script", script });
    if (!collector->m_server)
        return nullptr;
    return collector;
}

std::vector<std::string> Collector::lines() const
{
    std::vector<std::string> lines;
    std::istringstream in(test::readFile(m_dir / "requests.log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> Collector::delivered() const
{
    std::vector<std::string> targets;
    for (auto& line : lines()) {
        if (line.rfind("200 GET ", 0) == 0)
            targets.push_back(line.substr(8));
        else if (line.rfind("200 POST ", 0) == 0) {
            // "200 POST /p/__utm.gif a=1" becomes "/p/__utm.gif?a=1", so parameter() can search a
            // body like a query. Without a body the target still ends in "?".
            auto rest = line.substr(9);
            auto blank = rest.find(' ');
            targets.push_back(rest.substr(0, blank) + "?" + (blank == std::string::npos ? "" : rest.substr(blank + 1)));
        }
    }
    return targets;
}

void Collector::release() const { test::writeFile(m_dir / "requests.log.go", ""); }

std::string parameter(const std::string& hit, const std::string& name)
{
    auto key = name + "=";
    size_t at = 0;
    while ((at = hit.find(key, at)) != std::string::npos) {
        // Only a key right after "?" or "&" counts: looking for "b" in "/x?ab=1&b=2" passes over
        // the match inside "ab=" and returns "2". A key at the very start of the string is not
        // accepted.
        if (at > 0 && (hit[at - 1] == '?' || hit[at - 1] == '&')) {
            auto start = at + key.size();
            auto end = hit.find('&', start);
            return hit.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
        at += key.size();
    }
    return {};
}

void stopTrackerAndStore()
{
    auto& tracker = ALTracker::sharedTracker();
    tracker.stopTracker();
    tracker.waitForStoreForTesting();
}

SharedTrackerReset::SharedTrackerReset()
{
    auto& tracker = ALTracker::sharedTracker();
    m_debug = tracker.debug();
    m_dryRun = tracker.dryRun();
    m_anonymizeIp = tracker.anonymizeIp();
    m_sampleRate = tracker.sampleRate();
    m_product = tracker.product();
    m_version = tracker.version();
}

SharedTrackerReset::~SharedTrackerReset()
{
    // The store closes while the device folder is still there.
    stopTrackerAndStore();
    auto& tracker = ALTracker::sharedTracker();
    tracker.setDebug(m_debug);
    tracker.setDryRun(m_dryRun);
    tracker.setAnonymizeIp(m_anonymizeIp);
    tracker.setSampleRate(m_sampleRate);
    tracker.setProduct(m_product);
    tracker.setVersion(m_version);
    ALUtils::setRandomSourceForTesting({});
    ALOptOutImpl::setURLProbe({});
    ALOptOut::injectOptOutProbe({});
}

Device::Device(double unixTime)
{
    ns::Sandbox::setDeviceRoot(m_root.path().string());
    // The environment counts from 2001: the default 1386640000 becomes 408332800.
    m_environment = std::make_unique<ns::TestEnvironment>(unixTime - kSecondsFrom1970To2001);
    ns::Locale::setCurrent(ns::Locale("en_US"));
    ns::Bundle::setPreferredLanguages({ "en" });
    QVDeviceTraits traits;
    traits.systemVersion = "7.1";
    QVDeviceTraits::setCurrent(traits);
}

// Defined here because the header only forward-declares TestEnvironment, and unique_ptr needs the
// complete type to delete it.
Device::~Device() = default;

std::string Device::libraryPath() const
{
    return ns::searchPathForDirectoriesInDomains(
        ns::SearchPathDirectory::Library, ns::UserDomainMask, ns::ExpandTilde::Yes)
        .front();
}

std::string Device::storePath() const { return libraryPath() + "/analytics.sql"; }

} // namespace analytics_test
