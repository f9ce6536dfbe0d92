#pragma once

#include "exchange/WCApiObject.h"
#include "ns/Value.h"

#include <cstdint>
#include <memory>
#include <optional>

// Command codes of the hand-over records.
enum : uint32_t {
    WCCommandMediaMessage = 1010,
    WCCommandTextMessage = 1020,
    WCCommandAuthRequest = 1030,
    WCCommandShowMessageResponse = 1070,
    WCCommandGetMessage = 2000,
    WCCommandSendMessageResponseOld = 2010,
    WCCommandSendMessageResponse = 2020,
    WCCommandLaunch = 2040,
};

// Media object types ("objectType").
enum : uint32_t {
    WCObjectTypeImage = 2,
    WCObjectTypeMusic = 3,
    WCObjectTypeVideo = 4,
    WCObjectTypeWebpage = 5,
    WCObjectTypeFile = 6,
    WCObjectTypeAppExtend = 7,
    WCObjectTypeEmoticon = 8,
};

// The limits of a record's fields: texts in UTF-16 units, bytes in bytes. Records are checked
// against them when written and when read.
struct WCLimits {
    static constexpr size_t kText = 10240;
    static constexpr size_t kTitle = 512;
    static constexpr size_t kDescription = 1024;
    static constexpr size_t kThumbnail = 32768;
    static constexpr size_t kMediaTagName = 64;
    static constexpr size_t kAddress = 10240;
    static constexpr size_t kExtInfo = 2048;
    static constexpr size_t kFileExtension = 64;
    static constexpr size_t kFileData = 10485760;
    static constexpr size_t kAuthField = 1024;
    static constexpr size_t kRegisterDescription = 1024;
    // A whole record as it lies on a pasteboard: the file bytes and every other field at its limit,
    // with room for the property list's own structure. Larger records are not parsed.
    static constexpr size_t kRecord = kFileData + 256 * 1024;
};

inline constexpr const char* kWCClientVersion = "1.4.2.1";

// One message record of the hand-over: the keys as they lie on the pasteboard, and the fields read
// from them or to be written into them.
class AppCommunicateData {
public:
    AppCommunicateData() = default;
    // Reading: starts from zeroed fields; a dictionary without "command" gives an empty record
    // (command 0, no dictionary).
    static std::shared_ptr<AppCommunicateData> initWithPropertList(const ns::Dictionary&);

    uint32_t command() const { return m_command; }
    const std::optional<ns::Dictionary>& propertList() const { return m_propertList; }

    OptionalData fileData;
    bool returnFromApp { false };
    OptionalText conversationAccount;
    int32_t result { 1 };
    int32_t scene { 0 };
    OptionalText openID;
    OptionalText sdkVer;

    // Writing: sets the command and starts a new dictionary with the common keys.
    bool initCommonField(uint32_t command);
    bool makeCommand(uint32_t command) { return initCommonField(command); }

    bool makeTextMessage(const OptionalText&);
    OptionalText textMessage() const;
    bool makeMediaMessage(const std::shared_ptr<WCMediaMessage>&);
    bool makeLinkObject(const std::shared_ptr<ns::Object>&);
    std::shared_ptr<WCMediaMessage> mediaMessage() const;
    bool makeMediaInternalMessage(const std::shared_ptr<WCMediaInternalMessage>&);
    std::shared_ptr<WCMediaInternalMessage> mediaInternalMessage() const;
    std::shared_ptr<WCAuthInternal> authRequest() const;

    bool reqToData(const std::shared_ptr<BaseReq>&, const std::shared_ptr<WCMediaInternalMessage>& = nullptr);
    bool respToData(const std::shared_ptr<BaseResp>&);
    std::shared_ptr<BaseReq> dataToReq() const;
    std::shared_ptr<BaseResp> dataToResp() const;

private:
    void setText(std::string key, const OptionalText&);
    void setData(std::string key, const OptionalData&);
    OptionalText text(std::string_view key) const;
    OptionalData data(std::string_view key) const;
    // The file bytes as the system version carries them: in the record before iOS 7, in the
    // dictionary from iOS 7.
    void storeFileBytes(const OptionalData&);
    bool storeScene();
    // The keys of a media message's head (title, description, thumbnail, tag), whichever message
    // class carries it, and of the flat fields of its media object.
    template <typename Message> void storeHead(const Message&);
    template <typename Message> void readHead(Message&) const;
    template <typename Fields> void storeLinkFields(const Fields&);
    template <typename Fields> void readLinkFields(Fields&) const;
    bool hasMediaRecord() const;

    uint32_t m_command { 0 };
    std::optional<ns::Dictionary> m_propertList;
};
