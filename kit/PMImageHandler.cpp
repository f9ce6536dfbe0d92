#include "kit/PMImageHandler.h"

#include "cd/Context.h"
#include "cd/Errors.h"
#include "cd/FetchRequest.h"
#include "cd/Model.h"
#include "cg/Image.h"
#include "kit/PMURLConnection.h"
#include "kit/QVLoadPolicy.h"
#include "ns/Date.h"
#include "ns/DispatchQueue.h"
#include "ns/Log.h"
#include "ns/OperationQueue.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace {

constexpr const char* kEntity = "Image";

std::mutex s_sourceLock;
PMImageHandler::ContextSource s_contextSource; // Guarded by s_sourceLock.

cd::FetchRequest requestForURL(const std::string& url)
{
    auto request = cd::FetchRequest::withEntityName(kEntity);
    request.predicate = cd::Predicate::equal("imageURL", url);
    return request;
}

template <typename Block> void onMainQueue(Block block) { ns::DispatchQueue::main()->async(std::move(block)); }

// Runs `work` on the store context's queue, with the context, or at once with none when there is
// no store. Each piece of work saves what it changed and lets the context forget its objects, so
// that the pictures it read are not held between pieces.
void onStoreQueue(std::function<void(cd::Context*)> work)
{
    auto context = PMImageHandler::managedObjectContext();
    if (!context)
        return work(nullptr);
    context->perform([context, work = std::move(work)] {
        work(context.get());
        context->reset();
    });
}

ns::ErrorOr<void> storeData(cd::Context& context, const std::string& url, const ns::Data& data, const ns::Date& now)
{
    auto found = context.executeFetchRequest(requestForURL(url));
    if (found.isError())
        return found.error();
    auto object = found.value().empty() ? context.insertNewObject(kEntity) : found.value().back();
    if (!object)
        return cd::makeError(cd::kPersistentStoreInvalidTypeError, "The image store has no picture entity.");
    object->setValue("imageURL", url);
    object->setValue("imageData", data);
    object->setValue("lastAccessed", now);
    return context.save();
}

ns::ErrorOr<void> trim(cd::Context& context)
{
    auto request = cd::FetchRequest::withEntityName(kEntity);
    request.sortDescriptors = { { "lastAccessed", false } };
    // Only the identities: the kept pictures' data is not read to let some of them go.
    request.includesPropertyValues = false;
    auto all = context.executeFetchRequest(request);
    if (all.isError())
        return all.error();
    auto& objects = all.value();
    for (size_t i = PMImageHandler::kMaximumStoredImages; i < objects.size(); ++i)
        context.deleteObject(objects[i]);
    return context.save();
}

std::optional<ns::Error> errorOf(const ns::ErrorOr<void>& result)
{
    return result.isError() ? std::optional(result.error()) : std::nullopt;
}

enum class Lookup { Found, Missing, NoRoom };

// Lets the stored copy of the address go: bytes that are no picture, or a picture that can never be
// decoded, are not kept to be read again at every showing.
void forget(const std::string& url)
{
    onStoreQueue([url](cd::Context* context) {
        if (!context)
            return;
        auto found = context->executeFetchRequest(requestForURL(url));
        if (found.isError())
            return;
        for (auto& object : found.value())
            context->deleteObject(object);
        if (auto saved = context->save(); saved.isError())
            ns::log("The image store kept a copy that is no picture: %@", saved.error().description());
    });
}

// The stored picture of the address, decoded within the default box: Missing when the store holds
// none or what it holds is no picture (a download replaces it), NoRoom when the decoder's budget
// is full for now.
void lookUp(const std::string& url, std::function<void(std::shared_ptr<cg::Image>, Lookup)> completion)
{
    auto now = ns::Date::now();
    onStoreQueue([url, now, completion = std::move(completion)](cd::Context* context) {
        ns::Data data;
        if (context) {
            auto found = context->executeFetchRequest(requestForURL(url));
            if (!found.isError() && !found.value().empty()) {
                auto& object = found.value().back();
                if (auto value = object->value("imageData"); value.isData() && !value.data().isEmpty()) {
                    data = value.data();
                    object->setValue("lastAccessed", now);
                    // A lost access time only makes the picture look older to the trim.
                    if (auto saved = context->save(); saved.isError())
                        ns::log("The image store kept no access time: %@", saved.error().description());
                }
            }
        }
        if (data.isEmpty())
            return onMainQueue([completion] { completion(nullptr, Lookup::Missing); });
        QVPictureDecoder::decodeJudged(std::move(data), QVPictureDecoder::Box {}, 1,
            [url, completion](std::shared_ptr<cg::Image> picture, QVPictureDecoder::Verdict verdict) {
                switch (verdict) {
                case QVPictureDecoder::Verdict::Picture:
                    return completion(std::move(picture), Lookup::Found);
                case QVPictureDecoder::Verdict::NotAPicture:
                    // Gone before the download that replaces it is kept, on the same queue.
                    forget(url);
                    return completion(nullptr, Lookup::Missing);
                case QVPictureDecoder::Verdict::NoRoom:
                    return completion(nullptr, Lookup::NoRoom);
                }
            });
    });
}

// Keeps a downloaded picture as PNG, whatever format it came in, and trims the store to its bound.
void keepPicture(const std::string& url, std::shared_ptr<const cg::Image> picture)
{
    auto now = ns::Date::now();
    onStoreQueue([url, now, picture = std::move(picture)](cd::Context* context) {
        if (!context)
            return;
        auto png = picture->pngData();
        if (png.isError())
            return;
        auto kept = storeData(*context, url, png.value(), now);
        if (!kept.isError())
            kept = trim(*context);
        if (kept.isError())
            ns::log("The image store kept no picture of %@: %@", url, kept.error().description());
    });
}

} // namespace

void PMImageHandler::registerImageModel()
{
    static std::once_flag once;
    std::call_once(once, [] {
        cd::Model::registerNamed(kEntity, [] {
            auto model = cd::Model::create(kEntity);
            model->addEntity(kEntity, kEntity)
                .addAttribute("imageURL", cd::AttributeType::String, { .indexed = true })
                .addAttribute("imageData", cd::AttributeType::Binary)
                .addAttribute("lastAccessed", cd::AttributeType::Date, { .indexed = true });
            return model;
        });
    });
}

void PMImageHandler::setImageStore(ContextSource context)
{
    std::lock_guard lock(s_sourceLock);
    s_contextSource = std::move(context);
}

std::shared_ptr<cd::Context> PMImageHandler::managedObjectContext()
{
    ContextSource source;
    {
        std::lock_guard lock(s_sourceLock);
        source = s_contextSource;
    }
    return source ? source() : nullptr;
}

std::shared_ptr<Image> PMImageHandler::imageObjectWithID(const std::string& url)
{
    // The objects given out and still held, so that every view of one address shares its picture.
    static std::mutex lock;
    static std::unordered_map<std::string, std::weak_ptr<Image>> objects; // Guarded by lock.
    static size_t sweepAt = 64; // Guarded by lock.
    std::lock_guard guard(lock);
    if (auto found = objects.find(url); found != objects.end()) {
        if (auto image = found->second.lock())
            return image;
    }
    if (objects.size() >= sweepAt) {
        std::erase_if(objects, [](auto& entry) { return entry.second.expired(); });
        sweepAt = std::max<size_t>(64, objects.size() * 2);
    }
    auto image = Image::create(url);
    objects[url] = image;
    return image;
}

void PMImageHandler::fetchImageWithID(const std::string& url, ImageCompletion completion)
{
    lookUp(url, [completion = std::move(completion)](std::shared_ptr<cg::Image> picture, Lookup) {
        if (completion)
            completion(picture);
    });
}

void PMImageHandler::updateImageForID(const std::string& url, const ns::Data& data, ErrorCompletion completion)
{
    auto answer = [completion = std::move(completion)](std::optional<ns::Error> error) {
        onMainQueue([completion, error] {
            if (completion)
                completion(error);
        });
    };
    if (url.empty() || data.isEmpty())
        return answer(std::nullopt);
    auto now = ns::Date::now();
    onStoreQueue([url, data, now, answer](cd::Context* context) {
        answer(context ? errorOf(storeData(*context, url, data, now)) : std::nullopt);
    });
}

void PMImageHandler::downloadImageForURL(const std::string& url, ImageCompletion completion)
{
    downloadImageForURL(url, QVPictureDecoder::Box {}, 1, std::move(completion));
}

namespace {

// Loads the picture within `limit` bytes: within the pledge `room` first, then, when it is longer,
// once more whole and without room, which it takes only once its bytes are there.
void downloadWithin(const std::string& url, QVPictureDecoder::Box box, double scale,
    PMImageHandler::ImageCompletion completion, uint64_t limit, QVPictureDecoder::Room room,
    QVPictureDecoder::BodyRoom kind)
{
    // The body is collected on the main run loop: it is bounded to what a picture shown in a cell
    // or a cover needs.
    constexpr uint64_t bound = QVLoadPolicy::kMaxCellPictureLength;
    auto loading = std::make_shared<std::weak_ptr<PMURLConnection>>();
    auto connection = PMURLConnection::create(net::URLRequest::requestWithURL(url),
        [url, completion, box, scale, room, limit, kind, loading](const std::optional<ns::Data>& body,
            const std::optional<net::HTTPURLResponse>& response, const std::optional<ns::Error>& error) {
            if (error && kind == QVPictureDecoder::BodyRoom::Pledge) {
                auto announced = response ? std::max<int64_t>(response->expectedContentLength(), 0) : 0;
                // A body refused at the pledge (announced longer, or read past it) may have been
                // refused before its head reached the handler.
                bool refused = error->domain() == net::NSURLErrorDomain
                    && error->code() == net::NSURLErrorDataLengthExceedsMaximum;
                auto load = loading->lock();
                uint64_t received = refused ? limit : (load ? load->receivedLength() : 0);
                auto coding = response ? response->valueForHTTPHeaderField("Content-Encoding") : std::nullopt;
                bool coded = coding && !coding->empty() && *coding != "identity";
                auto needed = QVPictureDecoder::roomBeyondPledge(uint64_t(announced), received, bound,
                    coded ? QVPictureDecoder::Coding::Coded : QVPictureDecoder::Coding::Identity);
                if (needed && *needed > limit) {
                    // The pledge goes back with this handler, for the loads that wait on it.
                    ns::DispatchQueue::main()->async([url, box, scale, completion, length = *needed] {
                        downloadWithin(
                            url, box, scale, completion, length, nullptr, QVPictureDecoder::BodyRoom::OnArrival);
                    });
                    return;
                }
            }
            // An error page is no picture, even when it happens to decode as one.
            if (error || !body || !response || !response->isSuccessful() || body->isEmpty()) {
                ns::DispatchQueue::main()->async([completion] {
                    if (completion)
                        completion(nullptr);
                });
                return;
            }
            QVPictureDecoder::decodeWithin(kind, *body, box, scale,
                [completion, room](std::shared_ptr<cg::Image> picture, QVPictureDecoder::Verdict) {
                    if (completion)
                        completion(picture);
                });
        });
    *loading = connection;
    connection->setMaximumBodyLength(limit);
    QVPictureDecoder::loadQueue()->addOperation(connection);
}

} // namespace

void PMImageHandler::downloadImageForURL(
    const std::string& url, QVPictureDecoder::Box box, double scale, ImageCompletion completion)
{
    QVPictureDecoder::waitForPledge([url, box, scale, completion](QVPictureDecoder::Room room) {
        downloadWithin(url, box, scale, completion, QVPictureDecoder::kPledgedBodyBytes, std::move(room),
            QVPictureDecoder::BodyRoom::Pledge);
    });
}

void PMImageHandler::saveAndTrim(ErrorCompletion completion)
{
    onStoreQueue([completion = std::move(completion)](cd::Context* context) {
        auto error = context ? errorOf(trim(*context)) : std::nullopt;
        onMainQueue([completion, error] {
            if (completion)
                completion(error);
        });
    });
}

// Image.

std::shared_ptr<Image> Image::create(std::string url) { return std::shared_ptr<Image>(new Image(std::move(url))); }

uint64_t Image::addImageObserver(std::function<void(Image&)> observer)
{
    auto token = m_nextObserver++;
    m_observers.emplace(token, std::move(observer));
    return token;
}

void Image::removeImageObserver(uint64_t token) { m_observers.erase(token); }

void Image::setPicture(std::shared_ptr<cg::Image> picture)
{
    m_picture = std::move(picture);
    auto observers = m_observers;
    for (auto& [token, observer] : observers)
        observer(*this);
}

std::shared_ptr<cg::Image> Image::image()
{
    if (m_picture || m_isLoading)
        return m_picture;
    m_isLoading = true;
    auto self = shared_from_this();
    lookUp(m_url, [self](std::shared_ptr<cg::Image> stored, Lookup lookup) {
        switch (lookup) {
        case Lookup::Found:
            self->m_isLoading = false;
            return self->setPicture(std::move(stored));
        case Lookup::NoRoom:
            // Asked for again when next shown.
            self->m_isLoading = false;
            return;
        case Lookup::Missing:
            return self->download();
        }
    });
    return nullptr;
}

void Image::download()
{
    auto self = shared_from_this();
    PMImageHandler::downloadImageForURL(m_url, [self](const std::shared_ptr<cg::Image>& picture) {
        self->m_isLoading = false;
        if (!picture)
            return;
        // Kept pictures outlive the process; the store stays within its bound.
        keepPicture(self->m_url, picture);
        self->setPicture(picture);
    });
}
