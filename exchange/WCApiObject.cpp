/*
 * Implements the parts of the client objects that need more than plain fields: making a message's
 * JPEG thumbnail, and writing two application records to keyed archives and back. For the records,
 * registerClass supplies a class name and a factory for an empty object, which initWithCoder then
 * fills from the keys encodeWithCoder wrote. The two coding methods of a class therefore have to
 * agree on each key and its number type. Decoding stops at the first error and hands it to the
 * caller.
 */
#include "exchange/WCApiObject.h"

#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "ns/Format.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"

namespace {

// An absent text is still written, as a null value under its key, which keeps it apart from an
// empty string.
void encodeText(ns::KeyedArchiver& coder, const OptionalText& text, std::string_view key)
{
    coder.encodeObject(text ? ns::Value(*text) : ns::Value(), key);
}

ns::ErrorOr<void> decodeText(ns::KeyedUnarchiver& coder, OptionalText& text, std::string_view key)
{
    // On an error the macro returns before the assignment, so `text` keeps its former value.
    text = NS_TRY(coder.decodeString(key));
    return {};
}

} // namespace

void WCMediaMessage::setThumbImage(const std::shared_ptr<cg::Image>& image)
{
    if (!image)
        return;
    // A JPEG keeps no transparency: whatever the picture leaves clear would come out black (the
    // week's unfilled day columns, say), so the picture is laid on white before it is encoded.
    std::shared_ptr<const cg::Image> opaque = image;
    // The context takes the picture's own size and scale, so the thumbnail keeps its dimensions.
    // If no context or flattened image can be made, the original picture is encoded instead.
    if (auto context = cg::BitmapContext::create(image->size(), image->scale(), true)) {
        context->setFillColor(cg::Color::whiteColor());
        // The white has to go down first; filled after drawImage, it would cover the picture.
        context->fillRect({ 0, 0, image->size().width, image->size().height });
        context->drawImage(image, { 0, 0, image->size().width, image->size().height });
        if (auto flattened = context->makeImage())
            opaque = flattened;
    }
    auto jpeg = opaque->jpegData(0.6);
    if (jpeg.hasValue())
        thumbData = jpeg.release();
}

void AppSettingItem::registerClass()
{
    // The name given here is the same one className() returns; change both together.
    ns::registerClass({ "AppSettingItem", "NSObject", [] { return std::make_shared<AppSettingItem>(); } });
}

void AppSettingItem::encodeWithCoder(ns::KeyedArchiver& coder) const
{
    encodeText(coder, appID, "appID");
    encodeText(coder, openID, "openID");
    // The archive holds a signed number: a flag of 0xFFFFFFFF is written as -1, and the cast in
    // initWithCoder turns it back into 0xFFFFFFFF.
    coder.encodeInt32(static_cast<int32_t>(flag), "flag");
    coder.encodeBool(appAddedByUser, "appAddedByUser");
}

ns::ErrorOr<void> AppSettingItem::initWithCoder(ns::KeyedUnarchiver& coder)
{
    NS_TRY(decodeText(coder, appID, "appID"));
    NS_TRY(decodeText(coder, openID, "openID"));
    flag = static_cast<uint32_t>(NS_TRY(coder.decodeInt32("flag")));
    appAddedByUser = NS_TRY(coder.decodeBool("appAddedByUser"));
    return {};
}

void AppRegisterInfo::registerClass()
{
    ns::registerClass({ "AppRegisterInfo", "NSObject", [] { return std::make_shared<AppRegisterInfo>(); } });
}

std::string AppRegisterInfo::description() const
{
    // A missing name or id is passed as a null value, not as empty text.
    return ns::format(
        "{ name:%@ appid:%@}", appName ? ns::Value(*appName) : ns::Value(), appID ? ns::Value(*appID) : ns::Value());
}

void AppRegisterInfo::encodeWithCoder(ns::KeyedArchiver& coder) const
{
    // Several keys differ from their fields, such as "added", "appurl" and "needUpdateWaterMark"
    // with a capital M. They are the stored format: renaming a field is harmless, but changing a
    // key cuts off records already archived.
    coder.encodeBool(appAddedByUser, "added");
    encodeText(coder, appID, "appID");
    encodeText(coder, appIdentifier, "appIdentifier");
    encodeText(coder, appName, "appName");
    encodeText(coder, appName4ZhTw, "appName4ZhTw");
    encodeText(coder, appName4EnUs, "appName4EnUs");
    encodeText(coder, appDescription, "description");
    encodeText(coder, appDescription4EnUs, "description4EnUs");
    encodeText(coder, appDescription4ZhTw, "description4ZhTw");
    encodeText(coder, appInstallUrl, "appurl");
    coder.encodeBool(needUpdateInfo, "needUpdateInfo");
    coder.encodeBool(needUpdateIcon, "needUpdateIcon");
    coder.encodeBool(needUpdateWatermark, "needUpdateWaterMark");
    // The version and the three update times go through encodeInteger, so a value above 2147483647
    // stays positive, as the range check on reading requires.
    coder.encodeInteger(appInfoVer, "appInfoVer");
    encodeText(coder, appIconUrl, "appiconurl");
    encodeText(coder, appWatermarkUrl, "appwatermarkurl");
    coder.encodeInteger(lastUpdateInfoTime, "lastUpdateInfoTime");
    coder.encodeInteger(lastUpdateWatermarkTime, "lastUpdateWatermarkTime");
    coder.encodeInteger(lastUpdateIconTime, "lastUpdateIconTime");
    encodeText(coder, appTypeList, "apptypelist");
    encodeText(coder, appDevInfo, "appdevinfo");
    // The flag and the update version are written as 32-bit patterns instead: 0x80000000 is stored
    // as -2147483648 and comes back unchanged through the reverse cast, so a negative number is
    // valid here.
    coder.encodeInt32(static_cast<int32_t>(appInfoFlag), "appinfoflag");
    coder.encodeInt32(static_cast<int32_t>(appUpdateVersion), "appupdateversion");
    coder.encodeBool(appCanShowNew, "appcanshownew");
    coder.encodeBool(isNewApp, "isnewapp");
}

ns::ErrorOr<void> AppRegisterInfo::initWithCoder(ns::KeyedUnarchiver& coder)
{
    // Counters outside 32 bits are refused rather than cut.
    auto unsigned32 = [&](std::string_view key) -> ns::ErrorOr<uint32_t> {
        // Accepts 0 to 4294967295. Both -1 and 4294967296 end the decoding with an error that
        // names the key, where a bare cast would turn them into 4294967295 and 0.
        auto value = NS_TRY(coder.decodeInteger(key));
        if (value < 0 || value > int64_t(UINT32_MAX))
            return ns::KeyedUnarchiver::corrupt(std::string("A 32-bit counter is out of range: ") + std::string(key));
        return uint32_t(value);
    };
    // Fields are filled one by one as they are read, so after an error the object holds the new
    // values up to the failing key and its earlier ones beyond it.
    appAddedByUser = NS_TRY(coder.decodeBool("added"));
    NS_TRY(decodeText(coder, appID, "appID"));
    NS_TRY(decodeText(coder, appIdentifier, "appIdentifier"));
    NS_TRY(decodeText(coder, appName, "appName"));
    NS_TRY(decodeText(coder, appName4ZhTw, "appName4ZhTw"));
    NS_TRY(decodeText(coder, appName4EnUs, "appName4EnUs"));
    NS_TRY(decodeText(coder, appDescription, "description"));
    NS_TRY(decodeText(coder, appDescription4EnUs, "description4EnUs"));
    NS_TRY(decodeText(coder, appDescription4ZhTw, "description4ZhTw"));
    NS_TRY(decodeText(coder, appInstallUrl, "appurl"));
    needUpdateInfo = NS_TRY(coder.decodeBool("needUpdateInfo"));
    needUpdateIcon = NS_TRY(coder.decodeBool("needUpdateIcon"));
    needUpdateWatermark = NS_TRY(coder.decodeBool("needUpdateWaterMark"));
    appInfoVer = NS_TRY(unsigned32("appInfoVer"));
    NS_TRY(decodeText(coder, appIconUrl, "appiconurl"));
    NS_TRY(decodeText(coder, appWatermarkUrl, "appwatermarkurl"));
    lastUpdateInfoTime = NS_TRY(unsigned32("lastUpdateInfoTime"));
    lastUpdateWatermarkTime = NS_TRY(unsigned32("lastUpdateWatermarkTime"));
    lastUpdateIconTime = NS_TRY(unsigned32("lastUpdateIconTime"));
    NS_TRY(decodeText(coder, appTypeList, "apptypelist"));
    NS_TRY(decodeText(coder, appDevInfo, "appdevinfo"));
    // No range check here, unlike the counters above: every 32-bit pattern is a possible value,
    // including those that read as negative.
    appInfoFlag = static_cast<uint32_t>(NS_TRY(coder.decodeInt32("appinfoflag")));
    appUpdateVersion = static_cast<uint32_t>(NS_TRY(coder.decodeInt32("appupdateversion")));
    appCanShowNew = NS_TRY(coder.decodeBool("appcanshownew"));
    isNewApp = NS_TRY(coder.decodeBool("isnewapp"));
    return {};
}
