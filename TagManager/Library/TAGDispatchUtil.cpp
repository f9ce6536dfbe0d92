/*
 * Runs the tag manager's work on one lazily started thread and builds the file path and user agent
 * it needs. Other code hands blocks to background(), which asks isCurrent() whether to run them in
 * place or pass them to that thread. The user agent is assembled from small functions that take
 * their device, language and locale values as arguments.
 */
#include "TagManager/Library/TAGDispatchUtil.h"

#include "TagManager/Library/TAGFunctionCallImplementation.h"
#include "ns/Bundle.h"
#include "ns/DispatchQueue.h"
#include "ns/Format.h"
#include "ns/Locale.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "ns/Thread.h"

std::shared_ptr<ns::Thread> TAGDispatchUtil::thread()
{
    // The shared pointer is made with new and not deleted, so no static destructor drops the
    // thread at process exit.
    static ns::OnceFlag s_once;
    static std::shared_ptr<ns::Thread>* s_thread;
    ns::dispatchOnce(
        s_once, [] { s_thread = new std::shared_ptr<ns::Thread>(ns::Thread::startRunLoopThread("TAGThread")); });
    return *s_thread;
}

std::shared_ptr<ns::RunLoop> TAGDispatchUtil::runLoop() { return thread()->runLoop(); }

bool TAGDispatchUtil::isCurrent() { return thread()->isCurrent(); }

void TAGDispatchUtil::background(std::function<void()> block, TAGWait wait)
{
    // Waiting here for a block that only this thread can run would deadlock. Running in place also
    // puts the block ahead of work already queued.
    if (isCurrent()) {
        block();
        return;
    }
    ns::performOnThread(
        thread(), std::move(block), wait == TAGWait::Yes ? ns::WaitUntilDone::Yes : ns::WaitUntilDone::No);
}

std::optional<std::string> TAGDispatchUtil::databaseFullPath(const std::string& name)
{
    auto folders = ns::searchPathForDirectoriesInDomains(
        ns::SearchPathDirectory::Library, ns::UserDomainMask, ns::ExpandTilde::Yes);
    if (folders.empty())
        return std::nullopt;
    return ns::stringByAppendingPathComponent(folders.front(), name);
}

std::string TAGDispatchUtil::userAgentStringWithProduct(const std::string& product, const std::string& version,
    const std::string& deviceModel, const std::string& systemName, const std::string& systemVersion,
    const std::string& systemLanguage, const std::string& systemCountry)
{
    return ns::format("%@/%@ (%@; U; CPU %@ %@ like Mac OS X; %@-%@)", product, version, deviceModel, systemName,
        systemVersion, systemLanguage, systemCountry);
}

std::string TAGDispatchUtil::systemLanguageFromLanguages(const std::vector<std::string>& languages)
{
    if (languages.empty())
        return "en";
    // The first preference is lowercased whole, region included: "pt-BR" gives "pt-br".
    return ns::lowercaseString(languages.front());
}

std::string TAGDispatchUtil::systemCountryFromLocale(const ns::Locale& locale)
{
    return ns::lowercaseString(locale.countryCode().value_or(""));
}

std::string TAGDispatchUtil::userAgentString()
{
    auto environment = TAGEnvironment::current();
    return userAgentStringWithProduct("TagManager", "3.03c", environment.deviceModel, environment.systemName,
        environment.systemVersion, systemLanguageFromLanguages(ns::Bundle::preferredLanguages()),
        systemCountryFromLocale(ns::Locale::current()));
}
