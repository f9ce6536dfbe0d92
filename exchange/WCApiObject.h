#pragma once

#include "ns/Coding.h"
#include "ns/Data.h"
#include "ns/Object.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace cg {
class Image;
}

// The messenger's client objects: requests and answers, the media message with its media objects,
// two internal records of the client, and two records with keyed coding that describe a registered
// application. Plain values; texts and bytes that may be absent are optionals.

using OptionalText = std::optional<std::string>;
using OptionalData = std::optional<ns::Data>;

class BaseReq : public ns::Object {
public:
    int32_t type { 0 };
};

class BaseResp : public ns::Object {
public:
    int32_t errCode { 0 };
    OptionalText errStr;
    int32_t type { 0 };
};

// The media objects a message carries (one of them).
class WCMediaObject : public ns::Object { };

class WCImageObject final : public WCMediaObject {
public:
    static std::shared_ptr<WCImageObject> object() { return std::make_shared<WCImageObject>(); }
    OptionalData imageData;
    OptionalText imageUrl;
};

class WCMusicObject final : public WCMediaObject {
public:
    static std::shared_ptr<WCMusicObject> object() { return std::make_shared<WCMusicObject>(); }
    OptionalText musicUrl;
    OptionalText musicLowBandUrl;
    OptionalText musicDataUrl;
    OptionalText musicLowBandDataUrl;
};

class WCVideoObject final : public WCMediaObject {
public:
    static std::shared_ptr<WCVideoObject> object() { return std::make_shared<WCVideoObject>(); }
    OptionalText videoUrl;
    OptionalText videoLowBandUrl;
};

class WCWebpageObject final : public WCMediaObject {
public:
    static std::shared_ptr<WCWebpageObject> object() { return std::make_shared<WCWebpageObject>(); }
    OptionalText webpageUrl;
};

class WCFileObject final : public WCMediaObject {
public:
    static std::shared_ptr<WCFileObject> object() { return std::make_shared<WCFileObject>(); }
    OptionalText fileExtension;
    OptionalData fileData;
};

class WCAppExtendObject final : public WCMediaObject {
public:
    static std::shared_ptr<WCAppExtendObject> object() { return std::make_shared<WCAppExtendObject>(); }
    OptionalText url;
    OptionalText extInfo;
    OptionalData fileData;
};

class WCEmoticonObject final : public WCMediaObject {
public:
    static std::shared_ptr<WCEmoticonObject> object() { return std::make_shared<WCEmoticonObject>(); }
    OptionalData emoticonData;
};

class WCMediaMessage final : public ns::Object {
public:
    static std::shared_ptr<WCMediaMessage> message() { return std::make_shared<WCMediaMessage>(); }
    // Stores the image's JPEG form at quality 0.6; no image (or one that cannot be encoded) leaves
    // the thumbnail as it was.
    void setThumbImage(const std::shared_ptr<cg::Image>&);

    OptionalText title;
    OptionalText description;
    OptionalData thumbData;
    OptionalText mediaTagName;
    // Any object; a message whose object is none of the media objects cannot be sent.
    std::shared_ptr<ns::Object> mediaObject;
};

// The flat form of a media message inside the client.
class WCMediaInternalMessage final : public ns::Object {
public:
    static std::shared_ptr<WCMediaInternalMessage> message() { return std::make_shared<WCMediaInternalMessage>(); }
    OptionalText title;
    OptionalText description;
    OptionalData thumbData;
    OptionalText mediaTagName;
    uint32_t objectType { 0 };
    OptionalText extInfo;
    OptionalText fileExt;
    OptionalData fileData;
    OptionalText mediaUrl;
    OptionalText mediaLowBandUrl;
    OptionalText mediaDataUrl;
    OptionalText mediaLowBandDataUrl;
};

class WCAuthInternal final : public ns::Object {
public:
    OptionalText scope;
    OptionalText state;
};

class SendMessageToWCReq final : public BaseReq {
public:
    OptionalText text;
    std::shared_ptr<WCMediaMessage> message;
    // A text message instead of a media message.
    bool bText { false };
    // 0: the chat.
    int32_t scene { 0 };
};

class SendMessageToWCResp final : public BaseResp { };

class GetMessageFromWCReq final : public BaseReq { };

class GetMessageFromWCResp final : public BaseResp {
public:
    OptionalText text;
    std::shared_ptr<WCMediaMessage> message;
    bool bText { false };
};

class ShowMessageFromWCReq final : public BaseReq {
public:
    std::shared_ptr<WCMediaMessage> message;
};

class ShowMessageFromWCResp final : public BaseResp { };

class LaunchFromWCReq final : public BaseReq { };

class AppSettingItem final : public ns::Object, public ns::Coding {
public:
    static void registerClass();
    std::string className() const override { return "AppSettingItem"; }
    void encodeWithCoder(ns::KeyedArchiver&) const override;
    ns::ErrorOr<void> initWithCoder(ns::KeyedUnarchiver&) override;

    OptionalText appID;
    OptionalText openID;
    uint32_t flag { 0 };
    bool appAddedByUser { false };
};

class AppRegisterInfo final : public ns::Object, public ns::Coding {
public:
    static void registerClass();
    std::string className() const override { return "AppRegisterInfo"; }
    // "{ name:<name> appid:<id>}"
    std::string description() const override;
    void encodeWithCoder(ns::KeyedArchiver&) const override;
    ns::ErrorOr<void> initWithCoder(ns::KeyedUnarchiver&) override;

    bool appAddedByUser { false };
    OptionalText appID;
    OptionalText appIdentifier;
    OptionalText appName;
    OptionalText appName4ZhTw;
    OptionalText appName4EnUs;
    OptionalText appDescription;
    OptionalText appDescription4EnUs;
    OptionalText appDescription4ZhTw;
    OptionalText appInstallUrl;
    bool needUpdateInfo { false };
    bool needUpdateIcon { false };
    bool needUpdateWatermark { false };
    uint32_t appInfoVer { 0 };
    OptionalText appIconUrl;
    OptionalText appWatermarkUrl;
    uint32_t lastUpdateInfoTime { 0 };
    uint32_t lastUpdateWatermarkTime { 0 };
    uint32_t lastUpdateIconTime { 0 };
    OptionalText appTypeList;
    OptionalText appDevInfo;
    uint32_t appInfoFlag { 0 };
    uint32_t appUpdateVersion { 0 };
    bool appCanShowNew { false };
    bool isNewApp { false };
};
