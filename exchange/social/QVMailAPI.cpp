/*
 * Answers from the device's capabilities whether mail or text messages can be sent. Both post
 * methods leave the item and the success block unused and call the failure block, if given,
 * without an error.
 */
#include "exchange/social/QVMailAPI.h"

#include "dev/Device.h"

bool QVMailAPI::isVerified() { return dev::Device::current().hasCapability(dev::CapabilityMailAccount); }

void QVMailAPI::postItem(const std::shared_ptr<QVSocialItem>&, QVSocialSuccessBlock, QVSocialFailureBlock failure)
{
    if (failure)
        failure(std::nullopt);
}

bool QVSMSAPI::isVerified() { return dev::Device::current().hasCapability(dev::CapabilityTextMessages); }

bool QVSMSAPI::canSendAttachments() { return isVerified() && dev::Device::current().compareSystemVersion("7.0") >= 0; }

void QVSMSAPI::postItem(const std::shared_ptr<QVSocialItem>&, QVSocialSuccessBlock, QVSocialFailureBlock failure)
{
    if (failure)
        failure(std::nullopt);
}
