/*
 * Tests two ways of storing passwords over the shared device keychain: calls that act at once, and
 * store instances that hold values back until they are synchronized. Results are checked through
 * the interface under test and, in many cases, by opening the keychain file again, which tells a
 * saved value from one held only in memory. Failures are produced on the file system, by blocking
 * the save or damaging the file. Each blocker lives in an inner scope, so writing works again once
 * that scope ends.
 */
#include "kit/keychain/KeyChainStore.h"
#include "kit/keychain/SimpleKeychain.h"

#include "sec/Keychain.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Each test uses services of its own, so they also pass when run in one process over the one
// device keychain.
std::string uniqueService(const char* name)
{
    // Gives, for example, StoreReadUpdateDelete.mail. The suite's name is not part of it, so tests
    // with the same name in two suites must pass different names here.
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." + name;
}

// The keychain file read afresh, as a later launch would see it: the file of the device the case
// runs on.
std::optional<std::string> storedPassword(const std::string& service, const std::string& account)
{
    // The items file lies two folders below the root that a Keychain is opened with, hence the two
    // steps up. A separate object is used because the shared one could answer from memory.
    auto items = std::filesystem::path(sec::Keychain::shared().itemsPath());
    sec::Keychain reopened(items.parent_path().parent_path().string());
    ns::Dictionary query;
    query.set(sec::kSecClass, sec::kSecClassGenericPassword);
    query.set(sec::kSecAttrService, service);
    query.set(sec::kSecAttrAccount, account);
    query.set(sec::kSecReturnData, true);
    ns::Value data;
    // Any failure gives nothing, not only a missing item, so an empty result alone does not tell
    // the two apart.
    if (reopened.copyMatching(query, &data) != sec::errSecSuccess)
        return std::nullopt;
    return data.data().toString();
}

// Saving the keychain fails while this lives: its temporary file's name is taken by a folder.
class KeychainWritesFail {
public:
    // The folder is made at once, so every save from here to the end of the scope fails. Reading
    // is not affected, as the items file itself is left alone.
    KeychainWritesFail()
        : m_blocker(std::filesystem::path(sec::Keychain::shared().itemsPath() + ".tmp"))
    {
        std::filesystem::create_directories(m_blocker);
    }
    // Frees the name again. Without this, saves in later tests of the same process would fail too.
    ~KeychainWritesFail() { std::filesystem::remove_all(m_blocker); }

private:
    std::filesystem::path m_blocker;
};

TEST(SimpleKeychain, StoreReadUpdateDelete)
{
    std::string service = uniqueService("mail");
    auto absent = SimpleKeychain::getPasswordForUsername("ann", service);
    ASSERT_TRUE(absent.hasValue()) << "an absent item is no error";
    EXPECT_EQ(absent.value(), std::nullopt);

    // Refusing to update concerns existing passwords only; a new item is still added.
    ASSERT_TRUE(SimpleKeychain::storeUsername("ann", "s3cret", service, UpdateExisting::No).hasValue());
    EXPECT_EQ(storedPassword(service, "ann"), "s3cret");
    EXPECT_EQ(SimpleKeychain::getPasswordForUsername("ann", service).value(), "s3cret");

    // An existing password stays when updating is not asked for.
    EXPECT_TRUE(SimpleKeychain::storeUsername("ann", "other", service, UpdateExisting::No).hasValue());
    EXPECT_EQ(storedPassword(service, "ann"), "s3cret");
    {
        // The same password again writes nothing (a write would fail here).
        KeychainWritesFail failing;
        EXPECT_TRUE(SimpleKeychain::storeUsername("ann", "s3cret", service, UpdateExisting::Yes).hasValue());
        auto refused = SimpleKeychain::storeUsername("ann", "new", service, UpdateExisting::Yes);
        ASSERT_TRUE(refused.isError());
        EXPECT_EQ(refused.error().domain(), SimpleKeychainErrorDomain);
        // The keychain's own status is passed on as the code, under this class's error domain.
        EXPECT_EQ(refused.error().code(), sec::errSecIO);
    }
    EXPECT_TRUE(SimpleKeychain::storeUsername("ann", "new", service, UpdateExisting::Yes).hasValue());
    EXPECT_EQ(storedPassword(service, "ann"), "new");

    EXPECT_TRUE(SimpleKeychain::deleteItemForUsername("ann", service).hasValue());
    EXPECT_EQ(storedPassword(service, "ann"), std::nullopt);
    // Unlike reading, deleting treats an absent item as an error. KeyChainStore differs: there,
    // removing an absent key succeeds.
    auto again = SimpleKeychain::deleteItemForUsername("ann", service);
    ASSERT_TRUE(again.isError()) << "deleting an absent item fails";
    EXPECT_EQ(again.error().code(), sec::errSecItemNotFound);
}

TEST(SimpleKeychain, MissingArgumentsAndItemsWithoutPassword)
{
    std::string service = uniqueService("svc");
    // Each call leaves out one argument, and all must fail with the same code.
    for (auto result : { SimpleKeychain::storeUsername(std::nullopt, "p", service, UpdateExisting::No),
             SimpleKeychain::storeUsername("u", std::nullopt, service, UpdateExisting::No),
             SimpleKeychain::storeUsername("u", "p", std::nullopt, UpdateExisting::No),
             SimpleKeychain::deleteItemForUsername("u", std::nullopt) }) {
        ASSERT_TRUE(result.isError());
        EXPECT_EQ(result.error().code(), SimpleKeychainErrorMissingArgument);
    }
    EXPECT_EQ(SimpleKeychain::getPasswordForUsername(std::nullopt, service).error().code(),
        SimpleKeychainErrorMissingArgument);

    // An item without data: reading reports it, storing replaces it.
    ns::Dictionary bare;
    bare.set(sec::kSecClass, sec::kSecClassGenericPassword);
    bare.set(sec::kSecAttrService, service);
    bare.set(sec::kSecAttrAccount, "u");
    ASSERT_EQ(sec::Keychain::shared().add(bare), sec::errSecSuccess);
    // An item without a password is an error, while an absent item is a success with no value.
    EXPECT_EQ(SimpleKeychain::getPasswordForUsername("u", service).error().code(), SimpleKeychainErrorNoPassword);
    // Replaces the bare item although updating is not asked for, since there is no password to
    // keep.
    EXPECT_TRUE(SimpleKeychain::storeUsername("u", "p", service, UpdateExisting::No).hasValue());
    EXPECT_EQ(storedPassword(service, "u"), "p");
}

TEST(KeyChainStore, ClassOperationsTable)
{
    std::string service = uniqueService("store");
    // The steps run in order on one key, each starting from what the one before left. For
    // instance, the failed call with a missing key must leave the v2 of the update in place.
    struct Step {
        const char* what;
        std::function<bool()> run;
        bool expected;
        std::optional<std::string> storedAfter;
    } steps[] = {
        { "remove absent", [&] { return KeyChainStore::removeItemForKey("k", service, std::nullopt); }, true,
            std::nullopt },
        { "remove missing key", [&] { return KeyChainStore::removeItemForKey(std::nullopt, service, std::nullopt); },
            false, std::nullopt },
        { "add", [&] { return KeyChainStore::setString("v1", "k", service, std::nullopt); }, true, "v1" },
        { "update", [&] { return KeyChainStore::setString("v2", "k", service, std::nullopt); }, true, "v2" },
        { "missing key", [&] { return KeyChainStore::setString("v3", std::nullopt, service, std::nullopt); }, false,
            "v2" },
        { "set nothing removes", [&] { return KeyChainStore::setData(std::nullopt, "k", service, std::nullopt); }, true,
            std::nullopt },
        { "set nothing on absent", [&] { return KeyChainStore::setData(std::nullopt, "k", service, std::nullopt); },
            true, std::nullopt },
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.run(), step.expected);
        // The file and the class's own read must agree after every step, including those that
        // fail.
        EXPECT_EQ(storedPassword(service, "k"), step.storedAfter);
        EXPECT_EQ(KeyChainStore::stringForKey("k", service, std::nullopt), step.storedAfter);
    }
    EXPECT_EQ(KeyChainStore::dataForKey(std::nullopt, service, std::nullopt), std::nullopt);
}

TEST(KeyChainStore, FailedRemovalIsNotSuccess)
{
    std::string service = uniqueService("store");
    ASSERT_TRUE(KeyChainStore::setString("kept", "k", service, std::nullopt));
    {
        KeychainWritesFail failing;
        // Setting nothing is a removal, so it has to report a failed save like the two direct
        // removals below.
        EXPECT_FALSE(KeyChainStore::setData(std::nullopt, "k", service, std::nullopt));
        EXPECT_FALSE(KeyChainStore::removeItemForKey("k", service, std::nullopt));
        EXPECT_FALSE(KeyChainStore::removeAllItemsForService(service, std::nullopt));
    }
    // Read from the file once saving works again: none of the failed removals took effect.
    EXPECT_EQ(storedPassword(service, "k"), "kept");
}

// A keychain that cannot be read has not been emptied.
TEST(KeyChainStore, RemovingAllFromAnUnreadableKeychainFails)
{
    std::string service = uniqueService("store");
    ASSERT_TRUE(KeyChainStore::setString("kept", "k", service, std::nullopt));
    std::string path = sec::Keychain::shared().itemsPath();
    // Kept so that the file can be put back byte for byte; the keychain is shared with the other
    // tests in the process.
    std::string intact = test::readFile(path);
    std::string damaged = intact;
    // XOR with a nonzero mask is certain to change the byte. The file is not empty, as an item has
    // just been saved.
    damaged[damaged.size() / 2] ^= 0x55;
    test::writeFile(path, damaged);
    // Must not be taken for an empty service, for which removing everything counts as success.
    EXPECT_FALSE(KeyChainStore::removeAllItemsForService(service, std::nullopt));
    EXPECT_EQ(KeyChainStore::itemsForService(service, std::nullopt), std::nullopt);
    test::writeFile(path, intact);
    EXPECT_EQ(storedPassword(service, "k"), "kept");
    EXPECT_TRUE(KeyChainStore::removeAllItemsForService(service, std::nullopt));
    EXPECT_EQ(storedPassword(service, "k"), std::nullopt);
}

// Setting a value on an instance only holds it there until synchronize, unlike the class
// functions, which write at once.
TEST(KeyChainStore, PendingWritesAcrossTwoInstances)
{
    std::string service = uniqueService("store");
    KeyChainStore first(service);
    KeyChainStore second(service);
    first.setString("pending", "token");
    EXPECT_EQ(first.stringForKey("token"), "pending") << "its own reads see it at once";
    // The second instance sees only what is in the keychain, so the value is hidden from it until
    // the first one synchronizes.
    EXPECT_EQ(second.stringForKey("token"), std::nullopt);
    EXPECT_EQ(storedPassword(service, "token"), std::nullopt);
    EXPECT_TRUE(first.synchronize());
    EXPECT_EQ(second.stringForKey("token"), "pending");
    EXPECT_EQ(storedPassword(service, "token"), "pending");

    // Removing a pending value leaves the stored item.
    first.setString("newer", "token");
    EXPECT_TRUE(first.removeItemForKey("token"));
    // With the pending value gone, the read falls through to the keychain, which still has the
    // older one.
    EXPECT_EQ(first.stringForKey("token"), "pending");
    // Without pending data a removal acts at once.
    EXPECT_TRUE(second.removeItemForKey("token"));
    EXPECT_EQ(storedPassword(service, "token"), std::nullopt);
}

TEST(KeyChainStore, SynchronizeKeepsWhatItCouldNotWrite)
{
    std::string service = uniqueService("store");
    KeyChainStore store(service);
    store.setString("a", "one");
    store.setString("b", "two");
    {
        KeychainWritesFail failing;
        EXPECT_FALSE(store.synchronize());
    }
    // A failed save drops nothing: both values stay pending and can still be read from this
    // instance.
    EXPECT_EQ(store.pendingCountForTesting(), 2u);
    EXPECT_EQ(store.stringForKey("one"), "a");
    EXPECT_EQ(storedPassword(service, "one"), std::nullopt);
    // The same call is simply repeated; the values need not be set again.
    EXPECT_TRUE(store.synchronize());
    EXPECT_EQ(store.pendingCountForTesting(), 0u);
    EXPECT_EQ(storedPassword(service, "one"), "a");
    EXPECT_EQ(storedPassword(service, "two"), "b");
}

TEST(KeyChainStore, ServicesGroupsAndListing)
{
    std::string service = uniqueService("store");
    // The default is held by the class, and a store made without arguments takes its service from
    // it.
    KeyChainStore::setDefaultService(service);
    EXPECT_EQ(KeyChainStore::defaultService(), service);
    auto store = KeyChainStore::keyChainStore();
    EXPECT_EQ(store->service(), service);
    auto grouped = KeyChainStore::keyChainStoreWithService(service, "team.shared");
    EXPECT_EQ(grouped->accessGroup(), "team.shared");

    store->setString("plain", "a");
    // These two bytes are not valid UTF-8, so the item can be read as data but not as a string.
    grouped->setData(ns::Data::fromString("\xff\xfe"), "b");
    EXPECT_TRUE(store->synchronize());
    EXPECT_TRUE(grouped->synchronize());
    EXPECT_EQ(grouped->stringForKey("b"), std::nullopt) << "not UTF-8";
    EXPECT_EQ(grouped->dataForKey("b")->toString(), "\xff\xfe");
    EXPECT_EQ(grouped->stringForKey("a"), std::nullopt) << "another access group";

    // Giving no access group lists the items of every group in the service, here one without a
    // group and one in team.shared.
    auto all = KeyChainStore::itemsForService(service, std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
    auto inGroup = KeyChainStore::itemsForService(service, "team.shared");
    ASSERT_TRUE(inGroup);
    ASSERT_EQ(inGroup->size(), 1u);
    EXPECT_EQ((*inGroup)[0][sec::kSecAttrAccessible].string(), sec::kSecAttrAccessibleAfterFirstUnlock);
    // The key is also kept in the item's generic attribute.
    EXPECT_EQ((*inGroup)[0][sec::kSecAttrGeneric].string(), "b");
    EXPECT_NE(store->description().find("plain"), std::string::npos);

    // A store with an access group removes only that group's items, so the one written without a
    // group remains.
    EXPECT_TRUE(grouped->removeAllItems());
    EXPECT_EQ(KeyChainStore::itemsForService(service, std::nullopt)->size(), 1u);
    EXPECT_TRUE(store->removeAllItems());
    // A service with no items gives no list at all, not an empty one.
    EXPECT_EQ(KeyChainStore::itemsForService(service, std::nullopt), std::nullopt);
    EXPECT_TRUE(store->removeAllItems()) << "nothing to remove";
}

} // namespace
