#include "FeedServers.h"

#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/Model.h"
#include "cg/Image.h"
#include "kit/PMImageHandler.h"
#include "kit/QVLoadPolicy.h"
#include "kit/QVPictureDecoder.h"
#include "ns/DispatchQueue.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "ns/Thread.h"
#include "support/StrictMainThread.h"
#include "support/TestEnvironment.h"

using namespace feeds;

namespace {

// The image store as the application sets it up: Caches/Image.sqlite, one shared context.
class ImageStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ns::Sandbox::setDeviceRoot(m_device.path().string());
        PMImageHandler::registerImageModel();
        reopenStore();
        PMImageHandler::setImageStore([this] { return m_context; });
    }
    // Nothing the store's queue was given outlives the test's folder.
    void TearDown() override { EXPECT_TRUE(settleStore()); }
    std::string storePath() const
    {
        return ns::stringByAppendingPathComponent(ns::homeDirectory(), "Library/Caches/Image.sqlite");
    }
    std::string sql(const std::string& query) const
    {
        auto result = test::run({ "sqlite3", storePath(), query });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }
    // Waits until the object's picture arrived or its download gave up, and what followed was
    // stored.
    bool waitWhileLoading(const std::shared_ptr<Image>& image)
    {
        bool idle = runMainUntil([&] { return !image->isLoading(); });
        drainQueues();
        return idle && settleStore();
    }
    // Waits on the main run loop until the store's queue did what it was given before.
    bool settleStore()
    {
        if (!m_context)
            return true;
        auto done = std::make_shared<std::atomic<bool>>(false);
        m_context->perform([done] { ns::DispatchQueue::main()->async([done] { *done = true; }); });
        return runMainUntil([&] { return done->load(); });
    }
    // A new stack over the same file, as the next start of the application makes: the store is
    // opened here, and the context works on a queue of its own.
    void reopenStore()
    {
        ASSERT_TRUE(settleStore());
        auto coordinator = cd::Coordinator::create(cd::Model::named("Image"));
        ASSERT_FALSE(coordinator->addSQLiteStore(storePath()).isError());
        auto context = cd::Context::create(cd::ConcurrencyType::PrivateQueue);
        context->setPersistentStoreCoordinator(coordinator);
        m_context = context;
        m_coordinator = coordinator;
    }
    // The stored picture of the address, as the store's queue answers it.
    std::shared_ptr<cg::Image> storedPicture(const std::string& url)
    {
        int answers = 0;
        std::shared_ptr<cg::Image> found;
        PMImageHandler::fetchImageWithID(url, [&](const std::shared_ptr<cg::Image>& picture) {
            found = picture;
            ++answers;
        });
        EXPECT_EQ(answers, 0) << "answered on the main queue, after returning";
        EXPECT_TRUE(runMainUntil([&] { return answers == 1; }));
        drainQueues();
        EXPECT_EQ(answers, 1);
        return found;
    }

    test::TempDir m_device;
    std::shared_ptr<cd::Coordinator> m_coordinator;
    std::shared_ptr<cd::Context> m_context;
};

TEST_F(ImageStoreTest, LookingUpAnAddressGivesOneObjectAndStoresNothing)
{
    auto first = PMImageHandler::imageObjectWithID("http://img.example.invalid/a.png");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->imageURL(), "http://img.example.invalid/a.png");
    EXPECT_EQ(PMImageHandler::imageObjectWithID("http://img.example.invalid/a.png"), first);
    EXPECT_NE(PMImageHandler::imageObjectWithID("http://img.example.invalid/b.png"), first);
    EXPECT_FALSE(storedPicture("http://img.example.invalid/a.png"));
    EXPECT_EQ(sql("SELECT count(*) FROM Image"), "0\n");
}

// Downloaded pictures are kept as PNG in the store file, whatever format the server sent.
TEST_F(ImageStoreTest, DownloadedPicturesAreSavedAsPNG)
{
    FeedNginx nginx;
    for (auto name : { "stripe.png", "blue.jpg" }) {
        SCOPED_TRACE(name);
        auto url = nginx.url(std::string("/img/") + name);
        auto image = PMImageHandler::imageObjectWithID(url);
        int changes = 0;
        image->addImageObserver([&](Image&) { ++changes; });
        EXPECT_FALSE(image->image());
        EXPECT_TRUE(image->isLoading());
        EXPECT_FALSE(image->image()) << "a second request while loading starts nothing";
        ASSERT_TRUE(waitWhileLoading(image));
        EXPECT_EQ(changes, 1);
        auto picture = image->image();
        ASSERT_TRUE(picture);

        // What the store file holds, decoded by PIL.
        auto stored = test::python(R"(
import io, sqlite3, sys
from PIL import Image
row = sqlite3.connect(sys.argv[1]).execute("SELECT imageData FROM Image WHERE imageURL = ?", (sys.argv[2],)).fetchone()
picture = Image.open(io.BytesIO(row[0]))
original = Image.open(sys.argv[3]).convert("RGB")
print(picture.format, picture.size == original.size, list(picture.convert("RGB").getdata()) == list(original.getdata()))
)",
            { storePath(), url, (nginx.root() / "img" / name).string() });
        // JPEG pixels went through a lossy decoder on both sides; the PNG round trip is exact.
        EXPECT_EQ(stored.substr(0, 9), "PNG True ");
        if (std::string(name) == "stripe.png") {
            EXPECT_EQ(stored, "PNG True True\n");
        }
    }
    EXPECT_EQ(nginx.accessLog(2).size(), 2u);
}

TEST_F(ImageStoreTest, PicturesOutliveTheProcess)
{
    FeedNginx nginx;
    auto url = nginx.url("/img/stripe.png");
    auto image = PMImageHandler::imageObjectWithID(url);
    image->image();
    ASSERT_TRUE(waitWhileLoading(image));
    ASSERT_TRUE(image->image());

    reopenStore();
    auto found = storedPicture(url);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pixelWidth(), 24u);
    EXPECT_EQ(nginx.accessLog(1).size(), 1u);
}

// A picture is looked up in the store and kept there away from the main thread, and one kept by an
// earlier start is shown again without a download.
TEST_F(ImageStoreTest, TheStoreIsNeverReadOrWrittenOnTheMainThread)
{
    FeedNginx nginx;
    auto url = nginx.url("/img/stripe.png");
    {
        test::StrictMainThread strict;
        auto image = PMImageHandler::imageObjectWithID(url);
        EXPECT_FALSE(image->image());
        ASSERT_TRUE(waitWhileLoading(image));
        ASSERT_TRUE(image->image());
        EXPECT_TRUE(test::noMainThreadReports());
    }
    reopenStore();
    test::StrictMainThread strict;
    auto image = PMImageHandler::imageObjectWithID(url);
    std::shared_ptr<cg::Image> picture;
    ASSERT_TRUE(runMainUntil([&] { return (picture = image->image()) != nullptr; }));
    EXPECT_EQ(picture->pixelWidth(), 24u);
    EXPECT_EQ(nginx.accessLog(1).size(), 1u) << "shown from the store, without a download";
    EXPECT_TRUE(test::noMainThreadReports());
}

TEST_F(ImageStoreTest, WhatIsNoPictureIsNotKeptAndIsAskedForAgain)
{
    FeedNginx nginx;
    for (auto path : { "/missing.png", "/img/broken.png", "/feeds-cdn.test/app/ivelt/wtf" }) {
        SCOPED_TRACE(path);
        int answers = 0;
        std::shared_ptr<cg::Image> picture;
        PMImageHandler::downloadImageForURL(nginx.url(path), [&](const std::shared_ptr<cg::Image>& value) {
            picture = value;
            ++answers;
        });
        ASSERT_TRUE(runMainUntil([&] { return answers == 1; }));
        EXPECT_FALSE(picture);

        auto image = PMImageHandler::imageObjectWithID(nginx.url(path));
        image->image();
        ASSERT_TRUE(waitWhileLoading(image));
        EXPECT_FALSE(image->image());
        EXPECT_TRUE(image->isLoading()) << "a failed download is tried anew";
        ASSERT_TRUE(waitWhileLoading(image));
    }
    EXPECT_EQ(sql("SELECT count(*) FROM Image WHERE imageData IS NOT NULL"), "0\n");
}

// A downloaded picture (a test page's cover, an icon) is collected on the main run loop: its body is
// bounded to what a picture shown at most at the size of a screen needs, so that a server's 8 MB
// picture is refused at the bound instead of being gathered on the main thread.
TEST_F(ImageStoreTest, APictureBodyIsBoundedToWhatAShownPictureNeeds)
{
    FeedNginx nginx;
    struct Case {
        const char* path;
        uint64_t bytes;
        bool arrives;
    };
    for (auto& c : { Case { "/img/cover-near-bound.png", QVLoadPolicy::kMaxCellPictureLength - 4096, true },
             Case { "/img/cover-8mb.png", 8 * 1024 * 1024 - 4096, false } }) {
        SCOPED_TRACE(c.path);
        writeStoredPNG(nginx.root() / (c.path + 1), c.bytes, "3c64c8");
        int answers = 0;
        std::shared_ptr<cg::Image> picture;
        PMImageHandler::downloadImageForURL(nginx.url(c.path), QVPictureDecoder::boxForPoints(320, 120, 2), 2,
            [&](const std::shared_ptr<cg::Image>& value) {
                picture = value;
                ++answers;
            });
        ASSERT_TRUE(runMainUntil([&] { return answers == 1; }, 60));
        EXPECT_EQ(picture != nullptr, c.arrives);
        drainQueues();
        EXPECT_EQ(answers, 1);
    }
}

TEST_F(ImageStoreTest, TheStoreKeepsTheMostRecentlyUsedPictures)
{
    ns::TestEnvironment environment(1000);
    auto png = cg::Image::create(2, 2, cg::PixelVector(4, 0xff336699))->pngData().value();
    size_t total = PMImageHandler::kMaximumStoredImages + 5;
    // Each is accessed when it is asked for, however late the store's queue gets to it.
    size_t answers = 0;
    for (size_t i = 0; i < total; ++i) {
        environment.advance(1);
        PMImageHandler::updateImageForID("http://img.example.invalid/" + std::to_string(i) + ".png", png,
            [&, i](const std::optional<ns::Error>& error) {
                EXPECT_FALSE(error) << i;
                ++answers;
            });
    }
    ASSERT_TRUE(runMainUntil([&] { return answers == total; }));
    // Reading an old picture makes it recent.
    environment.advance(1);
    EXPECT_TRUE(storedPicture("http://img.example.invalid/0.png"));
    std::optional<std::optional<ns::Error>> trimmed;
    PMImageHandler::saveAndTrim([&](const std::optional<ns::Error>& error) { trimmed = error; });
    ASSERT_TRUE(runMainUntil([&] { return trimmed.has_value(); }));
    EXPECT_FALSE(*trimmed);
    EXPECT_EQ(sql("SELECT count(*) FROM Image"), std::to_string(PMImageHandler::kMaximumStoredImages) + "\n");
    auto gone = sql("SELECT count(*) FROM Image WHERE imageURL IN ('http://img.example.invalid/1.png', "
                    "'http://img.example.invalid/6.png', 'http://img.example.invalid/0.png')");
    EXPECT_EQ(gone, "2\n") << "1.png went; 6.png and 0.png (read again) stayed";
}

TEST_F(ImageStoreTest, StoringNothingChangesNothing)
{
    int answers = 0;
    PMImageHandler::updateImageForID("", ns::Data::fromString("x"), [&](auto error) {
        EXPECT_FALSE(error);
        ++answers;
    });
    PMImageHandler::updateImageForID("http://img.example.invalid/x.png", ns::Data(), [&](auto error) {
        EXPECT_FALSE(error);
        ++answers;
    });
    ASSERT_TRUE(runMainUntil([&] { return answers == 2; }));
    drainQueues();
    EXPECT_EQ(answers, 2);
    EXPECT_EQ(sql("SELECT count(*) FROM Image"), "0\n");
}

} // namespace

// Where decodes run, counted by the thread they run on.
struct DecodeThreads {
    DecodeThreads()
    {
        QVPictureDecoder::setDecodeObserverForTesting(
            [this] { ++(ns::Thread::isMainThread() ? onMainThread : elsewhere); });
    }
    ~DecodeThreads() { QVPictureDecoder::setDecodeObserverForTesting({}); }
    std::atomic<int> onMainThread { 0 };
    std::atomic<int> elsewhere { 0 };
};

// A server's picture of 6000 x 6000 pixels in 100 KB: decoded away from the main thread and
// reduced, while it is read, to the box it is shown in (or the default box), keeping its shape.
TEST_F(ImageStoreTest, HugePicturesAreDecodedOffTheMainThreadWithinTheirBox)
{
    FeedNginx nginx;
    writeHugePNG(nginx.root() / "img/huge.png", 6000, 6000);
    writeHugePNG(nginx.root() / "img/tall.png", 300, 6000);
    DecodeThreads threads;
    struct Case {
        const char* path;
        std::optional<QVPictureDecoder::Box> box;
        double scale;
        uint32_t width, height;
    };
    const Case cases[] = {
        { "/img/huge.png", QVPictureDecoder::Box { 480, 90 }, 2, 90, 90 },
        { "/img/tall.png", QVPictureDecoder::Box { 480, 90 }, 2, 5, 90 },
        { "/img/huge.png", std::nullopt, 1, QVPictureDecoder::kDefaultMaxPixelSide,
            QVPictureDecoder::kDefaultMaxPixelSide },
        { "/img/stripe.png", QVPictureDecoder::Box { 480, 90 }, 1, 24, 16 },
    };
    int downloads = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Held by the completion too: an answer that comes after the case gave up reaches no
        // variable of a frame that has gone.
        struct Answer {
            std::shared_ptr<cg::Image> picture;
            int count { 0 };
        };
        auto answer = std::make_shared<Answer>();
        auto take = [answer](const std::shared_ptr<cg::Image>& value) {
            answer->picture = value;
            ++answer->count;
        };
        if (c.box)
            PMImageHandler::downloadImageForURL(nginx.url(c.path), *c.box, c.scale, take);
        else
            PMImageHandler::downloadImageForURL(nginx.url(c.path), take);
        ++downloads;
        // Decoding 36 million pixels takes a while under the sanitizers.
        ASSERT_TRUE(runMainUntil([&] { return answer->count == 1; }, 120));
        auto& picture = answer->picture;
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->pixelWidth(), c.width);
        EXPECT_EQ(picture->pixelHeight(), c.height);
        EXPECT_EQ(picture->scale(), c.scale);
        if (std::string(c.path) != "/img/stripe.png") {
            EXPECT_EQ(picture->pixelAt(c.width / 2, c.height / 2), 0xff1e5ac8u);
        }
    }
    EXPECT_EQ(threads.onMainThread.load(), 0);
    EXPECT_EQ(threads.elsewhere.load(), downloads);
}

// Pictures held together, with the decode under way, never pass the decoder's budget: one that
// would is not decoded, and once a holder lets a picture go its room serves the next.
TEST_F(ImageStoreTest, DecodedPicturesStayWithinOneBudget)
{
    test::TempDir dir;
    writeHugePNG(dir / "big.png", 4000, 4000);
    auto data = ns::Data::fromString(test::readFile(dir / "big.png"));
    QVPictureDecoder::Box box { 2048, 2048 };
    uint64_t each = uint64_t(2048) * 2048 * 4;
    auto decodeOne = [&] {
        std::optional<std::shared_ptr<cg::Image>> answer;
        QVPictureDecoder::decode(data, box, 1, [&](std::shared_ptr<cg::Image> picture) { answer = picture; });
        EXPECT_TRUE(runMainUntil([&] { return answer.has_value(); }));
        return answer.value_or(nullptr);
    };
    std::vector<std::shared_ptr<cg::Image>> held;
    while (held.size() <= QVPictureDecoder::kMaxHeldBytes / each) {
        auto picture = decodeOne();
        if (!picture)
            break;
        held.push_back(picture);
    }
    // A decode holds the rows it reads besides the pixels it makes, a fraction of a picture: the
    // budget is full short of as many pictures as their pixels alone would fill, and once decoded
    // a picture holds only its pixels.
    EXPECT_LT(held.size(), QVPictureDecoder::kMaxHeldBytes / each + 1);
    EXPECT_GE(held.size(), QVPictureDecoder::kMaxHeldBytes / each - 1);
    EXPECT_EQ(QVPictureDecoder::heldBytes(), held.size() * each);
    EXPECT_FALSE(decodeOne());
    EXPECT_LE(QVPictureDecoder::heldBytes(), QVPictureDecoder::kMaxHeldBytes);
    held.pop_back();
    auto next = decodeOne();
    EXPECT_TRUE(next);
    held.clear();
    next.reset();
    EXPECT_EQ(QVPictureDecoder::heldBytes(), 0u);
}

// A progressive JPEG keeps every coefficient while it is read, whatever size it is shown at: one
// whose coefficients alone pass the budget is not decoded, and takes nothing from the budget. As
// no room that is given back can ever make it fit, it is judged as bytes that are no picture (not
// kept, asked for again), not as a picture waiting for room. A sequential file of the same size,
// which holds a few rows while it is read, is shown.
TEST_F(ImageStoreTest, APictureWhoseDecodingPassesTheBudgetIsNotDecoded)
{
    test::TempDir dir;
    struct Case {
        const char* format;
        uint64_t bytes;
        uint32_t width, height;
        QVPictureDecoder::Verdict verdict;
    };
    const Case cases[] = {
        { "progressive-jpeg", 2 * 1024 * 1024, 16384, 2441, QVPictureDecoder::Verdict::NotAPicture },
        { "png", 2 * 1024 * 1024, 16384, 2441, QVPictureDecoder::Verdict::Picture },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        auto path = dir / (std::string(c.format) + std::to_string(c.width));
        writeCodedPicture(path, c.format, c.bytes, "24aa8e", c.width, c.height);
        std::optional<QVPictureDecoder::Verdict> verdict;
        std::shared_ptr<cg::Image> picture;
        QVPictureDecoder::decodeJudged(ns::Data::fromString(test::readFile(path)), QVPictureDecoder::Box { 640, 120 },
            2, [&](std::shared_ptr<cg::Image> decoded, QVPictureDecoder::Verdict judged) {
                picture = decoded;
                verdict = judged;
            });
        ASSERT_TRUE(runMainUntil([&] { return verdict.has_value(); }));
        EXPECT_EQ(*verdict, c.verdict);
        EXPECT_EQ(picture != nullptr, c.verdict == QVPictureDecoder::Verdict::Picture);
        EXPECT_EQ(
            QVPictureDecoder::heldBytes(), picture ? uint64_t(picture->pixelWidth()) * picture->pixelHeight() * 4 : 0);
    }
}
