#pragma once

#include "net/URLConnection.h"
#include "ns/Seconds.h"
#include "ns/URL.h"

#include <cstdint>
#include <memory>
#include <optional>

class HTFormDataRequest;
class HTRequest;

// How the kit's own downloads (its feeds, the public test list, pictures) go out: through the
// device's proxy like every other load, within a body length that fits what is fetched and within
// an overall deadline, so that no server makes a load grow or wait without end.
//
// Every load the product starts through the HTTP client is made here: outside the client itself no
// code constructs a request of its own (scripts/check-loads fails the tests when one does), so each
// carries a cap and a deadline whatever its caller forgets to set.
class QVLoadPolicy {
public:
    // No load lasts longer than this, however steadily its server trickles bytes.
    static constexpr double kDeadlineInterval = 30;
    // A feed is a few dozen entries of a few hundred bytes each.
    static constexpr uint64_t kMaxFeedLength = 1024 * 1024;
    // Anything else the kit downloads (pictures) and any load that names no bound of its own.
    static constexpr uint64_t kMaxDownloadLength = 8 * 1024 * 1024;
    // A request whose answer is read by no one (a tracking hit, the device report) keeps a few KiB
    // of it at most, so that a server answering without end costs nothing.
    static constexpr uint64_t kMaxDiscardedAnswerLength = 4 * 1024;
    // The pictures of the information screens' cells (applications' icons, banners) and the test
    // pages' covers are a few dozen KiB, and no more pixels than a screen shows.
    static constexpr uint64_t kMaxCellPictureLength = 1024 * 1024;
    static constexpr ns::Seconds kDeadline { kDeadlineInterval };
    // A list feed that names accounts to follow is a screen or two of rows; the entries past this
    // are left out where the feed is parsed, so a long list never reaches the main thread.
    static constexpr size_t kMaxFollowListEntries = 200;

    // A request of the HTTP client to `url` under the policy: it keeps at most `maximumBodyLength`
    // bytes of its answer (refusing one that announces more before reading it) and ends by the
    // deadline. The caller may lower the cap, never remove it.
    static std::shared_ptr<HTRequest> request(std::optional<ns::URL>, uint64_t maximumBodyLength = kMaxFeedLength);
    // The same for a form POST.
    static std::shared_ptr<HTFormDataRequest> formRequest(
        std::optional<ns::URL>, uint64_t maximumBodyLength = kMaxFeedLength);

    static net::URLConnection::Limits limits(uint64_t maximumBodyLength);
    static net::URLConnection::ProxyResolver proxyResolver();
    // One blocking load under the policy, on the calling thread.
    static net::URLConnection::SynchronousResult sendSynchronousRequest(
        const net::URLRequest&, uint64_t maximumBodyLength);
};
