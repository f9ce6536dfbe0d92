#include "kit/PMImageHandler.h"

#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/FetchRequest.h"
#include "cd/Model.h"
#include "cg/Image.h"
#include "kit/PMURLConnection.h"
#include "kit/QVLoadPolicy.h"
#include "ns/Date.h"
#include "ns/DispatchQueue.h"
#include "ns/OperationQueue.h"

#include <algorithm>

#include <mutex>

namespace {

constexpr const char* kEntity = "Image";

std::mutex s_sourceLock;
PMImageHandler::CoordinatorSource s_coordinatorSource; // Guarded by s_sourceLock.
PMImageHandler::ContextSource s_contextSource; // Guarded by s_sourceLock.

cd::FetchRequest requestForURL(const std::string& url)
{
    auto request = cd::FetchRequest::withEntityName(kEntity);
    request.predicate = cd::Predicate::equal("imageURL", url);
    return request;
}

std::shared_ptr<cg::Image> decodePicture(const ns::Value& data)
{
    if (!data.isData() || data.data().isEmpty())
        return nullptr;
    auto image = cg::Image::decode(data.data());
    return image.isError() ? nullptr : image.value();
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
                .addAttribute("lastAccessed", cd::AttributeType::Date, { .indexed = true })
                .setClass<Image>();
            return model;
        });
    });
}

void PMImageHandler::setImageStore(CoordinatorSource coordinator, ContextSource context)
{
    std::lock_guard lock(s_sourceLock);
    s_coordinatorSource = std::move(coordinator);
    s_contextSource = std::move(context);
}

std::shared_ptr<cd::Coordinator> PMImageHandler::persistentStoreCoordinator()
{
    std::lock_guard lock(s_sourceLock);
    return s_coordinatorSource ? s_coordinatorSource() : nullptr;
}

std::shared_ptr<cd::Context> PMImageHandler::managedObjectContext()
{
    std::lock_guard lock(s_sourceLock);
    return s_contextSource ? s_contextSource() : nullptr;
}

std::shared_ptr<Image> PMImageHandler::imageObjectWithID(const std::string& url)
{
    auto context = managedObjectContext();
    if (!context)
        return nullptr;
    auto found = context->executeFetchRequest(requestForURL(url));
    if (!found.isError() && !found.value().empty()) {
        if (auto image = std::dynamic_pointer_cast<Image>(found.value().back()))
            return image;
    }
    auto image = std::dynamic_pointer_cast<Image>(context->insertNewObject(kEntity));
    if (!image)
        return nullptr;
    image->setValue("imageURL", url);
    image->setValue("lastAccessed", ns::Date::now());
    return image;
}

void PMImageHandler::fetchImageWithID(const std::string& url, const ImageCompletion& completion)
{
    std::shared_ptr<cg::Image> picture;
    if (auto object = imageObjectWithID(url)) {
        picture = decodePicture(object->value("imageData"));
        if (picture)
            object->setValue("lastAccessed", ns::Date::now());
    }
    if (completion)
        completion(picture);
}

void PMImageHandler::updateImageForID(const std::string& url, const ns::Data& data, const ErrorCompletion& completion)
{
    auto answer = [&](std::optional<ns::Error> error) {
        if (completion)
            completion(error);
    };
    auto coordinator = persistentStoreCoordinator();
    if (url.empty() || data.isEmpty() || !coordinator)
        return answer(std::nullopt);
    auto context = cd::Context::create();
    context->setPersistentStoreCoordinator(coordinator);
    auto found = context->executeFetchRequest(requestForURL(url));
    if (found.isError())
        return answer(found.error());
    auto object = found.value().empty() ? context->insertNewObject(kEntity) : found.value().back();
    object->setValue("imageURL", url);
    object->setValue("imageData", data);
    object->setValue("lastAccessed", ns::Date::now());
    auto saved = context->save();
    context->reset();
    answer(saved.isError() ? std::optional(saved.error()) : std::nullopt);
}

void PMImageHandler::downloadImageForURL(const std::string& url, ImageCompletion completion)
{
    downloadImageForURL(url, QVPictureDecoder::Box {}, 1, std::move(completion));
}

namespace {

// Loads the picture within `limit` bytes and the room held for them; a body longer than its pledge
// is asked for again once there is room for all of it.
void downloadWithin(const std::string& url, QVPictureDecoder::Box box, double scale,
    PMImageHandler::ImageCompletion completion, uint64_t limit, QVPictureDecoder::Room room, bool pledged)
{
    // The body is collected on the main run loop: it is bounded to what a picture shown in a cell
    // or a cover needs.
    constexpr uint64_t bound = QVLoadPolicy::kMaxCellPictureLength;
    auto loading = std::make_shared<std::weak_ptr<PMURLConnection>>();
    auto connection = PMURLConnection::create(net::URLRequest::requestWithURL(url),
        [url, completion, box, scale, room, limit, pledged, loading](const std::optional<ns::Data>& body,
            const std::optional<net::HTTPURLResponse>& response, const std::optional<ns::Error>& error) {
            if (error && pledged) {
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
                    ns::DispatchQueue::main()->async([url, box, scale, completion, length = *needed] {
                        QVPictureDecoder::waitForRoom(length, [=](QVPictureDecoder::Room room) {
                            downloadWithin(url, box, scale, completion, length, std::move(room), false);
                        });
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
            QVPictureDecoder::decode(*body, box, scale, [completion, room](std::shared_ptr<cg::Image> picture) {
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
        downloadWithin(url, box, scale, completion, QVPictureDecoder::kPledgedBodyBytes, std::move(room), true);
    });
}

ns::ErrorOr<void> PMImageHandler::saveAndTrim()
{
    auto context = managedObjectContext();
    if (!context)
        return {};
    auto request = cd::FetchRequest::withEntityName(kEntity);
    request.sortDescriptors = { { "lastAccessed", false } };
    auto all = context->executeFetchRequest(request);
    if (all.isError())
        return all.error();
    auto& objects = all.value();
    for (size_t i = kMaximumStoredImages; i < objects.size(); ++i) {
        auto image = std::dynamic_pointer_cast<Image>(objects[i]);
        if (image && image->isLoading())
            continue;
        context->deleteObject(objects[i]);
    }
    return context->save();
}

// Image.

uint64_t Image::addImageObserver(std::function<void(Image&)> observer)
{
    auto token = m_nextObserver++;
    m_observers.emplace(token, std::move(observer));
    return token;
}

void Image::removeImageObserver(uint64_t token) { m_observers.erase(token); }

void Image::setPicture(const cg::Image& picture)
{
    auto png = picture.pngData();
    if (png.isError())
        return;
    setValue("imageData", png.value());
    auto observers = m_observers;
    for (auto& [token, observer] : observers)
        observer(*this);
}

std::shared_ptr<cg::Image> Image::image()
{
    auto data = value("imageData");
    if (!data.isNull())
        return decodePicture(data);
    if (m_isLoading)
        return nullptr;
    auto url = stringValue("imageURL");
    std::shared_ptr<cg::Image> stored;
    PMImageHandler::fetchImageWithID(url, [&](const std::shared_ptr<cg::Image>& picture) { stored = picture; });
    if (stored) {
        setPicture(*stored);
        return nullptr;
    }
    m_isLoading = true;
    auto self = std::static_pointer_cast<Image>(shared_from_this());
    PMImageHandler::downloadImageForURL(url, [self](const std::shared_ptr<cg::Image>& picture) {
        self->m_isLoading = false;
        if (!picture || self->isDeleted())
            return;
        self->setValue("lastAccessed", ns::Date::now());
        self->setPicture(*picture);
        // Kept pictures outlive the process; the store stays within its bound.
        (void)PMImageHandler::saveAndTrim();
    });
    return nullptr;
}
