#pragma once

#include "TagManagerServer.h"
#include "TagManagerTestSupport.h"

#include "TagManager/Library/TAGContainer.h"
#include "TagManager/Library/TAGManager.h"
#include "TagManager/Library/TAGResourceLoader.h"
#include "TagManager/Library/TAGResourceStorage.h"
#include "TagManager/Library/TAGStartup.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace tmtest {

// The container callback's calls as "begin <type>", "success <type>", "failure <code> <type>".
class RecordingCallback final : public TAGContainerCallback {
public:
    void containerRefreshBegin(const std::shared_ptr<TAGContainer>&, int32_t type) override
    {
        add("begin " + std::to_string(type));
    }
    void containerRefreshSuccess(const std::shared_ptr<TAGContainer>&, int32_t type) override
    {
        add("success " + std::to_string(type));
    }
    void containerRefreshFailure(const std::shared_ptr<TAGContainer>&, int32_t failure, int32_t type) override
    {
        add("failure " + std::to_string(failure) + " " + std::to_string(type));
    }
    std::vector<std::string> events() const
    {
        std::lock_guard guard(m_lock);
        return m_events;
    }
    size_t count(const std::string& event) const
    {
        auto all = events();
        return size_t(std::count(all.begin(), all.end(), event));
    }

private:
    void add(std::string event)
    {
        std::lock_guard guard(m_lock);
        m_events.push_back(std::move(event));
    }
    mutable std::mutex m_lock;
    std::vector<std::string> m_events;
};

// The test's fixture: a device, a container server, and the tag manager pointed at the server.
class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TAGRegisterAtProcessStart();
        server = TMServer::start();
        ASSERT_TRUE(server);
        manager = TAGManager::instance();
        manager->setCtfeServerAddress(server->base());
    }
    void TearDown() override
    {
        for (const auto& id : { "VLT-A", "VLT-B" }) {
            if (auto container = manager->getContainerById(id))
                container->close();
        }
        TAGResourceStorageImpl::waitForPendingSavesForTesting();
        // The manager (with its refresh mode and server address) and the preview are the
        // process's: the next case starts with fresh ones.
        TAGManager::clearManagerInstance();
        TAGPreviewManager::instance()->clear();
    }

    void writeSavedCopy(
        const std::string& id, double ageMilliseconds, const std::string& version, const std::string& value)
    {
        auto bytes
            = savedCopyBytes(int64_t(fixture.nowMilliseconds() - ageMilliseconds), version, { { "greeting", value } });
        std::filesystem::create_directories(fixture.savedCopyPath(id).parent_path());
        test::writeFile(fixture.savedCopyPath(id), std::string(bytes.begin(), bytes.end()));
    }
    // The saved copy as Python's protobuf reads it: "<time stamp> <version>".
    std::string readSavedCopy(const std::string& id)
    {
        return runBuilder("m = md.TAGPResourceWithMetadata()\nm.ParseFromString(open('"
            + fixture.savedCopyPath(id).string() + "', 'rb').read())\nprint(m.time_stamp, m.resource.version)\n");
    }
    // Seconds from now until the container's next fetch, if one is pending.
    std::optional<double> nextFetchIn(const std::shared_ptr<TAGContainer>& container)
    {
        auto scheduler = container->schedulerForTesting();
        auto date = scheduler ? scheduler->pendingFireDateForTesting() : std::nullopt;
        if (!date)
            return std::nullopt;
        return *date - fixture.env().now();
    }

    TMFixture fixture;
    std::unique_ptr<TMServer> server;
    std::shared_ptr<TAGManager> manager;
};

} // namespace tmtest
