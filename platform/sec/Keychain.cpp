/*
 * Keeps password items in one encrypted, authenticated file per device root and answers with
 * status codes. Nothing is cached between calls: add, copyMatching, update and remove check their
 * arguments, take m_lock and load the whole file into an array, and the three that change items
 * write all of it back through save. On loading, decode checks the tag before it decrypts; save
 * encrypts first and tags afterwards. Both get their two keys from keys(), which creates the key
 * file only on behalf of save. A file that fails to decode is moved away or deleted, so that later
 * calls can start empty.
 */
#include "sec/Keychain.h"

#include "ns/FileManager.h"
#include "ns/Log.h"
#include "ns/PropertyListSerialization.h"
#include "ns/Sandbox.h"
#include "sec/Cipher.h"
#include "sec/Digest.h"
#include "sec/Hmac.h"
#include "sec/Random.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace sec {

namespace {

    constexpr std::string_view kMagic = "VKC1";
    constexpr size_t kIVSize = 16;
    constexpr size_t kTagSize = 32;
    // A keychain of generic passwords is small; a file far beyond this is not ours.
    constexpr size_t kMaxFileSize = 16u << 20;

    // These keys steer a query or carry the secret, so matches skips them: a query cannot select
    // items by their stored data.
    bool isControlKey(std::string_view key)
    {
        return key == kSecClass || key == kSecReturnData || key == kSecReturnAttributes || key == kSecMatchLimit
            || key == kSecValueData;
    }

    // A query that holds nothing but control keys matches every item, so remove with just the
    // class empties the keychain.
    bool matches(const ns::Dictionary& item, const ns::Dictionary& query)
    {
        for (auto& [key, value] : query) {
            if (isControlKey(key))
                continue;
            if (!(item.get(key) == value))
                return false;
        }
        return true;
    }

    // Service, account and access group together identify an item. Two items that differ in some
    // other attribute alone count as duplicates.
    bool sameIdentity(const ns::Dictionary& a, const ns::Dictionary& b)
    {
        for (const char* key : { kSecAttrService, kSecAttrAccount, kSecAttrAccessGroup }) {
            if (!(a.get(key) == b.get(key)))
                return false;
        }
        return true;
    }

    bool isGenericPasswordQuery(const ns::Dictionary& query)
    {
        const ns::Value& cls = query.get(kSecClass);
        return cls.isString() && cls.string() == kSecClassGenericPassword;
    }

    // The file's contents, or nothing with `status` errSecItemNotFound for a missing file,
    // errSecDecode for one that is not ours (larger than `limit`, or no regular file: a folder, a
    // FIFO, a device, none of them waited on) and errSecIO for one that cannot be read.
    std::optional<std::string> readSmallFile(const std::string& path, size_t limit, int32_t& status)
    {
        status = errSecSuccess;
        auto contents = ns::FileManager::defaultManager().contentsOfRegularFileAtPath(path, limit);
        if (contents.isError()) {
            auto error = contents.error().userInfo().get(ns::NSPOSIXErrorCodeKey).intValue();
            bool notOurs = error == EFBIG || error == EISDIR || error == ENODEV || error == ENXIO;
            // An unlisted error becomes errSecIO, on which keys() makes no new key and load()
            // leaves the items file in place. Widening errSecDecode would therefore cause files to
            // be replaced or moved.
            status = error == ENOENT ? errSecItemNotFound : notOurs ? errSecDecode : errSecIO;
            return std::nullopt;
        }
        return contents->toString();
    }

    // Writes through a temporary file and a rename, so a reader never sees half a file.
    bool writeFileAtomically(const std::string& path, std::string_view contents)
    {
        // The temporary's name is fixed, so a path must have one writer at a time; add, update and
        // remove hold m_lock while they save.
        std::string temporary = path + ".tmp";
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        size_t written = 0;
        while (written < contents.size()) {
            ssize_t w = ::write(fd, contents.data() + written, contents.size() - written);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ::close(fd);
                ::unlink(temporary.c_str());
                return false;
            }
            // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
            written += size_t(w);
        }
        // The contents must reach the disk before the rename, or a crash could leave the final
        // name on an incomplete file.
        bool ok = ::fsync(fd) == 0;
        // The close stands first in the condition so that the descriptor is released even when
        // fsync failed.
        ok = ::close(fd) == 0 && ok;
        if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
            ::unlink(temporary.c_str());
            return false;
        }
        return true;
    }

    // Data alone gives the bare value, attributes give a dictionary, both give a dictionary that
    // includes the data, and neither gives a null value.
    ns::Value resultEntry(const ns::Dictionary& item, bool wantsData, bool wantsAttributes)
    {
        if (!wantsAttributes)
            return wantsData ? item.get(kSecValueData) : ns::Value();
        ns::Dictionary entry = item;
        if (!wantsData)
            entry.remove(kSecValueData);
        return ns::Value(std::move(entry));
    }

} // namespace

Keychain& Keychain::shared()
{
    // The keychain belongs to the device: once the process's device root is another folder, its
    // items are that device's. Each device's keychain is made once and never destroyed, so that a
    // holder of a reference from before the move still meets a live one.
    static auto* s_lock = new std::mutex;
    static auto* s_keychains = new std::map<std::string, std::unique_ptr<Keychain>>;
    auto root = ns::Sandbox::deviceRoot();
    // This lock covers just the map; each keychain guards its own file with m_lock.
    std::lock_guard guard(*s_lock);
    auto& keychain = (*s_keychains)[root];
    if (!keychain)
        keychain = std::make_unique<Keychain>(root);
    return *keychain;
}

Keychain::Keychain(std::string deviceRoot)
    : m_folder(std::move(deviceRoot) + "/Keychains")
    , m_itemsPath(m_folder + "/keychain.db")
    , m_keyPath(m_folder + "/keychain.key")
{
}

// The file key stands in for the device's hardware key: random, made once, readable by the owner
// only. One half encrypts, the other authenticates, so a changed file is refused, not misread.
int32_t Keychain::keys(std::string& encryption, std::string& authentication, bool create)
{
    int32_t status = errSecSuccess;
    auto key = readSmallFile(m_keyPath, 64, status);
    // The limit of 64 already turns away longer files, so this catches shorter ones.
    if (key && key->size() != 64) {
        key.reset();
        status = errSecDecode;
    }
    // Keys are made only to save items that were read with no key (none were there, or the
    // damaged ones were set aside), so a damaged key is replaced like a missing one.
    if (!key && status != errSecIO && create) {
        std::error_code ec;
        // The error code is not examined because a folder that could not be made lets the write
        // below fail, which reports errSecIO.
        std::filesystem::create_directories(m_folder, ec);
        ns::Data fresh = Random::bytes(64);
        if (!writeFileAtomically(m_keyPath, fresh.view()))
            return errSecIO;
        key = fresh.toString();
    }
    if (!key)
        return status;
    // Both halves are 32 bytes; the first has exactly the length that AES-256 requires.
    encryption = key->substr(0, 32);
    authentication = key->substr(32);
    return errSecSuccess;
}

int32_t Keychain::load(ns::Array& items)
{
    items.clear();
    int32_t status = errSecSuccess;
    auto contents = readSmallFile(m_itemsPath, kMaxFileSize, status);
    // No file means that nothing has been saved yet, which is an empty keychain and not an error.
    if (status == errSecItemNotFound)
        return errSecSuccess;
    if (status == errSecSuccess)
        status = decode(*contents, items);
    // A missing items file has returned above, so errSecItemNotFound here comes from keys() by way
    // of decode: there are items but no key to read them. That counts as damage. With errSecIO the
    // file stays where it is.
    if (status == errSecDecode || status == errSecItemNotFound)
        setAsideDamagedItems();
    // The operation that met the damage fails with it; the ones after it find an empty keychain.
    return status == errSecItemNotFound ? errSecDecode : status;
}

void Keychain::setAsideDamagedItems()
{
    std::string aside = m_itemsPath + ".damaged";
    // The rename replaces an earlier ".damaged" file, so at most the latest one is kept.
    if (::rename(m_itemsPath.c_str(), aside.c_str()) == 0) {
        ns::log("The keychain %@ is damaged; it was moved to %@ and the keychain starts empty", m_itemsPath, aside);
    } else if (::unlink(m_itemsPath.c_str()) == 0) {
        ns::log("The keychain %@ is damaged; it was deleted and the keychain starts empty", m_itemsPath);
    } else {
        ns::log("The keychain %@ is damaged and cannot be removed: %s", m_itemsPath, std::strerror(errno));
    }
}

// Reads the layout that save writes: 4 bytes of magic, 16 of IV, the ciphertext, then a 32-byte
// tag. The items are assigned at the very end, so a failure leaves the caller's array untouched.
int32_t Keychain::decode(const std::string& contents, ns::Array& items)
{
    std::string encryption, authentication;
    if (int32_t status = keys(encryption, authentication, false); status != errSecSuccess)
        return status;
    // The least size is 4 + 16 + 32 = 52 bytes. Without this test the subtraction below could wrap
    // around for a short file.
    if (contents.size() < kMagic.size() + kIVSize + kTagSize || !contents.starts_with(kMagic))
        return errSecDecode;
    std::string_view body(contents.data(), contents.size() - kTagSize);
    std::string_view tag(contents.data() + body.size(), kTagSize);
    ns::Data expected = Hmac::sha256(Digest::bytes(authentication), Digest::bytes(body));
    // Hmac answers empty data on failure, so the length is checked before 32 bytes are read from
    // it. CRYPTO_memcmp takes the same time wherever the first difference lies.
    if (expected.length() != kTagSize || CRYPTO_memcmp(expected.bytes(), tag.data(), kTagSize) != 0)
        return errSecDecode;
    // In a file of 68 bytes the body is 36 long: the IV is at offsets 4 to 19 and one block of
    // ciphertext at 20 to 35.
    auto iv = Digest::bytes(body.substr(kMagic.size(), kIVSize));
    auto ciphertext = Digest::bytes(body.substr(kMagic.size() + kIVSize));
    auto plain = Cipher::aes256CBCDecrypt(ciphertext, Digest::bytes(encryption), iv);
    if (!plain)
        return errSecDecode;
    auto list = ns::PropertyListSerialization::propertyListWithData(plain.value());
    if (!list || !list->isArray())
        return errSecDecode;
    // The operations call dictionary() on each item without testing its type, and rely on this
    // check.
    for (auto& item : list->array()) {
        if (!item.isDictionary())
            return errSecDecode;
    }
    items = list->array();
    return errSecSuccess;
}

int32_t Keychain::save(const ns::Array& items)
{
    std::string encryption, authentication;
    // With create set, a first save makes the key file before the items file, so items are not
    // written under a key that was not stored.
    if (int32_t status = keys(encryption, authentication, true); status != errSecSuccess)
        return status;
    auto plain = ns::PropertyListSerialization::dataWithPropertyList(ns::Value(items), ns::PropertyListFormat::Binary);
    if (!plain)
        return errSecParam;
    // A fresh IV for each save keeps equal items from giving equal ciphertext under the same key.
    ns::Data iv = Random::bytes(kIVSize);
    auto ciphertext = Cipher::aes256CBCEncrypt(plain->span(), Digest::bytes(encryption), iv.span());
    if (!ciphertext)
        return errSecIO;
    std::string file(kMagic);
    file += iv.view();
    file += ciphertext->view();
    // The tag covers magic, IV and ciphertext, and is computed before it is appended; decode must
    // hash exactly the same range.
    ns::Data tag = Hmac::sha256(Digest::bytes(authentication), Digest::bytes(file));
    file += tag.view();
    return writeFileAtomically(m_itemsPath, file) ? errSecSuccess : errSecIO;
}

int32_t Keychain::add(const ns::Dictionary& attributes)
{
    if (!isGenericPasswordQuery(attributes))
        return errSecParam;
    const ns::Value& data = attributes.get(kSecValueData);
    // An item may leave out its data. A null stored explicitly under the key is still refused by
    // the loop below.
    if (!data.isNull() && !data.isData())
        return errSecParam;
    ns::Dictionary item;
    for (auto& [key, value] : attributes) {
        // These three describe a lookup and are not stored; the class and the data are.
        if (key == kSecReturnData || key == kSecReturnAttributes || key == kSecMatchLimit)
            continue;
        if (value.isNull() || value.isObject())
            return errSecParam;
        item.set(key, value);
    }
    // Held from load to save, so that two threads cannot read the same array and overwrite each
    // other's change.
    std::lock_guard guard(m_lock);
    ns::Array items;
    if (int32_t status = load(items); status != errSecSuccess)
        return status;
    for (auto& existing : items) {
        if (sameIdentity(existing.dictionary(), item))
            return errSecDuplicateItem;
    }
    items.push_back(ns::Value(std::move(item)));
    return save(items);
}

int32_t Keychain::copyMatching(const ns::Dictionary& query, ns::Value* result)
{
    // Cleared before any check, so the caller finds a null value after every failure.
    if (result)
        *result = ns::Value();
    if (!isGenericPasswordQuery(query))
        return errSecParam;
    bool wantsData = query.get(kSecReturnData).boolValue();
    bool wantsAttributes = query.get(kSecReturnAttributes).boolValue();
    const ns::Value& limit = query.get(kSecMatchLimit);
    // Any other limit, a number included, means a single match.
    bool all = limit.isString() && limit.string() == kSecMatchLimitAll;

    std::lock_guard guard(m_lock);
    ns::Array items;
    if (int32_t status = load(items); status != errSecSuccess)
        return status;
    ns::Array found;
    for (auto& item : items) {
        if (!matches(item.dictionary(), query))
            continue;
        found.push_back(resultEntry(item.dictionary(), wantsData, wantsAttributes));
        if (!all)
            break;
    }
    if (found.empty())
        return errSecItemNotFound;
    // A query that asks for neither data nor attributes just tests for existence: success with a
    // null result. With the "all" limit the result is an array even for one match.
    if (result && (wantsData || wantsAttributes))
        *result = all ? ns::Value(std::move(found)) : found.front();
    return errSecSuccess;
}

int32_t Keychain::update(const ns::Dictionary& query, const ns::Dictionary& attributesToUpdate)
{
    // An update cannot change an item's class.
    if (!isGenericPasswordQuery(query) || attributesToUpdate.contains(kSecClass))
        return errSecParam;
    for (auto& [key, value] : attributesToUpdate) {
        if (value.isNull() || value.isObject() || (key == kSecValueData && !value.isData()))
            return errSecParam;
    }
    std::lock_guard guard(m_lock);
    ns::Array items;
    if (int32_t status = load(items); status != errSecSuccess)
        return status;
    bool any = false;
    for (auto& item : items) {
        if (!matches(item.dictionary(), query))
            continue;
        any = true;
        for (auto& [key, value] : attributesToUpdate)
            item.mutableDictionary().set(key, value);
    }
    if (!any)
        return errSecItemNotFound;
    // Identities are compared after the change, since one update can make several items alike:
    // setting the same account on two items of one service and group is refused. The changes so
    // far are in memory alone, so returning here leaves the file as it was.
    for (size_t i = 0; i < items.size(); ++i) {
        for (size_t j = i + 1; j < items.size(); ++j) {
            if (sameIdentity(items[i].dictionary(), items[j].dictionary()))
                return errSecDuplicateItem;
        }
    }
    return save(items);
}

int32_t Keychain::remove(const ns::Dictionary& query)
{
    if (!isGenericPasswordQuery(query))
        return errSecParam;
    std::lock_guard guard(m_lock);
    ns::Array items;
    if (int32_t status = load(items); status != errSecSuccess)
        return status;
    size_t before = items.size();
    std::erase_if(items, [&](const ns::Value& item) { return matches(item.dictionary(), query); });
    // An unchanged count means that nothing matched, and the file is not rewritten.
    if (items.size() == before)
        return errSecItemNotFound;
    return save(items);
}

} // namespace sec
