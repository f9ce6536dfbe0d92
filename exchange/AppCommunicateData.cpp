/*
 * Turns messages, requests and responses into flat keyed records and back. Writing runs from
 * reqToData or respToData through initCommonField, which starts the dictionary, to the make
 * functions, which add the keys. Reading starts at initWithPropertList, and the message accessors
 * hold the fields to WCLimits before they hand out an object. Media objects pass through one
 * LinkFields struct, so records have the same keys whichever class they came from, and objectType
 * decides which class is rebuilt. The private store functions use the dictionary without asking
 * whether it exists, so initCommonField has to come first.
 */
#include "exchange/AppCommunicateData.h"

#include "cg/Image.h"
#include "exchange/WeChatApiUtil.h"
#include "ns/Format.h"
#include "ns/String.h"

#include <utility>

namespace {

// An absent value fits any limit, so callers that need the value must test for it separately.
// Texts are counted in UTF-16 units, not bytes: a character outside the Basic Multilingual Plane
// counts twice, so a title of 256 such characters makes 512 units and just fits kTitle, while 257
// make 514 and do not.
bool fits(const OptionalText& text, size_t limit) { return !text || ns::utf16Length(*text) <= limit; }
bool fits(const OptionalData& data, size_t limit) { return !data || data->length() <= limit; }

std::string decimal(uint32_t value) { return ns::format("%u", value); }
std::string decimal(int32_t value) { return ns::format("%d", value); }

// The flat fields of one media object, whatever its class.
struct LinkFields {
    uint32_t type { 0 };
    OptionalText mediaUrl;
    OptionalText mediaLowBandUrl;
    OptionalText mediaDataUrl;
    OptionalText mediaLowBandDataUrl;
    OptionalText extInfo;
    OptionalText fileExt;
    OptionalData bytes;
};

// The texts of the flat fields and their keys in the record (the bytes travel apart).
constexpr std::pair<const char*, OptionalText LinkFields::*> kLinkTexts[] = {
    { "mediaUrl", &LinkFields::mediaUrl },
    { "mediaLowBandUrl", &LinkFields::mediaLowBandUrl },
    { "mediaDataUrl", &LinkFields::mediaDataUrl },
    { "mediaLowBandDataUrl", &LinkFields::mediaLowBandDataUrl },
    { "extInfo", &LinkFields::extInfo },
    { "fileExt", &LinkFields::fileExt },
};

// Which member of each class of media object carries which flat field: `bind(member, field)`.
template <typename Bind> void bindFields(WCImageObject& image, LinkFields& fields, Bind bind)
{
    // The caller's bind decides the direction of the copy, so one listing serves both writing and
    // reading. A flat field left out here stays absent on writing and is dropped on reading.
    bind(image.imageUrl, fields.mediaUrl);
    bind(image.imageData, fields.bytes);
}
template <typename Bind> void bindFields(WCMusicObject& music, LinkFields& fields, Bind bind)
{
    bind(music.musicUrl, fields.mediaUrl);
    bind(music.musicLowBandUrl, fields.mediaLowBandUrl);
    bind(music.musicDataUrl, fields.mediaDataUrl);
    bind(music.musicLowBandDataUrl, fields.mediaLowBandDataUrl);
}
template <typename Bind> void bindFields(WCVideoObject& video, LinkFields& fields, Bind bind)
{
    bind(video.videoUrl, fields.mediaUrl);
    bind(video.videoLowBandUrl, fields.mediaLowBandUrl);
}
template <typename Bind> void bindFields(WCWebpageObject& page, LinkFields& fields, Bind bind)
{
    bind(page.webpageUrl, fields.mediaUrl);
}
template <typename Bind> void bindFields(WCFileObject& file, LinkFields& fields, Bind bind)
{
    bind(file.fileExtension, fields.fileExt);
    bind(file.fileData, fields.bytes);
}
template <typename Bind> void bindFields(WCAppExtendObject& extend, LinkFields& fields, Bind bind)
{
    bind(extend.url, fields.mediaUrl);
    bind(extend.extInfo, fields.extInfo);
    bind(extend.fileData, fields.bytes);
}
template <typename Bind> void bindFields(WCEmoticonObject& emoticon, LinkFields& fields, Bind bind)
{
    bind(emoticon.emoticonData, fields.bytes);
}
template <typename Bind> void bindFields(WCMediaInternalMessage& message, LinkFields& fields, Bind bind)
{
    bind(message.objectType, fields.type);
    bind(message.mediaUrl, fields.mediaUrl);
    bind(message.mediaLowBandUrl, fields.mediaLowBandUrl);
    bind(message.mediaDataUrl, fields.mediaDataUrl);
    bind(message.mediaLowBandDataUrl, fields.mediaLowBandDataUrl);
    bind(message.extInfo, fields.extInfo);
    bind(message.fileExt, fields.fileExt);
    bind(message.fileData, fields.bytes);
}

template <typename Object> LinkFields toLinkFields(Object& object)
{
    LinkFields fields;
    bindFields(object, fields, [](const auto& member, auto& field) { field = member; });
    return fields;
}

template <typename Object> void fromLinkFields(Object& object, LinkFields fields)
{
    bindFields(object, fields, [](auto& member, const auto& field) { member = field; });
}

// Calls `visit.template operator()<Class>(type)` for each class of media object and its type.
template <typename Visit> void forEachMediaClass(Visit&& visit)
{
    // Classes and types must pair one to one, since linkFields looks up the type by class and
    // mediaObject the class by type. A new media class needs a line here and a bindFields overload
    // to travel in either direction.
    visit.template operator()<WCImageObject>(WCObjectTypeImage);
    visit.template operator()<WCMusicObject>(WCObjectTypeMusic);
    visit.template operator()<WCVideoObject>(WCObjectTypeVideo);
    visit.template operator()<WCWebpageObject>(WCObjectTypeWebpage);
    visit.template operator()<WCFileObject>(WCObjectTypeFile);
    visit.template operator()<WCAppExtendObject>(WCObjectTypeAppExtend);
    visit.template operator()<WCEmoticonObject>(WCObjectTypeEmoticon);
}

std::optional<LinkFields> linkFields(const std::shared_ptr<ns::Object>& object)
{
    std::optional<LinkFields> fields;
    forEachMediaClass([&]<typename Class>(uint32_t type) {
        if (auto typed = std::dynamic_pointer_cast<Class>(object)) {
            fields = toLinkFields(*typed);
            // Set after the copy, because toLinkFields returns a whole new struct whose type is
            // still 0 for these classes.
            fields->type = type;
        }
    });
    return fields;
}

// Builds the object whose registered type equals fields.type: 5 gives a WCWebpageObject with only
// webpageUrl filled in. A type with no class, such as 0 or 9, gives null, and mediaMessage then
// drops the whole message.
std::shared_ptr<ns::Object> mediaObject(const LinkFields& fields)
{
    std::shared_ptr<ns::Object> object;
    forEachMediaClass([&]<typename Class>(uint32_t type) {
        if (type != fields.type)
            return;
        auto typed = Class::object();
        fromLinkFields(*typed, fields);
        object = std::move(typed);
    });
    return object;
}

bool linkFieldsFit(const LinkFields& fields)
{
    return fits(fields.mediaUrl, WCLimits::kAddress) && fits(fields.mediaLowBandUrl, WCLimits::kAddress)
        && fits(fields.mediaDataUrl, WCLimits::kAddress) && fits(fields.mediaLowBandDataUrl, WCLimits::kAddress)
        && fits(fields.extInfo, WCLimits::kExtInfo) && fits(fields.fileExt, WCLimits::kFileExtension)
        && fits(fields.bytes, WCLimits::kFileData);
}

// Asks for presence, not length, so an empty address still counts. The type and fileExt do not
// count: a WCFileObject with an extension but no bytes has nothing to carry.
bool hasContent(const LinkFields& fields)
{
    return fields.mediaUrl || fields.mediaLowBandUrl || fields.mediaDataUrl || fields.mediaLowBandDataUrl
        || fields.extInfo || fields.bytes;
}

// The head every media message carries, whichever class holds it.
template <typename Message> bool headFits(const Message& message)
{
    return fits(message.title, WCLimits::kTitle) && fits(message.description, WCLimits::kDescription)
        && fits(message.thumbData, WCLimits::kThumbnail) && fits(message.mediaTagName, WCLimits::kMediaTagName);
}

bool decodesAsImage(const ns::Data& data) { return cg::Image::decode(data).hasValue(); }

} // namespace

std::shared_ptr<AppCommunicateData> AppCommunicateData::initWithPropertList(const ns::Dictionary& dictionary)
{
    auto record = std::make_shared<AppCommunicateData>();
    // Replaces the member's default of 1, so a dictionary without a result key reads as 0, which
    // dataToResp then passes on as errCode.
    record->result = 0;
    auto* command = dictionary.find("command");
    if (!command)
        return record;
    record->m_command = static_cast<uint32_t>(command->integerValue());
    // Has to be in place before the text calls below, which look their keys up in it.
    record->m_propertList = dictionary;
    record->conversationAccount = record->text("account");
    auto* returnFromApp = dictionary.find("returnFromApp");
    // A missing key counts as true; a key that is there counts only when its text is exactly 1.
    record->returnFromApp = !returnFromApp || returnFromApp->stringValue() == "1";
    record->openID = record->text("openID");
    record->sdkVer = record->text("sdkver");
    if (auto* result = dictionary.find("result"))
        record->result = result->intValue();
    if (auto* scene = dictionary.find("scene"))
        record->scene = scene->intValue();
    return record;
}

void AppCommunicateData::setText(std::string key, const OptionalText& value)
{
    // An absent value writes no key, and it does not remove one set earlier either; dropping old
    // keys takes a new dictionary from initCommonField.
    if (value)
        m_propertList->set(std::move(key), ns::Value(*value));
}

void AppCommunicateData::setData(std::string key, const OptionalData& value)
{
    if (value)
        m_propertList->set(std::move(key), ns::Value(*value));
}

OptionalText AppCommunicateData::text(std::string_view key) const
{
    if (!m_propertList)
        return std::nullopt;
    auto& value = m_propertList->get(key);
    // A value of another type reads as absent, so a record with a number under title is treated as
    // one with no title.
    if (!value.isString())
        return std::nullopt;
    return value.string();
}

OptionalData AppCommunicateData::data(std::string_view key) const
{
    if (!m_propertList)
        return std::nullopt;
    auto& value = m_propertList->get(key);
    if (!value.isData())
        return std::nullopt;
    return value.data();
}

// Discards the keys the record held and starts again. returnFromApp, result and
// conversationAccount are copied as they stand at this moment, so set them before the call. The
// result is true in every case, which lets reqToData and respToData return it directly for
// messages made of the common keys alone.
bool AppCommunicateData::initCommonField(uint32_t command)
{
    m_command = command;
    m_propertList = ns::Dictionary();
    m_propertList->set("command", ns::Value(decimal(command)));
    m_propertList->set("returnFromApp", ns::Value(returnFromApp ? "1" : "0"));
    m_propertList->set("result", ns::Value(decimal(result)));
    setText("account", conversationAccount);
    m_propertList->set("sdkver", ns::Value(kWCClientVersion));
    return true;
}

bool AppCommunicateData::storeScene()
{
    m_propertList->set("scene", ns::Value(decimal(scene)));
    return true;
}

bool AppCommunicateData::makeTextMessage(const OptionalText& message)
{
    // The text shares the key title with media messages but has its own limit: 10240 units, not
    // the 512 of kTitle. An empty text is refused like an absent one.
    if (!message || message->empty() || ns::utf16Length(*message) > WCLimits::kText)
        return false;
    // An existing dictionary is kept together with its command, so text added to a media record is
    // not seen by textMessage, which goes by the command.
    if (!m_propertList)
        initCommonField(WCCommandTextMessage);
    m_propertList->set("title", ns::Value(*message));
    return true;
}

OptionalText AppCommunicateData::textMessage() const
{
    if (m_command != WCCommandTextMessage)
        return std::nullopt;
    auto message = text("title");
    if (!message || ns::utf16Length(*message) > WCLimits::kText)
        return std::nullopt;
    return message;
}

void AppCommunicateData::storeFileBytes(const OptionalData& bytes)
{
    // Before iOS 7 whoever passes the record on has to take fileData along with the dictionary,
    // which then lacks the bytes. Absent bytes clear fileData there, while from iOS 7 they leave
    // the dictionary as it was.
    if (!WeChatApiUtil::isiOS7plus())
        fileData = bytes;
    else
        setData("fileData", bytes);
}

template <typename Message> void AppCommunicateData::storeHead(const Message& message)
{
    setText("title", message.title);
    setText("description", message.description);
    setData("thumbData", message.thumbData);
    setText("mediaTagName", message.mediaTagName);
}

template <typename Message> void AppCommunicateData::readHead(Message& message) const
{
    message.title = text("title");
    message.description = text("description");
    message.thumbData = data("thumbData");
    message.mediaTagName = text("mediaTagName");
}

template <typename Fields> void AppCommunicateData::storeLinkFields(const Fields& fields)
{
    m_propertList->set("objectType", ns::Value(decimal(fields.type)));
    for (const auto& [key, member] : kLinkTexts)
        setText(key, fields.*member);
    storeFileBytes(fields.bytes);
}

template <typename Fields> void AppCommunicateData::readLinkFields(Fields& fields) const
{
    fields.type = static_cast<uint32_t>(m_propertList->get("objectType").integerValue());
    for (const auto& [key, member] : kLinkTexts)
        fields.*member = text(key);
    // The bytes come from the member, not from the dictionary, and initWithPropertList does not
    // fill it: fileData has to be set before the media accessors are called.
    fields.bytes = fileData;
}

bool AppCommunicateData::makeMediaMessage(const std::shared_ptr<WCMediaMessage>& message)
{
    if (!message || !headFits(*message))
        return false;
    // The thumbnail is optional, but one that is given must decode as an image. This runs before
    // the head is written; the reading side checks the thumbnail's size alone.
    if (message->thumbData && !decodesAsImage(*message->thumbData))
        return false;
    if (!m_propertList)
        initCommonField(WCCommandMediaMessage);
    // The head is stored before the media object is checked, so a false result can leave a title
    // or thumbnail in the dictionary; use the record only after true.
    storeHead(*message);
    return makeLinkObject(message->mediaObject);
}

bool AppCommunicateData::makeLinkObject(const std::shared_ptr<ns::Object>& object)
{
    auto fields = linkFields(object);
    // These checks come before the first write, so a refused object adds nothing to the record.
    // The dictionary begun below serves calls that start here and store no head; after
    // makeMediaMessage it already exists.
    if (!fields || !hasContent(*fields) || !linkFieldsFit(*fields))
        return false;
    if (!m_propertList)
        initCommonField(WCCommandMediaMessage);
    storeLinkFields(*fields);
    return true;
}

bool AppCommunicateData::hasMediaRecord() const
{
    // The command alone is not enough: reqToData can write a media record for ShowMessageFromWCReq
    // that holds only the common keys, and that one has no objectType to read.
    return m_command == WCCommandMediaMessage && m_propertList && m_propertList->contains("objectType");
}

std::shared_ptr<WCMediaMessage> AppCommunicateData::mediaMessage() const
{
    if (!hasMediaRecord())
        return nullptr;
    LinkFields fields;
    readLinkFields(fields);
    auto message = WCMediaMessage::message();
    readHead(*message);
    // What comes from the other application is held to the limits its writer must keep.
    if (!linkFieldsFit(fields) || !headFits(*message))
        return nullptr;
    message->mediaObject = mediaObject(fields);
    if (!message->mediaObject)
        return nullptr;
    return message;
}

bool AppCommunicateData::makeMediaInternalMessage(const std::shared_ptr<WCMediaInternalMessage>& message)
{
    if (!message)
        return false;
    if (!m_propertList)
        initCommonField(WCCommandMediaMessage);
    storeHead(*message);
    storeLinkFields(toLinkFields(*message));
    return true;
}

std::shared_ptr<WCMediaInternalMessage> AppCommunicateData::mediaInternalMessage() const
{
    if (!hasMediaRecord())
        return nullptr;
    LinkFields fields;
    readLinkFields(fields);
    auto message = WCMediaInternalMessage::message();
    readHead(*message);
    fromLinkFields(*message, fields);
    // One of these three has to be there. A record with nothing but mediaDataUrl or a low-band
    // address gives null, though makeLinkObject accepts such an object.
    if (!message->mediaUrl && !message->fileData && !message->extInfo)
        return nullptr;
    if (!linkFieldsFit(fields) || !headFits(*message))
        return nullptr;
    return message;
}

std::shared_ptr<WCAuthInternal> AppCommunicateData::authRequest() const
{
    if (!m_propertList || m_command != WCCommandAuthRequest)
        return nullptr;
    auto scope = text("scope");
    auto state = text("state");
    // The scope is required and the state optional: fits lets an absent state through, and the
    // request then carries none.
    if (!scope || !fits(scope, WCLimits::kAuthField) || !fits(state, WCLimits::kAuthField))
        return nullptr;
    auto request = std::make_shared<WCAuthInternal>();
    request->scope = scope;
    request->state = state;
    return request;
}

bool AppCommunicateData::reqToData(
    const std::shared_ptr<BaseReq>& request, const std::shared_ptr<WCMediaInternalMessage>& internalMessage)
{
    if (auto send = std::dynamic_pointer_cast<SendMessageToWCReq>(request)) {
        scene = send->scene;
        if (send->bText) {
            // Starting the dictionary here fixes the command and drops the keys of an earlier use;
            // makeTextMessage then finds it and only adds the title.
            initCommonField(WCCommandTextMessage);
            return makeTextMessage(send->text) && storeScene();
        }
        initCommonField(WCCommandMediaMessage);
        return makeMediaMessage(send->message) && storeScene();
    }
    if (std::dynamic_pointer_cast<GetMessageFromWCReq>(request))
        return initCommonField(WCCommandGetMessage);
    if (std::dynamic_pointer_cast<ShowMessageFromWCReq>(request)) {
        // The internal message is optional: without one the record holds only the common keys, and
        // the request still counts as written.
        initCommonField(WCCommandMediaMessage);
        (void)makeMediaInternalMessage(internalMessage);
        return true;
    }
    if (std::dynamic_pointer_cast<LaunchFromWCReq>(request))
        return initCommonField(WCCommandLaunch);
    return false;
}

bool AppCommunicateData::respToData(const std::shared_ptr<BaseResp>& response)
{
    if (auto get = std::dynamic_pointer_cast<GetMessageFromWCResp>(response)) {
        if (get->bText) {
            initCommonField(WCCommandTextMessage);
            return makeTextMessage(get->text);
        }
        initCommonField(WCCommandMediaMessage);
        return makeMediaMessage(get->message);
    }
    if (std::dynamic_pointer_cast<ShowMessageFromWCResp>(response))
        return initCommonField(WCCommandShowMessageResponse);
    if (std::dynamic_pointer_cast<SendMessageToWCResp>(response))
        return initCommonField(WCCommandSendMessageResponse);
    return false;
}

std::shared_ptr<BaseReq> AppCommunicateData::dataToReq() const
{
    switch (m_command) {
    case WCCommandLaunch:
        return std::make_shared<LaunchFromWCReq>();
    case WCCommandGetMessage:
        return std::make_shared<GetMessageFromWCReq>();
    case WCCommandMediaMessage: {
        auto message = mediaMessage();
        // Of the media types only app-extend content becomes a request; an image or web page
        // record gives null here and has to be read through mediaMessage.
        if (!message || !std::dynamic_pointer_cast<WCAppExtendObject>(message->mediaObject))
            return nullptr;
        auto request = std::make_shared<ShowMessageFromWCReq>();
        request->message = message;
        return request;
    }
    default:
        return nullptr;
    }
}

std::shared_ptr<BaseResp> AppCommunicateData::dataToResp() const
{
    // Both response codes, 2010 and 2020, are accepted, while respToData writes 2020 for this
    // response.
    if (m_command != WCCommandSendMessageResponseOld && m_command != WCCommandSendMessageResponse)
        return nullptr;
    auto response = std::make_shared<SendMessageToWCResp>();
    response->errCode = result;
    return response;
}
