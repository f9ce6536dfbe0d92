// The HTTP client next to libcurl against one local nginx, started once for the whole run:
// sequential GETs over one kept-alive connection, four requests in flight at a time, and downloads
// of 600 and 1 000 MiB (time, and how far the process's memory rose while each ran).
#include "http/HTDownloadCache.h"
#include "http/HTRequest.h"
#include "net/URLConnection.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "support/PeakMemory.h"
#include "support/Ports.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Requests in one benchmark iteration, and the factor used when items are counted. The "1000" in
// the registered names is plain text, so a change here has to be made there too.
constexpr int kRequests = 1000;

// Owns a temporary directory and the nginx child process that serves it. The constructor lays out
// the files and the configuration before it forks, and the destructor stops the child before it
// deletes the directory.
class Server {
public:
    Server()
    {
        // mkdtemp replaces the X's in the buffer it is given, so the path must sit in a writable
        // string.
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-http-bench-XXXXXX").string();
        m_dir = mkdtemp(pattern.data());
        std::filesystem::permissions(m_dir, std::filesystem::perms(0755));
        std::filesystem::create_directories(m_dir / "www");
        std::filesystem::create_directories(m_dir / "tmp");
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // nginx starts.
        std::ofstream(m_dir / "www" / "small.txt")
            << "a small answer of about a hundred bytes, as the feeds' little status documents are\n";
        // Zero bytes that take no room on the disk: nginx sends them faster than any client reads.
        for (uint64_t mebibytes : kDownloadSizes) {
            auto path = m_dir / "www" / largeName(mebibytes);
            std::ofstream(path).close();
            // Growing the empty file sets its length: 600 << 20 is 629,145,600 bytes, the same
            // figure the download benchmarks compare against.
            std::filesystem::resize_file(path, mebibytes << 20);
        }
        // Chosen before the configuration is written, because both the listen line and url() use
        // it.
        m_port = test::freePort();
        // keepalive_requests is raised far above nginx's default so that the server does not close
        // the connection in the middle of a run. The temp paths all lead into this directory, so
        // nginx does not need its built-in ones, which may not be writable.
        std::ofstream(m_dir / "nginx.conf")
            << "worker_processes 1;\npid " << (m_dir / "nginx.pid").string() << ";\nerror_log "
            << (m_dir / "error.log").string()
            << ";\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n  keepalive_requests 1000000;\n"
            << "  client_body_temp_path " << (m_dir / "tmp").string() << ";\n  proxy_temp_path "
            << (m_dir / "tmp").string() << ";\n  fastcgi_temp_path " << (m_dir / "tmp").string()
            << ";\n  uwsgi_temp_path " << (m_dir / "tmp").string() << ";\n  scgi_temp_path " << (m_dir / "tmp").string()
            << ";\n  server {\n    listen 127.0.0.1:" << m_port << ";\n    root " << (m_dir / "www").string()
            << ";\n  }\n}\n";
        // With "daemon off;" nginx stays in the foreground, so the forked process remains the
        // master process and m_pid is the one the destructor must signal and reap.
        m_pid = fork();
        if (m_pid == 0) {
            execlp("nginx", "nginx", "-p", m_dir.c_str(), "-c", (m_dir / "nginx.conf").c_str(), "-g", "daemon off;",
                nullptr);
            // Reached only when nginx could not be executed. _exit leaves without running the exit
            // handlers and static destructors the child inherited from the parent.
            _exit(127);
        }
        // The child starts in parallel with this process, and a request sent before nginx listens
        // would be refused.
        test::waitForPort(m_port, 5);
    }
    ~Server()
    {
        kill(m_pid, SIGTERM);
        // Reaping the child before the directory goes means nginx no longer has files open or to
        // be written there.
        waitpid(m_pid, nullptr, 0);
        std::error_code ec;
        // The error_code overload reports a failure instead of throwing, which matters in a
        // destructor.
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string url(const std::string& name = "small.txt") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/" + name;
    }
    // Sizes in MiB. The constructor makes one file for each and registerDownloads() makes the
    // benchmarks from the same list, so a size added here gets both.
    static constexpr uint64_t kDownloadSizes[] = { 600, 1000 };
    // Builds the file name for a size, so 600 gives "large-600.bin". The constructor and the
    // download benchmarks both go through it and so agree on the name.
    static std::string largeName(uint64_t mebibytes) { return "large-" + std::to_string(mebibytes) + ".bin"; }
    // Lies beside www, not inside it, so downloaded files are not served, and whatever is left
    // there goes when the server's directory is removed.
    std::filesystem::path scratch() const { return m_dir / "tmp"; }

private:
    std::filesystem::path m_dir;
    uint16_t m_port { 0 };
    pid_t m_pid { -1 };
};

// The server starts on the first call and is destroyed at normal program exit. main() makes that
// first call, which keeps the start-up out of the measured times.
Server& server()
{
    static Server s_server;
    return s_server;
}

// libcurl takes any return value other than the full byte count as a write error and aborts the
// transfer, so the size is returned although nothing is kept.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void oursSequential(benchmark::State& state)
{
    auto url = *ns::URL::URLWithString(server().url());
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            auto request = HTRequest::requestWithURL(url);
            request->startSynchronous();
            // A transport error and an unexpected status both end the run, so quick error answers
            // are not counted as successful requests.
            if (request->error() || request->responseStatusCode() != 200) {
                state.SkipWithError("request failed");
                // SkipWithError does not leave a range-based loop by itself, so the function has
                // to return.
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
    // kIsRate divides the total by the elapsed time. Five iterations in two seconds make 5 * 1000
    // / 2 = 2500 requests per second.
    state.counters["requests_per_second"]
        = benchmark::Counter(double(state.iterations() * kRequests), benchmark::Counter::kIsRate);
}

// A stored response served under the cache-only policy, next to the same response fetched from
// nginx over a kept-alive connection.
void cachedGet(benchmark::State& state, bool fromCache)
{
    // Static because the library may call this function several times while it settles the
    // iteration count, and both registered variants use it too. They all share one cache and one
    // directory.
    static std::shared_ptr<HTDownloadCache> s_cache = [] {
        auto cache = std::make_shared<HTDownloadCache>();
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-http-cache-XXXXXX").string();
        cache->setStoragePath(std::string(mkdtemp(pattern.data())));
        return cache;
    }();
    auto url = *ns::URL::URLWithString(server().url());
    // This request runs before the timed loop and gives the cache its entry. Its own result is not
    // looked at here: with nothing stored, the check inside the loop ends the cached variant with
    // an error.
    auto store = HTRequest::requestWithURL(url, s_cache.get(), HTCacheNoRead);
    store->setCacheStoragePolicy(HTStorePermanently);
    store->startSynchronous();
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            auto request = fromCache ? HTRequest::requestWithURL(url, s_cache.get(), HTCacheNeverLoad)
                                     : HTRequest::requestWithURL(url);
            request->startSynchronous();
            // The last condition holds each variant to its path: the cached one must be answered
            // from the cache, and the nginx one must not be.
            if (request->error() || request->responseStatusCode() != 200
                || request->didUseCachedResponse() != fromCache) {
                state.SkipWithError("request failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}

void curlSequential(benchmark::State& state)
{
    // One handle serves all the requests, since libcurl keeps a handle's connection open from one
    // transfer to the next.
    CURL* handle = curl_easy_init();
    // libcurl copies the URL string, so the temporary may go away after this call.
    curl_easy_setopt(handle, CURLOPT_URL, server().url().c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    // Sends an Accept-Encoding header and decodes a compressed answer. The server's configuration
    // does not turn compression on, so the body arrives plain.
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            if (curl_easy_perform(handle) != CURLE_OK) {
                state.SkipWithError("request failed");
                break;
            }
        }
    }
    curl_easy_cleanup(handle);
    state.SetItemsProcessed(state.iterations() * kRequests);
    state.counters["requests_per_second"]
        = benchmark::Counter(double(state.iterations() * kRequests), benchmark::Counter::kIsRate);
}

void oursConcurrent(benchmark::State& state)
{
    auto url = *ns::URL::URLWithString(server().url());
    for (auto _ : state) {
        // The counters are fresh for each iteration, and the blocks below reach them by reference.
        // startOne also captures itself, which is why it is a named std::function: a lambda held
        // in an auto variable could not refer to itself in its own initializer.
        int done = 0;
        int started = 0;
        bool failed = false;
        // The shared queue runs four at a time, all on the one network thread; a few more wait in
        // it so that it never runs dry, as with curl's four handles.
        std::function<void()> startOne = [&] {
            auto request = HTRequest::requestWithURL(url);
            request->setCompletionBlock([&] {
                // Each completion starts one successor until 1000 have been started. After the
                // eight initial requests, completions 1 to 992 each start another, and the last
                // eight only count.
                ++done;
                if (started < kRequests)
                    startOne();
            });
            request->setFailedBlock([&] {
                // A failure starts no successor. The flag ends the wait below without the full
                // count being reached.
                failed = true;
                ++done;
            });
            ++started;
            request->startAsynchronous();
        };
        for (int i = 0; i < 8; ++i)
            startOne();
        // Drives the main run loop until every request has completed, one has failed or the time
        // limit passes. In the last case done is still below kRequests, so the check that follows
        // reports it as a failure.
        ns::RunLoop::main()->runUntilForTesting(
            ns::RunLoopDefaultMode, [&] { return done == kRequests || failed; }, 120);
        if (failed || done != kRequests) {
            state.SkipWithError("requests failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
    state.counters["requests_per_second"]
        = benchmark::Counter(double(state.iterations() * kRequests), benchmark::Counter::kIsRate);
}

void curlConcurrent(benchmark::State& state)
{
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 4L);
    std::vector<CURL*> handles(4);
    // The reference matters: each new handle is stored in the vector, for the loops further down
    // to use and free.
    for (auto& handle : handles) {
        handle = curl_easy_init();
        curl_easy_setopt(handle, CURLOPT_URL, server().url().c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    for (auto _ : state) {
        // Every handle is outside the multi handle at this point, because the previous iteration
        // removed each one when it finished. Adding them again is therefore valid.
        int started = 0;
        int finished = 0;
        for (auto* handle : handles) {
            curl_multi_add_handle(multi, handle);
            ++started;
        }
        while (finished < kRequests) {
            int running = 0;
            // Moves all transfers on as far as they can go without blocking. Several may finish in
            // one call, so the messages are drained in a loop afterwards.
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                ++finished;
                // Copied out first, because the message is no longer valid once its handle has
                // been removed.
                CURL* handle = message->easy_handle;
                // A finished handle must be removed before it can be added again, and adding it is
                // what starts its next transfer. The first four starts plus 996 of these make up
                // the 1000.
                curl_multi_remove_handle(multi, handle);
                if (started < kRequests) {
                    curl_multi_add_handle(multi, handle);
                    ++started;
                }
            }
            // Sleeps until a socket is ready or a second has passed, instead of spinning. After
            // the last transfer there is nothing to wait for, so the wait is skipped.
            if (finished < kRequests)
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    for (auto* handle : handles)
        curl_easy_cleanup(handle);
    // Comes after the easy handles are freed, all of which have already left the multi handle.
    curl_multi_cleanup(multi);
    state.SetItemsProcessed(state.iterations() * kRequests);
    state.counters["requests_per_second"]
        = benchmark::Counter(double(state.iterations() * kRequests), benchmark::Counter::kIsRate);
}

// Where a large download goes, and through which of the project's paths.
enum class Download { FileAsynchronous, FileSynchronous, DataBlockAsynchronous, DataBlockSynchronous, URLConnection };

// These strings become part of the benchmark names, so changing one also changes what a filter on
// the command line has to match.
const char* nameOf(Download kind)
{
    switch (kind) {
    case Download::FileAsynchronous:
        return "file_async";
    case Download::FileSynchronous:
        return "file_sync";
    case Download::DataBlockAsynchronous:
        return "data_async";
    case Download::DataBlockSynchronous:
        return "data_sync";
    case Download::URLConnection:
        return "url_connection";
    }
    return "";
}

// Separates the two kinds that write to disk from the three that only count bytes. For
// curlDownload() this is the only difference between kinds.
bool toFile(Download kind) { return kind == Download::FileAsynchronous || kind == Download::FileSynchronous; }

// The caller creates growth before its first transfer and passes it in after the last. The counter
// is in decimal megabytes: a growth of 629,145,600 bytes, the whole 600 MiB file, would show as
// about 629.1.
void reportDownload(benchmark::State& state, uint64_t bytes, const test::PeakMemoryGrowth& growth)
{
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.counters["peak_MB"] = double(growth.bytes()) / 1e6;
}

// Adds up the body's length and records how the connection ended. A failure sets done as well as
// failed, because the run loop waits on done alone.
class CountingDelegate : public net::URLConnectionDelegate {
public:
    void connectionDidReceiveData(net::URLConnection&, const ns::Data& data) override { received += data.length(); }
    void connectionDidFinishLoading(net::URLConnection&) override { done = true; }
    void connectionDidFailWithError(net::URLConnection&, const ns::Error&) override
    {
        failed = true;
        done = true;
    }
    uint64_t received { 0 };
    bool done { false };
    bool failed { false };
};

// The download with the project's client; the data block and the URL connection's delegate keep
// nothing of what they get.
void oursDownload(benchmark::State& state, uint64_t mebibytes, Download kind)
{
    uint64_t length = mebibytes << 20;
    auto url = *ns::URL::URLWithString(server().url(Server::largeName(mebibytes)));
    auto path = (server().scratch() / "download.bin").string();
    test::PeakMemoryGrowth growth;
    for (auto _ : state) {
        uint64_t received = 0;
        bool failed = false;
        if (kind == Download::URLConnection) {
            auto delegate = std::make_shared<CountingDelegate>();
            // Created without starting, so that the run loop and the limits are in place before
            // start() is called.
            auto connection = net::URLConnection::create(net::URLRequest::requestWithURL(url.absoluteString()),
                delegate, net::URLConnection::StartImmediately::No);
            connection->scheduleInRunLoop(ns::RunLoop::main(), ns::RunLoopDefaultMode);
            // The limit is twice the expected size, which leaves room for the whole body:
            // 1,258,291,200 bytes for the 600 MiB file.
            connection->setLimits({ .maximumBodyLength = 2 * length, .deadlineInterval = 0 });
            connection->start();
            ns::RunLoop::main()->runUntilForTesting(
                ns::RunLoopDefaultMode, [&] { return delegate->done; }, 600);
            received = delegate->received;
            // If the wait ran out, neither callback has set done, and that counts as a failure
            // too.
            failed = delegate->failed || !delegate->done;
        } else {
            auto request = HTRequest::requestWithURL(url);
            request->setTimeOutSeconds(120);
            if (toFile(kind)) {
                request->setDownloadDestinationPath(path);
                request->setMaxResponseDataLength(2 * length);
            } else {
                request->setDataReceivedBlock([&](const ns::Data& data) { received += data.length(); });
            }
            // Both blocks set it, so it says only that the request has ended. Whether it ended
            // well is read from error() afterwards.
            bool done = false;
            request->setCompletionBlock([&] { done = true; });
            request->setFailedBlock([&] { done = true; });
            if (kind == Download::FileSynchronous || kind == Download::DataBlockSynchronous) {
                request->startSynchronous();
            } else {
                request->startAsynchronous();
                ns::RunLoop::main()->runUntilForTesting(
                    ns::RunLoopDefaultMode, [&] { return done; }, 600);
            }
            failed = !done || request->error();
            if (toFile(kind)) {
                std::error_code ec;
                // On an error file_size returns the largest possible value, which cannot equal
                // length, so a missing file fails the check below.
                received = std::filesystem::file_size(path, ec);
                // Removed within the iteration, so the next download starts without an old file at
                // the same path.
                std::filesystem::remove(path, ec);
            }
        }
        if (failed || received != length) {
            state.SkipWithError("download failed");
            return;
        }
    }
    reportDownload(state, length, growth);
}

size_t writeToFile(char* bytes, size_t size, size_t count, void* file)
{
    // fwrite returns the number of whole items, and libcurl expects bytes, hence the
    // multiplication. A short write, as on a full disk, gives a smaller number and makes libcurl
    // abort the transfer.
    return std::fwrite(bytes, size, count, static_cast<std::FILE*>(file)) * size;
}

// The same download with libcurl, written to a file or dropped.
void curlDownload(benchmark::State& state, uint64_t mebibytes, Download kind)
{
    uint64_t length = mebibytes << 20;
    auto path = (server().scratch() / "download.bin").string();
    test::PeakMemoryGrowth growth;
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, server().url(Server::largeName(mebibytes)).c_str());
    for (auto _ : state) {
        // The file is opened, closed and removed within each iteration. libcurl runs the same
        // transfer for both file kinds and the same one for the three others, so every kind of
        // ours has a partner under the same workload name.
        std::FILE* file = toFile(kind) ? std::fopen(path.c_str(), "wb") : nullptr;
        if (file) {
            curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeToFile);
            curl_easy_setopt(handle, CURLOPT_WRITEDATA, file);
        } else {
            curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
        }
        bool ok = curl_easy_perform(handle) == CURLE_OK;
        curl_off_t received = 0;
        // The number of body bytes received, compared with the file's length below, so a short
        // transfer is not reported as a result.
        curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &received);
        if (file)
            std::fclose(file);
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (!ok || uint64_t(received) != length) {
            state.SkipWithError("download failed");
            // Leaves the loop rather than the function, so that the handle is still freed.
            break;
        }
    }
    curl_easy_cleanup(handle);
    reportDownload(state, length, growth);
}

// Two sizes, five kinds and two clients make 20 benchmarks, with ours and curl registered next to
// each other. This has to run before the benchmarks are started, as the library runs only what is
// registered by then.
void registerDownloads()
{
    for (uint64_t mebibytes : Server::kDownloadSizes) {
        for (auto kind : { Download::FileAsynchronous, Download::FileSynchronous, Download::DataBlockAsynchronous,
                 Download::DataBlockSynchronous, Download::URLConnection }) {
            // The first one is "http/download_600MiB_file_async", to which "/ours" or "/curl" is
            // added.
            auto workload = "http/download_" + std::to_string(mebibytes) + "MiB_" + nameOf(kind);
            for (bool ours : { true, false }) {
                auto* benchmark = ours
                    ? benchmark::RegisterBenchmark((workload + "/ours").c_str(), oursDownload, mebibytes, kind)
                    : benchmark::RegisterBenchmark((workload + "/curl").c_str(), curlDownload, mebibytes, kind);
                // One transfer per benchmark, timed by the wall clock, since the CPU time of the
                // calling thread leaves out waiting and work done on other threads.
                benchmark->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
            }
        }
    }
}

} // namespace

// The library repeats the 1000 requests until at least two seconds have been measured, and
// wall-clock time is used for the rates as well.
BENCHMARK(oursSequential)
    ->Name("http/keepalive_get_1000/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(curlSequential)
    ->Name("http/keepalive_get_1000/curl")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
// The captured argument becomes fromCache: true here for the stored response, false in the next
// registration for the one fetched from nginx.
BENCHMARK_CAPTURE(cachedGet, cache, true)
    ->Name("http/cached_get/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(cachedGet, nginx, false)
    ->Name("http/cached_get/nginx")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(oursConcurrent)->Name("http/concurrent_4/ours")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(curlConcurrent)->Name("http/concurrent_4/curl")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char** argv)
{
    // Comes ahead of all other libcurl use. Its counterpart at the end runs once the benchmarks
    // have freed their handles.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    registerDownloads();
    // Starts nginx and creates the large files now, so the first benchmark does not pay for it.
    server();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
