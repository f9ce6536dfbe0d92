#include "exchange/AppCommunicateData.h"

#include "cg/Image.h"
#include "exchange/WeChatApiUtil.h"
#include "ns/Format.h"
#include "ns/String.h"

namespace {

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

std::optional<LinkFields> linkFields(const std::shared_ptr<ns::Object>& object)
{
    LinkFields fields;
    if (auto image = std::dynamic_pointer_cast<WCImageObject>(object)) {
        fields.type = WCObjectTypeImage;
        fields.mediaUrl = image->imageUrl;
        fields.bytes = image->imageData;
    } else if (auto music = std::dynamic_pointer_cast<WCMusicObject>(object)) {
        fields.type = WCObjectTypeMusic;
        fields.mediaUrl = music->musicUrl;
        fields.mediaLowBandUrl = music->musicLowBandUrl;
        fields.mediaDataUrl = music->musicDataUrl;
        fields.mediaLowBandDataUrl = music->musicLowBandDataUrl;
    } else if (auto video = std::dynamic_pointer_cast<WCVideoObject>(object)) {
        fields.type = WCObjectTypeVideo;
        fields.mediaUrl = video->videoUrl;
        fields.mediaLowBandUrl = video->videoLowBandUrl;
    } else if (auto page = std::dynamic_pointer_cast<WCWebpageObject>(object)) {
        fields.type = WCObjectTypeWebpage;
        fields.mediaUrl = page->webpageUrl;
    } else if (auto file = std::dynamic_pointer_cast<WCFileObject>(object)) {
        fields.type = WCObjectTypeFile;
        fields.fileExt = file->fileExtension;
        fields.bytes = file->fileData;
    } else if (auto extend = std::dynamic_pointer_cast<WCAppExtendObject>(object)) {
        fields.type = WCObjectTypeAppExtend;
        fields.mediaUrl = extend->url;
        fields.extInfo = extend->extInfo;
        fields.bytes = extend->fileData;
    } else if (auto emoticon = std::dynamic_pointer_cast<WCEmoticonObject>(object)) {
        fields.type = WCObjectTypeEmoticon;
        fields.bytes = emoticon->emoticonData;
    } else {
        return std::nullopt;
    }
    return fields;
}

std::shared_ptr<ns::Object> mediaObject(const LinkFields& fields)
{
    switch (fields.type) {
    case WCObjectTypeImage: {
        auto image = WCImageObject::object();
        image->imageUrl = fields.mediaUrl;
        image->imageData = fields.bytes;
        return image;
    }
    case WCObjectTypeMusic: {
        auto music = WCMusicObject::object();
        music->musicUrl = fields.mediaUrl;
        music->musicLowBandUrl = fields.mediaLowBandUrl;
        music->musicDataUrl = fields.mediaDataUrl;
        music->musicLowBandDataUrl = fields.mediaLowBandDataUrl;
        return music;
    }
    case WCObjectTypeVideo: {
        auto video = WCVideoObject::object();
        video->videoUrl = fields.mediaUrl;
        video->videoLowBandUrl = fields.mediaLowBandUrl;
        return video;
    }
    case WCObjectTypeWebpage: {
        auto page = WCWebpageObject::object();
        page->webpageUrl = fields.mediaUrl;
        return page;
    }
    case WCObjectTypeFile: {
        auto file = WCFileObject::object();
        file->fileExtension = fields.fileExt;
        file->fileData = fields.bytes;
        return file;
    }
    case WCObjectTypeAppExtend: {
        auto extend = WCAppExtendObject::object();
        extend->url = fields.mediaUrl;
        extend->extInfo = fields.extInfo;
        extend->fileData = fields.bytes;
        return extend;
    }
    case WCObjectTypeEmoticon: {
        auto emoticon = WCEmoticonObject::object();
        emoticon->emoticonData = fields.bytes;
        return emoticon;
    }
    default:
        return nullptr;
    }
}

bool linkFieldsFit(const LinkFields& fields)
{
    return fits(fields.mediaUrl, WCLimits::kAddress) && fits(fields.mediaLowBandUrl, WCLimits::kAddress)
        && fits(fields.mediaDataUrl, WCLimits::kAddress) && fits(fields.mediaLowBandDataUrl, WCLimits::kAddress)
        && fits(fields.extInfo, WCLimits::kExtInfo) && fits(fields.fileExt, WCLimits::kFileExtension)
        && fits(fields.bytes, WCLimits::kFileData);
}

bool hasContent(const LinkFields& fields)
{
    return fields.mediaUrl || fields.mediaLowBandUrl || fields.mediaDataUrl || fields.mediaLowBandDataUrl
        || fields.extInfo || fields.bytes;
}

bool decodesAsImage(const ns::Data& data) { return cg::Image::decode(data).hasValue(); }

} // namespace

std::shared_ptr<AppCommunicateData> AppCommunicateData::initWithPropertList(const ns::Dictionary& dictionary)
{
    auto record = std::make_shared<AppCommunicateData>();
    record->result = 0;
    auto* command = dictionary.find("command");
    if (!command)
        return record;
    record->m_command = static_cast<uint32_t>(command->integerValue());
    record->m_propertList = dictionary;
    record->conversationAccount = record->text("account");
    auto* returnFromApp = dictionary.find("returnFromApp");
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
    if (!message || message->empty() || ns::utf16Length(*message) > WCLimits::kText)
        return false;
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
    if (!WeChatApiUtil::isiOS7plus())
        fileData = bytes;
    else
        setData("fileData", bytes);
}

bool AppCommunicateData::makeMediaMessage(const std::shared_ptr<WCMediaMessage>& message)
{
    if (!message || !fits(message->title, WCLimits::kTitle) || !fits(message->description, WCLimits::kDescription)
        || !fits(message->thumbData, WCLimits::kThumbnail) || !fits(message->mediaTagName, WCLimits::kMediaTagName))
        return false;
    if (message->thumbData && !decodesAsImage(*message->thumbData))
        return false;
    if (!m_propertList)
        initCommonField(WCCommandMediaMessage);
    setText("title", message->title);
    setText("description", message->description);
    setData("thumbData", message->thumbData);
    setText("mediaTagName", message->mediaTagName);
    return makeLinkObject(message->mediaObject);
}

bool AppCommunicateData::makeLinkObject(const std::shared_ptr<ns::Object>& object)
{
    auto fields = linkFields(object);
    if (!fields || !hasContent(*fields) || !linkFieldsFit(*fields))
        return false;
    if (!m_propertList)
        initCommonField(WCCommandMediaMessage);
    m_propertList->set("objectType", ns::Value(decimal(fields->type)));
    setText("mediaUrl", fields->mediaUrl);
    setText("mediaLowBandUrl", fields->mediaLowBandUrl);
    setText("mediaDataUrl", fields->mediaDataUrl);
    setText("mediaLowBandDataUrl", fields->mediaLowBandDataUrl);
    setText("extInfo", fields->extInfo);
    setText("fileExt", fields->fileExt);
    storeFileBytes(fields->bytes);
    return true;
}

std::shared_ptr<WCMediaMessage> AppCommunicateData::mediaMessage() const
{
    if (m_command != WCCommandMediaMessage || !m_propertList || !m_propertList->contains("objectType"))
        return nullptr;
    LinkFields fields;
    fields.type = static_cast<uint32_t>(m_propertList->get("objectType").integerValue());
    fields.mediaUrl = text("mediaUrl");
    fields.mediaLowBandUrl = text("mediaLowBandUrl");
    fields.mediaDataUrl = text("mediaDataUrl");
    fields.mediaLowBandDataUrl = text("mediaLowBandDataUrl");
    fields.extInfo = text("extInfo");
    fields.fileExt = text("fileExt");
    fields.bytes = fileData;
    auto message = WCMediaMessage::message();
    message->title = text("title");
    message->description = text("description");
    message->thumbData = data("thumbData");
    message->mediaTagName = text("mediaTagName");
    // What comes from the other application is held to the limits its writer must keep.
    if (!linkFieldsFit(fields) || !fits(message->title, WCLimits::kTitle)
        || !fits(message->description, WCLimits::kDescription) || !fits(message->thumbData, WCLimits::kThumbnail)
        || !fits(message->mediaTagName, WCLimits::kMediaTagName))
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
    setText("title", message->title);
    setText("description", message->description);
    setData("thumbData", message->thumbData);
    setText("mediaTagName", message->mediaTagName);
    m_propertList->set("objectType", ns::Value(decimal(message->objectType)));
    setText("extInfo", message->extInfo);
    setText("fileExt", message->fileExt);
    setText("mediaUrl", message->mediaUrl);
    setText("mediaLowBandUrl", message->mediaLowBandUrl);
    setText("mediaDataUrl", message->mediaDataUrl);
    setText("mediaLowBandDataUrl", message->mediaLowBandDataUrl);
    storeFileBytes(message->fileData);
    return true;
}

std::shared_ptr<WCMediaInternalMessage> AppCommunicateData::mediaInternalMessage() const
{
    if (m_command != WCCommandMediaMessage || !m_propertList || !m_propertList->contains("objectType"))
        return nullptr;
    auto message = WCMediaInternalMessage::message();
    message->objectType = static_cast<uint32_t>(m_propertList->get("objectType").integerValue());
    message->title = text("title");
    message->description = text("description");
    message->thumbData = data("thumbData");
    message->mediaTagName = text("mediaTagName");
    message->extInfo = text("extInfo");
    message->fileExt = text("fileExt");
    message->fileData = fileData;
    message->mediaUrl = text("mediaUrl");
    message->mediaLowBandUrl = text("mediaLowBandUrl");
    message->mediaDataUrl = text("mediaDataUrl");
    message->mediaLowBandDataUrl = text("mediaLowBandDataUrl");
    if (!message->mediaUrl && !message->fileData && !message->extInfo)
        return nullptr;
    LinkFields fields { message->objectType, message->mediaUrl, message->mediaLowBandUrl, message->mediaDataUrl,
        message->mediaLowBandDataUrl, message->extInfo, message->fileExt, message->fileData };
    if (!linkFieldsFit(fields) || !fits(message->title, WCLimits::kTitle)
        || !fits(message->description, WCLimits::kDescription) || !fits(message->thumbData, WCLimits::kThumbnail)
        || !fits(message->mediaTagName, WCLimits::kMediaTagName))
        return nullptr;
    return message;
}

std::shared_ptr<WCAuthInternal> AppCommunicateData::authRequest() const
{
    if (!m_propertList || m_command != WCCommandAuthRequest)
        return nullptr;
    auto scope = text("scope");
    auto state = text("state");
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
            initCommonField(WCCommandTextMessage);
            return makeTextMessage(send->text) && storeScene();
        }
        initCommonField(WCCommandMediaMessage);
        return makeMediaMessage(send->message) && storeScene();
    }
    if (std::dynamic_pointer_cast<GetMessageFromWCReq>(request))
        return initCommonField(WCCommandGetMessage);
    if (std::dynamic_pointer_cast<ShowMessageFromWCReq>(request)) {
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
    if (m_command != WCCommandSendMessageResponseOld && m_command != WCCommandSendMessageResponse)
        return nullptr;
    auto response = std::make_shared<SendMessageToWCResp>();
    response->errCode = result;
    return response;
}
