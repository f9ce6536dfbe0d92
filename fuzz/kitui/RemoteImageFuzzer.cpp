#include "kitui/QVSimpleImageView.h"
#include "ns/Date.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ui/ImageView.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Bytes from a picture server, as the remote image view receives them, shown in every fitting mode.
namespace {

class BytesFile final : public QVRemoteFile {
public:
    explicit BytesFile(ns::Data data)
        : m_data(std::move(data))
    {
    }
    const std::string& originURL() const override { return m_url; }
    void asyncRequestWithCompletion(Completion completion) override { completion(m_data); }

private:
    ns::Data m_data;
    std::string m_url { "http://127.0.0.1/picture.png" };
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        ns::Thread::makeCurrentThreadMain();
        return true;
    }();
    (void)once;
    auto view = QVSimpleImageView::create({ 0, 0, 120, 80 });
    auto file = std::make_shared<BytesFile>(ns::Data(data, size));
    for (int mode : { QVSimpleImageView::kContentModeFitHeight, QVSimpleImageView::kContentModeFitWidth, 0 }) {
        view->setImageContentMode(mode);
        bool answered = false;
        view->asyncLoadWithFile(file, [&](bool) { answered = true; });
        // The picture is decoded on the decoder's thread and answers on the main queue: the main run
        // loop turns until it does, for a minute at most.
        auto loop = ns::RunLoop::main();
        auto until = ns::Date::now().timeIntervalSinceReferenceDate() + 60;
        while (!answered && ns::Date::now().timeIntervalSinceReferenceDate() < until)
            loop->runMode(ns::RunLoopDefaultMode, ns::Date::now().timeIntervalSinceReferenceDate() + 0.05);
        if (!answered)
            std::abort();
        view->layoutIfNeeded();
        cg::Rect frame = view->imageView()->frame();
        if (!std::isfinite(frame.x()) || !std::isfinite(frame.y()) || !std::isfinite(frame.width())
            || !std::isfinite(frame.height()))
            std::abort();
    }
    return 0;
}
