#include "app/AppTestSupport.h"

#include "app/VLAppDelegate.h"
#include "dev/NetworkState.h"
#include "dev/SystemProxy.h"
#include "exchange/AppCommunicate.h"
#include "exchange/AppCommunicateData.h"
#include "http/HTRequest.h"
#include "net/ProxyConfiguration.h"
#include "ns/FileManager.h"
#include "ns/URL.h"
#include "support/TestSupport.h"
#include "ui/AlertView.h"
#include "ui/Pasteboard.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Every file the application reads that something else put in place, against what another party
// can put there instead: a device that never ends, a FIFO nobody writes to, a folder, and a file past
// the reader's bound. The reader refuses each at once (nothing holds its thread, nothing is read whole),
// and the application goes on as if the file were absent.
enum class Kind { DevZero, FIFO, Folder, PastItsBound };

struct FileReader {
    const char* name;
    uint64_t bound;
    // Where the reader looks (made for the case; its folder exists).
    std::function<std::string()> path;
    // Reads as the application does; true when it took something from the file.
    std::function<bool(const std::string& path)> read;
    // The reader runs on the main thread (else on a thread of its own, waited for with a bound).
    bool onMainThread;
};

// The application of the case, for the readers that are its own methods.
VLAppDelegate* s_delegate = nullptr;

std::string scriptPath() { return ns::homeDirectory() + "/tmp/proxy.pac"; }

void useScript(const std::string& path)
{
    ns::Dictionary settings;
    settings.set(net::kProxiesProxyAutoConfigEnable, ns::Value(1));
    settings.set(net::kProxiesProxyAutoConfigURLString, ns::Value(ns::URL::fileURLWithPath(path).absoluteString()));
    dev::NetworkState::shared().setProxySettings(std::move(settings));
}

std::string pasteboardItemPath(const std::shared_ptr<ui::Pasteboard>& pasteboard)
{
    // The item's file, as the pasteboard lays it out; its name is the pasteboard's business.
    EXPECT_TRUE(pasteboard->setData(ns::Data::fromString("placeholder"), "content").hasValue());
    auto folder = ui::Pasteboard::pasteboardsDirectory();
    for (auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && test::readFile(entry.path()) == "placeholder")
            return entry.path().string();
    }
    ADD_FAILURE() << "no item file under " << folder;
    return {};
}

const FileReader kFileReaders[] = {
    { "proxy script of the platform resolver", net::PACLimits {}.scriptBytes, [] { return scriptPath(); },
        [](const std::string& path) {
            useScript(path);
            return dev::systemProxyForURL("http://example.invalid/").has_value();
        },
        false },
    { "proxy script of the HTTP client", net::PACLimits {}.scriptBytes, [] { return scriptPath(); },
        [](const std::string& path) {
            useScript(path);
            auto request = HTRequest::requestWithURL(ns::URL::URLWithString("http://127.0.0.1:1/"));
            request->setTimeOutSeconds(5);
            request->startSynchronous();
            return request->proxyHost().has_value();
        },
        false },
    { "hand-over record on the pasteboard", WCLimits::kRecord,
        [] { return pasteboardItemPath(AppCommunicate::getDataPasteboard()); },
        [](const std::string&) { return AppCommunicate::propertyListForAllApp().has_value(); }, false },
    { "received file in the Inbox", VLAppDelegate::kMaxImportFileSize,
        [] { return ns::homeDirectory() + "/Documents/Inbox/shared.veltrane"; },
        [](const std::string& path) {
            // The application is asked to import it as another application hands it over.
            s_delegate->askRestoreWithURL(ns::URL::fileURLWithPath(path).absoluteString());
            return s_delegate->hasPendingImport() || !ui::AlertView::visibleAlerts().empty();
        },
        true },
};

void make(Kind kind, const std::string& path, uint64_t bound)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    switch (kind) {
    case Kind::DevZero:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
    case Kind::FIFO:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case Kind::Folder:
        std::filesystem::create_directory(path);
        test::writeFile(path + "/inside", "x");
        break;
    case Kind::PastItsBound: {
        std::ofstream out(path, std::ios::binary);
        std::string block(64 * 1024, ' ');
        for (uint64_t written = 0; written <= bound; written += block.size())
            out << block;
        break;
    }
    }
}

size_t peakResidentBytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return size_t(usage.ru_maxrss) * 1024;
}

class FileReadTable : public ::testing::TestWithParam<std::tuple<FileReader, Kind>> {
protected:
    void TearDown() override { ns::FileManager::setBoundedReadObserverForTesting({}); }
};

TEST_P(FileReadTable, RefusesAtOnceWithoutReadingItWhole)
{
    if (!test::runInOwnProcess())
        return;
    auto& [reader, kind] = GetParam();
    apptest::Device device;
    s_delegate = device.delegate.get();
    auto path = reader.path();
    ASSERT_FALSE(path.empty());
    make(kind, path, reader.bound);
    std::mutex lock;
    bool boundedRead = false;
    ns::FileManager::setBoundedReadObserverForTesting([&](const std::string& read) {
        std::error_code ec;
        if (std::filesystem::equivalent(read, path, ec) || read == path) {
            std::lock_guard guard(lock);
            boundedRead = true;
        }
    });
    size_t peakBefore = peakResidentBytes();
    bool took = false;
    if (reader.onMainThread) {
        took = reader.read(path);
    } else {
        // On its own thread, so that a read that blocks fails the case instead of hanging the run.
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        std::thread([answer, read = reader.read, path] { answer->set_value(read(path)); }).detach();
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the reader is held";
            // Lets a reader stuck on the FIFO go, so that the process can end.
            int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            future.wait();
            if (writer >= 0)
                ::close(writer);
            return;
        }
        took = future.get();
    }
    EXPECT_FALSE(took) << "nothing is taken from it";
    {
        std::lock_guard guard(lock);
        EXPECT_TRUE(boundedRead) << "it went through the bounded read";
    }
    EXPECT_LT(peakResidentBytes() - peakBefore, size_t(400) << 20);
    EXPECT_LT(peakResidentBytes() - peakBefore, size_t(reader.bound / 2) + (size_t(32) << 20))
        << "a file past the bound is refused on its size, not read";
}

INSTANTIATE_TEST_SUITE_P(, FileReadTable,
    testing::Combine(
        testing::ValuesIn(kFileReaders), testing::Values(Kind::DevZero, Kind::FIFO, Kind::Folder, Kind::PastItsBound)),
    [](const testing::TestParamInfo<std::tuple<FileReader, Kind>>& info) {
        std::string name = std::get<0>(info.param).name;
        for (auto& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        const char* kinds[] = { "DevZero", "FIFO", "Folder", "PastItsBound" };
        return name + "_" + kinds[int(std::get<1>(info.param))];
    });

} // namespace
