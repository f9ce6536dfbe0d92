/*
 * Exercises the keychain through its status codes and the dictionaries it takes and returns, each
 * test on a temporary folder that stands for one device. Small builders make an item or a query,
 * and the tests add flags to say what should come back. The keychain keeps its state in an items
 * file and a key file under the device folder, so several tests open a second keychain there to
 * show that a change reached the disk. Others alter those files between calls and check what the
 * next call reports and what it leaves behind.
 */
#include "sec/Keychain.h"

#include "ns/Log.h"
#include "ns/Sandbox.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace sec;

namespace {

// The password goes in as Data, since add() refuses a plain string under kSecValueData. The label
// repeats the service, which gives the attribute check in the first test a known value.
ns::Dictionary item(const char* service, const char* account, const char* password)
{
    ns::Dictionary d;
    d.set(kSecClass, kSecClassGenericPassword);
    d.set(kSecAttrService, service);
    d.set(kSecAttrAccount, account);
    d.set(kSecAttrLabel, service);
    d.set(kSecValueData, ns::Data::fromString(password));
    return d;
}

// A null account leaves the attribute out altogether, so the query matches every account of the
// service. No return flags are set here; a caller that wants more than a status adds them.
ns::Dictionary query(const char* service, const char* account)
{
    ns::Dictionary d;
    d.set(kSecClass, kSecClassGenericPassword);
    d.set(kSecAttrService, service);
    if (account)
        d.set(kSecAttrAccount, account);
    return d;
}

TEST(Keychain, AddFindUpdateDelete)
{
    test::TempDir device;
    Keychain keychain(device.path().string());
    ns::Value result;
    EXPECT_EQ(keychain.copyMatching(query("mail", "ann"), &result), errSecItemNotFound);
    EXPECT_EQ(keychain.add(item("mail", "ann", "s3cret")), errSecSuccess);
    // Class, service and account decide what counts as a duplicate; a different password does not
    // make a new item. The read below still gives "s3cret", so the refused add left the stored
    // value alone.
    EXPECT_EQ(keychain.add(item("mail", "ann", "other")), errSecDuplicateItem);
    EXPECT_EQ(keychain.add(item("mail", "bob", "hunter2")), errSecSuccess);

    auto q = query("mail", "ann");
    // With just this flag the result is the bare Data. Once attributes are asked for as well, it
    // becomes a dictionary with the password under kSecValueData.
    q.set(kSecReturnData, true);
    ASSERT_EQ(keychain.copyMatching(q, &result), errSecSuccess);
    EXPECT_EQ(result.data().toString(), "s3cret");

    q.set(kSecReturnAttributes, true);
    ASSERT_EQ(keychain.copyMatching(q, &result), errSecSuccess);
    EXPECT_EQ(result[kSecAttrLabel].string(), "mail");
    EXPECT_EQ(result[kSecValueData].data().toString(), "s3cret");

    auto all = query("mail", nullptr);
    all.set(kSecReturnAttributes, true);
    // Without this limit the earlier queries got a single match; with it the result is a list,
    // here of ann and bob.
    all.set(kSecMatchLimit, kSecMatchLimitAll);
    ASSERT_EQ(keychain.copyMatching(all, &result), errSecSuccess);
    ASSERT_EQ(result.count(), 2u);
    EXPECT_TRUE(result[size_t(0)][kSecValueData].isNull()) << "data only when asked for";

    ns::Dictionary change;
    change.set(kSecValueData, ns::Data::fromString("new"));
    EXPECT_EQ(keychain.update(query("mail", "ann"), change), errSecSuccess);
    EXPECT_EQ(keychain.update(query("mail", "zed"), change), errSecItemNotFound);
    // Renaming ann to bob would leave two items with the same service and account, so the update
    // is refused. ann must still be found under the old name further down.
    ns::Dictionary clash;
    clash.set(kSecAttrAccount, "bob");
    EXPECT_EQ(keychain.update(query("mail", "ann"), clash), errSecDuplicateItem);

    // A second keychain over the same device sees the same items.
    Keychain again(device.path().string());
    // Back to the data flag alone, so the result is bare Data again and not a dictionary.
    q.remove(kSecReturnAttributes);
    ASSERT_EQ(again.copyMatching(q, &result), errSecSuccess);
    EXPECT_EQ(result.data().toString(), "new");

    // The removal goes through the second keychain, and the first one must notice it below. An
    // instance that answered from items it had read earlier would still find ann.
    EXPECT_EQ(again.remove(query("mail", "ann")), errSecSuccess);
    EXPECT_EQ(again.remove(query("mail", "ann")), errSecItemNotFound);
    // Without a result pointer the call just answers whether a match exists.
    EXPECT_EQ(keychain.copyMatching(query("mail", "bob")), errSecSuccess);
    EXPECT_EQ(keychain.copyMatching(query("mail", "ann")), errSecItemNotFound);
}

// The access group is part of an item's identity: the same service and account may exist once in
// each group. The query names the group added second, so returning the first match by service and
// account would give "one" and fail.
TEST(Keychain, AccessGroupsSeparateItems)
{
    test::TempDir device;
    Keychain keychain(device.path().string());
    auto a = item("svc", "k", "one");
    a.set(kSecAttrAccessGroup, "group.a");
    auto b = item("svc", "k", "two");
    b.set(kSecAttrAccessGroup, "group.b");
    EXPECT_EQ(keychain.add(a), errSecSuccess);
    EXPECT_EQ(keychain.add(b), errSecSuccess);
    auto q = query("svc", "k");
    q.set(kSecAttrAccessGroup, "group.b");
    q.set(kSecReturnData, true);
    ns::Value result;
    ASSERT_EQ(keychain.copyMatching(q, &result), errSecSuccess);
    EXPECT_EQ(result.data().toString(), "two");
}

TEST(Keychain, TheFileIsEncryptedAndTamperingIsRefused)
{
    test::TempDir device;
    Keychain keychain(device.path().string());
    ASSERT_EQ(keychain.add(item("bank", "ann", "correct horse battery")), errSecSuccess);
    std::string file = test::readFile(keychain.itemsPath());
    ASSERT_FALSE(file.empty());
    // Both the password and the service name are searched for, because attributes must not be
    // readable in the file either.
    EXPECT_EQ(file.find("correct horse"), std::string::npos);
    EXPECT_EQ(file.find("bank"), std::string::npos);

    // Flips the lowest bit of the middle byte. The length stays the same, so the change has to be
    // noticed from the content.
    file[file.size() / 2] ^= 1;
    test::writeFile(keychain.itemsPath(), file);
    EXPECT_EQ(keychain.copyMatching(query("bank", "ann")), errSecDecode);
    EXPECT_EQ(test::readFile(keychain.itemsPath() + ".damaged"), file) << "a changed keychain is set aside whole";
}

// Every kind of damage is reported once, by the operation that meets it and by one log line; the
// keychain then starts empty and works again, and its file reads back in a second keychain.
TEST(Keychain, ADamagedKeychainStartsEmptyAfterReportingItOnce)
{
    // Each damage function runs after a successful add, so it gets the paths of an items file and
    // a key file that both exist.
    struct Case {
        const char* name;
        std::function<void(const std::string& items, const std::string& key)> damage;
    };
    const Case cases[] = {
        { "items cut short",
            [](const std::string& items, const std::string&) {
                test::writeFile(items, test::readFile(items).substr(0, 40));
            } },
        { "items of another program",
            [](const std::string& items, const std::string&) { test::writeFile(items, std::string(300, 'z')); } },
        { "items far too large",
            [](const std::string& items, const std::string&) {
                // 16u << 20 is 16777216 bytes, so this file is one byte longer than 16 MiB.
                test::writeFile(items, std::string((16u << 20) + 1, 'z'));
            } },
        { "items replaced by a folder",
            [](const std::string& items, const std::string&) {
                std::filesystem::remove(items);
                std::filesystem::create_directory(items);
                // The file inside matters: a folder that is not empty cannot be deleted by a plain
                // remove.
                test::writeFile(items + "/inside", "x");
            } },
        { "items replaced by a FIFO nobody writes to",
            [](const std::string& items, const std::string&) {
                std::filesystem::remove(items);
                // Opening a FIFO for reading normally waits for a writer, so a keychain that
                // simply opened this path would hang the test.
                ASSERT_EQ(::mkfifo(items.c_str(), 0600), 0);
            } },
        { "items replaced by a link to /dev/zero",
            [](const std::string& items, const std::string&) {
                std::filesystem::remove(items);
                // /dev/zero never reaches an end, so reading until end of file would not return.
                std::filesystem::create_symlink("/dev/zero", items);
            } },
        { "key gone", [](const std::string&, const std::string& key) { std::filesystem::remove(key); } },
        { "key cut short",
            [](const std::string&, const std::string& key) {
                test::writeFile(key, test::readFile(key).substr(0, 10));
            } },
        { "key replaced",
            [](const std::string&, const std::string& key) { test::writeFile(key, std::string(64, 'k')); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir device;
        Keychain keychain(device.path().string());
        ASSERT_EQ(keychain.add(item("bank", "ann", "old")), errSecSuccess);
        std::string keyPath = (device.path() / "Keychains" / "keychain.key").string();
        c.damage(keychain.itemsPath(), keyPath);

        // Capturing starts after the good add and the damage, so the count below covers just the
        // calls that meet the damage and those after it.
        ns::LogCapture capture;
        // The first call reports the damage; the same query then finds an empty keychain, not a
        // second error.
        EXPECT_EQ(keychain.copyMatching(query("bank", "ann")), errSecDecode);
        EXPECT_EQ(keychain.copyMatching(query("bank", "ann")), errSecItemNotFound);
        EXPECT_EQ(keychain.add(item("bank", "ann", "new")), errSecSuccess);
        EXPECT_EQ(keychain.add(item("mail", "bob", "other")), errSecSuccess);
        auto messages = capture.messages();
        // The messages were taken before the second keychain opens, so nothing it logs can change
        // this count.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find("is damaged"), std::string::npos) << messages[0];

        // Starts from the disk alone, so the items and the key written after the damage must fit
        // each other. "new" shows that the old item did not come back.
        Keychain again(device.path().string());
        auto q = query("bank", "ann");
        q.set(kSecReturnData, true);
        ns::Value result;
        ASSERT_EQ(again.copyMatching(q, &result), errSecSuccess);
        EXPECT_EQ(result.data().toString(), "new");
        EXPECT_EQ(again.copyMatching(query("mail", "bob")), errSecSuccess);
    }
}

// A key file that is damaged while no items exist yet is replaced when the first item is saved.
TEST(Keychain, ADamagedKeyWithoutItemsIsReplaced)
{
    test::TempDir device;
    std::filesystem::create_directories(device.path() / "Keychains");
    test::writeFile(device.path() / "Keychains" / "keychain.key", "short");
    Keychain keychain(device.path().string());
    // With no items there is nothing to decode, so the bad key does not turn this lookup into
    // errSecDecode.
    EXPECT_EQ(keychain.copyMatching(query("bank", "ann")), errSecItemNotFound);
    ASSERT_EQ(keychain.add(item("bank", "ann", "s3cret")), errSecSuccess);
    // The five bytes of "short" have given way to a full key of 64 bytes.
    EXPECT_EQ(std::filesystem::file_size(device.path() / "Keychains" / "keychain.key"), 64u);
    EXPECT_EQ(Keychain(device.path().string()).copyMatching(query("bank", "ann")), errSecSuccess);
}

// Each call spoils one thing: the class is missing, the password is a string instead of Data, or
// the query is empty. Refusing the empty query keeps remove() from treating it as a match for
// everything.
TEST(Keychain, RefusesBadArguments)
{
    test::TempDir device;
    Keychain keychain(device.path().string());
    auto noClass = item("s", "a", "p");
    noClass.remove(kSecClass);
    EXPECT_EQ(keychain.add(noClass), errSecParam);
    auto wrongData = item("s", "a", "p");
    wrongData.set(kSecValueData, "not data");
    EXPECT_EQ(keychain.add(wrongData), errSecParam);
    EXPECT_EQ(keychain.remove(ns::Dictionary {}), errSecParam);
}

// The shared keychain is the device's: a process that moves to another device root meets that
// device's items, and the first device's folder is left alone.
TEST(Keychain, SharedKeychainLivesInTheDeviceRoot)
{
    test::TempDir device;
    ns::Sandbox::setDeviceRoot(device.path().string());
    EXPECT_EQ(Keychain::shared().add(item("s", "a", "p")), errSecSuccess);
    EXPECT_TRUE(std::filesystem::exists(device.path() / "Keychains" / "keychain.db"));

    test::TempDir other;
    ns::Sandbox::setDeviceRoot(other.path().string());
    // shared() is asked again after every move instead of being kept in a reference, since the
    // device root decides which items it answers with.
    EXPECT_EQ(Keychain::shared().copyMatching(query("s", "a")), errSecItemNotFound);
    // The same service and account would be a duplicate on the first device. Success here, and "p"
    // rather than "q" at the end, show that the two stores do not mix.
    EXPECT_EQ(Keychain::shared().add(item("s", "a", "q")), errSecSuccess);
    EXPECT_TRUE(std::filesystem::exists(other.path() / "Keychains" / "keychain.db"));
    // The first device kept its own item and got nothing of the second's.
    ns::Sandbox::setDeviceRoot(device.path().string());
    auto asked = query("s", "a");
    asked.set(kSecReturnData, true);
    ns::Value data;
    ASSERT_EQ(Keychain::shared().copyMatching(asked, &data), errSecSuccess);
    EXPECT_EQ(data.data().toString(), "p");
}

} // namespace
