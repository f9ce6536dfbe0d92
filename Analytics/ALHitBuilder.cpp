/*
 * Builds the request paths that are kept as hits: one per account id for each tracked event.
 * constructHitRequestPath() picks the path builder by the kind of event, then appends the cookie
 * and the flags that all kinds share. Event fields and custom variables are packed into the utme
 * parameter as numbered groups such as "5(...)", whose separators are escaped by x10Escape() when
 * they occur in the texts.
 */
#include "Analytics/ALHitBuilder.h"

#include "Analytics/ALErrors.h"
#include "Analytics/ALRecords.h"
#include "Analytics/ALUtils.h"
#include "kit/QVDeviceTraits.h"
#include "ns/Format.h"
#include "ns/String.h"

namespace {

struct Screen {
    int width;
    int height;
};

Screen screenInPoints()
{
    auto traits = QVDeviceTraits::current();
    // The casts cut off fractions, so the reported size is in whole points.
    return { static_cast<int>(traits.screenWidth), static_cast<int>(traits.screenHeight) };
}

std::string x10(std::string text)
{
    ALHitBuilder::x10Escape(text);
    return text;
}

std::string prefix(const ALEvent& event)
{
    // The random number comes from the event, so the paths built for several accounts carry the
    // same utmn.
    return ns::format("%@?utmwv=%@&utmn=%ld", ALHitBuilder::kPixelPath, ALHitBuilder::kVersion, long(event.randomVal));
}

// utmcs, utmsr, utmsc and utmul, shared by pageviews and events.
std::string clientParameters()
{
    auto screen = screenInPoints();
    return ns::format(
        "&utmcs=UTF-8&utmsr=%dx%d&utmsc=24-bit&utmul=%@", screen.width, screen.height, ALUtils::languageAndCountry());
}

} // namespace

void ALHitBuilder::x10Escape(std::string& text)
{
    // The apostrophe must go first, because the other replacements insert apostrophes of their
    // own: "a)'b" becomes "a)'0b" and then "a'1'0b". In another order the inserted ones would be
    // escaped again.
    text = ns::stringByReplacingOccurrencesOfString(text, "'", "'0");
    text = ns::stringByReplacingOccurrencesOfString(text, ")", "'1");
    text = ns::stringByReplacingOccurrencesOfString(text, "*", "'2");
    text = ns::stringByReplacingOccurrencesOfString(text, "!", "'3");
}

std::string ALHitBuilder::encodeString(const std::optional<std::string>& text)
{
    return text ? ALUtils::urlEncodeString(std::string_view(*text)) : std::string();
}

// Zero gives an empty text, so the parameter is sent without a value. Other numbers get six
// decimals: 12.5 becomes "12.500000".
std::string ALHitBuilder::encodeDouble(double value) { return value == 0 ? std::string() : ns::format("%lf", value); }

std::string ALHitBuilder::encodeInt(int value) { return value == 0 ? std::string() : ns::format("%d", value); }

std::string ALHitBuilder::x10ProjectForProjectNumber(unsigned project, const ALCustomVariableBuffer& buffer)
{
    std::string text = ns::format("%u(", project);
    bool first = true;
    // Indexes start at 1 and empty slots are skipped, but each entry keeps its own index: names
    // "a" in slot 1 and "b" in slot 3 give "8(1!a*3!b)" for project 8.
    for (unsigned index = 1; index <= kALMaxCustomVariables; ++index) {
        auto* variable = buffer.customVariableAtIndex(index);
        if (!variable)
            continue;
        if (!first)
            text += "*";
        first = false;
        std::string payload;
        if (project == 8)
            payload = x10(ALUtils::urlEncodeString(std::string_view(variable->name)));
        else if (project == 9)
            payload = x10(ALUtils::urlEncodeString(std::string_view(variable->value)));
        else
            payload = ns::format("%d", variable->scope);
        text += ns::format("%u!%@", index, payload);
    }
    return text + ")";
}

std::string ALHitBuilder::customVariableParamsForEvent(const ALEvent& event)
{
    // Without variables the result is empty rather than three empty groups, which lets the
    // pageview path leave out utme altogether.
    if (!event.customVariableBuffer || !event.customVariableBuffer->hasCustomVariables())
        return {};
    auto& buffer = *event.customVariableBuffer;
    return x10ProjectForProjectNumber(8, buffer) + x10ProjectForProjectNumber(9, buffer)
        + x10ProjectForProjectNumber(11, buffer);
}

std::string ALHitBuilder::getEscapedCookieString(const ALEvent& event, const ALReferrer* referrer)
{
    auto cookie = ns::format("__utma=%d.%d.%d.%d.%d.%d;", 1, event.visitorId, event.timestampFirst,
        event.timestampPrevious, event.timestampCurrent, event.visits);
    // Without a referrer the __utmz part is left out and the cookie holds __utma alone.
    if (referrer) {
        cookie += ns::format(
            "+__utmz=%d.%d.%d.%d.%@;", 1, referrer->timestamp, referrer->visit, referrer->index, referrer->referrer);
    }
    // Encoded as a whole, because the entire cookie text becomes the value of the single utmcc
    // parameter.
    return ALUtils::urlEncodeString(std::string_view(cookie));
}

std::string ALHitBuilder::constructPageviewRequestPath(const ALEvent& event) const
{
    auto path = prefix(event) + clientParameters()
        + ns::format("&utmp=%@&utmac=%@", encodeString(event.pagePath), encodeString(event.accountId));
    if (event.adHitId != 0)
        path += ns::format("&utmhid=%d", event.adHitId);
    auto variables = customVariableParamsForEvent(event);
    // Appended as it is: names and values were already encoded one by one when the groups were
    // built.
    if (!variables.empty())
        path += "&utme=" + variables;
    return path;
}

std::string ALHitBuilder::constructEventRequestPath(const ALEvent& event) const
{
    // Category, action and label get the same escapes as custom variables, so a "*" or ")" in them
    // cannot end a field early.
    auto text = ns::format("5(%@*%@", x10(event.category.value_or("")), x10(event.action.value_or("")));
    if (event.label)
        text += "*" + x10(*event.label) + ")";
    else
        text += ")";
    // A negative value means none, while 0 is sent. Category "a", action "b", label "c" and value
    // 7 give "5(a*b*c)(7)"; without a label and with value -1 the text is "5(a*b)".
    if (event.value >= 0)
        text += ns::format("(%d)", event.value);
    text += customVariableParamsForEvent(event);

    auto path = prefix(event) + "&utmt=event&utme=" + ALUtils::urlEncodeString(std::string_view(text))
        + clientParameters() + "&utmac=" + encodeString(event.accountId);
    // The page is optional for an event, whereas a pageview path carries utmp even when it is
    // empty.
    if (event.pagePath)
        path += "&utmp=" + encodeString(event.pagePath);
    if (event.adHitId != 0)
        path += ns::format("&utmhid=%d", event.adHitId);
    return path;
}

std::string ALHitBuilder::constructTransactionRequestPath(const ALEvent& event) const
{
    // Guards direct callers; constructHitRequestPath() rejects such an event before it gets here.
    if (!event.transaction)
        return {};
    auto& transaction = *event.transaction;
    return prefix(event)
        + ns::format("&utmt=tran&utmtid=%@&utmtst=%@&utmtto=%@&utmttx=%@&utmtsp=%@&utmtci=&utmtrg=&utmtco=&utmac=%@",
            encodeString(transaction.orderID), encodeString(transaction.storeName), encodeDouble(transaction.totalCost),
            encodeDouble(transaction.totalTax), encodeDouble(transaction.shippingCost), encodeString(event.accountId));
}

std::string ALHitBuilder::constructItemRequestPath(const ALEvent& event) const
{
    if (!event.item)
        return {};
    auto& item = *event.item;
    // A price or count of 0 leaves its parameter empty, as the encode helpers turn zero into an
    // empty text.
    return prefix(event)
        + ns::format("&utmt=item&utmtid=%@&utmipc=%@&utmipn=%@&utmiva=%@&utmipr=%@&utmiqt=%@&utmac=%@",
            encodeString(item.orderID), encodeString(item.itemSKU), encodeString(item.itemName),
            encodeString(item.itemCategory), encodeDouble(item.itemPrice), encodeInt(item.itemCount),
            encodeString(event.accountId));
}

ns::ErrorOr<std::vector<std::string>> ALHitBuilder::constructHitRequestPath(
    ALEvent& event, const ALReferrer* referrer) const
{
    // Checked before the loop, so a rejected event is returned unchanged and no partial list of
    // hits is built.
    if ((event.kind == ALEventKind::Transaction && !event.transaction)
        || (event.kind == ALEventKind::Item && !event.item))
        return ns::Error(kALPersistentEventStoreErrorDomain, kALErrorInvalidInput);

    // The cookie does not depend on the account, so one copy serves every path.
    auto cookie = getEscapedCookieString(event, referrer);
    std::vector<std::string> hits;
    hits.reserve(m_accountIDs.size());
    for (auto& account : m_accountIDs) {
        // Writes into the caller's event, because the path builders read the account from it.
        // Afterwards the event holds the last account id; with no accounts it is unchanged and the
        // list is empty.
        event.accountId = account;
        std::string path;
        switch (event.kind) {
        case ALEventKind::Pageview:
            path = constructPageviewRequestPath(event);
            break;
        case ALEventKind::Event:
            path = constructEventRequestPath(event);
            break;
        case ALEventKind::Transaction:
            path = constructTransactionRequestPath(event);
            break;
        case ALEventKind::Item:
            path = constructItemRequestPath(event);
            break;
        }
        path += "&utmcc=" + cookie;
        if (event.anonymizeIp)
            path += "&aip=1";
        // Records the device's time in milliseconds at which the path is built, not the time of
        // sending.
        if (!event.useServerTime)
            path += ns::format("&utmht=%lld", static_cast<long long>(ALUtils::currentTimeMillis()));
        hits.push_back(std::move(path));
    }
    return hits;
}
