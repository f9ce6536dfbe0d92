// A hand-over record as another application leaves it on a pasteboard: the property list of all
// records, each record read as every kind of request, answer and message.

#include "exchange/AppCommunicateData.h"
#include "exchange/WeChatApiUtil.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > WCLimits::kRecord)
        return 0;
    auto plist = WeChatApiUtil::propertyListFromData(ns::Data(data, size));
    if (!plist || !plist->isDictionary())
        return 0;
    for (auto& [appID, value] : plist->dictionary()) {
        if (!value.isDictionary())
            continue;
        auto record = AppCommunicateData::initWithPropertList(value.dictionary());
        auto& bytes = value.dictionary().get("fileData");
        if (bytes.isData())
            record->fileData = bytes.data();
        (void)record->dataToReq();
        (void)record->dataToResp();
        (void)record->textMessage();
        (void)record->mediaInternalMessage();
        (void)record->authRequest();
    }
    return 0;
}
