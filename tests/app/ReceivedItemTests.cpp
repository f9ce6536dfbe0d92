// Items received by mail and from the messenger: bounded whatever they carry, and stored off the
// main thread in one save.
#include "AppTestSupport.h"

#include "exchange/ExchangePayload.h"
#include "exchange/WCApiObject.h"
#include "kitui/TipBoxView.h"
#include "model/DataHandler.h"
#include "model/TimetableModel.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/String.h"
#include "ui/AlertView.h"
#include "ui/Label.h"
#include "ui/Window.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

enum class Route { File, Messenger };

// The encrypted payload of a kind authored in Python, as another installation sends it.
std::string authoredPayload(apptest::Device& device, const std::string& kind, const std::string& variant = {})
{
    auto plain = device.root / (kind + variant + ".plist");
    std::vector<std::string> args { "author", kind, plain.string() };
    if (!variant.empty())
        args.push_back(variant);
    test::python(test::readFile(test::sourceDir() / "tests/exchange/payloads.py"), args);
    auto key = apptest::hex(ExchangePayloadKey) + std::string(16, '0');
    auto cipher = test::run(
        { "openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0') }, test::readFile(plain));
    EXPECT_EQ(cipher.exitCode, 0) << cipher.err;
    return cipher.out;
}

// Hands the payload over as the route does: a file opened from mail, or a message from the messenger.
void deliver(apptest::Device& device, Route route, const std::string& payload)
{
    if (route == Route::File) {
        auto file = device.root / "Received.ivlbak";
        test::writeFile(file, payload);
        device.delegate->handleOpenURL("file://" + file.string());
        return;
    }
    auto object = std::make_shared<WCAppExtendObject>();
    object->fileData = ns::Data(payload.data(), payload.size());
    auto message = WCMediaMessage::message();
    message->mediaObject = object;
    auto shown = std::make_shared<ShowMessageFromWCReq>();
    shown->message = message;
    device.delegate->onReq(shown);
}

std::string tipText()
{
    auto box = TipBoxView::sharedTipBox();
    bool shown = box->label() && box->square() && box->square()->superview();
    return shown ? box->label()->text() : std::string();
}

std::string counts(apptest::Device& device)
{
    return device.sql("SELECT (SELECT count(*) FROM Veltrane), (SELECT count(*) FROM Course), (SELECT count(*) FROM "
                      "CourseClass), (SELECT count(*) FROM ClassTime), (SELECT count(*) FROM Exam)");
}

} // namespace

// A name of a million characters (in a file well inside the size a payload may have) is cut to
// the bound of names when it is read: the question asks about the cut name at once, and the store
// keeps it cut, as it keeps the notes and places cut to theirs.
TEST(ReceivedItems, ANameOfAMillionCharactersIsCutToTheBoundOfNames)
{
    ns::Bundle::setPreferredLanguages({ "en" });
    struct Case {
        Route route;
        const char* kind;
        const char* query; // the lengths of what was stored, in characters
        bool asksByName; // whether the question names the item (an array of courses is asked by a default name)
    };
    const std::string names = std::to_string(kMaxArchivedNameLength);
    const std::string notes = std::to_string(kMaxArchivedNoteLength);
    const Case cases[] = {
        { Route::File, "course",
            "SELECT DISTINCT length(name), length(note) FROM Course; SELECT DISTINCT length(note) FROM CourseClass;",
            true },
        { Route::Messenger, "courses",
            "SELECT DISTINCT length(name), length(note) FROM Course; SELECT DISTINCT length(note) FROM CourseClass;",
            false },
        { Route::File, "exam", "SELECT length(name), length(place) FROM Exam;", true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.route == Route::File ? " by file" : " by message"));
        apptest::Device device;
        auto window = ui::Window::create();
        window->makeKeyAndVisible();
        auto payload = authoredPayload(device, c.kind, "long-texts");
        ASSERT_LT(payload.size(), ExchangePayload::kMaxSize);
        deliver(device, c.route, payload);
        auto alerts = ui::AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        // The question holds the cut name, not the million characters.
        EXPECT_LT(ns::utf16Length(alerts.front()->title()), kMaxArchivedNameLength + 100);
        if (c.asksByName) {
            EXPECT_NE(alerts.front()->title().find("\u2026"), std::string::npos)
                << alerts.front()->title().substr(0, 80);
        }
        alerts.front()->press(1);
        ASSERT_TRUE(device.environment.runUntil([&] { return !tipText().empty(); }));
        EXPECT_EQ(tipText(), "Added");
        std::string expected
            = std::string(c.kind) == "exam" ? names + "|" + names + "\n" : names + "|" + notes + "\n" + notes + "\n";
        EXPECT_EQ(device.sql(c.query), expected);
        // Cut between characters: what is kept reads back as the start of the name.
        auto start = device.sql(std::string("SELECT substr(name, 1, 12) FROM ")
            + (std::string(c.kind) == "exam" ? "Exam" : "Course") + " LIMIT 1");
        EXPECT_EQ(start, "Algebra \u00e9 Al\n");
        // The tip goes away before the next case.
        device.environment.advance(5);
    }
}

// Another program holds the timetable store (a write transaction of its own) when the user adds a
// received item: the main thread goes on at once, and the item goes in with one save once the
// store is free; held past the store's wait, nothing of it is kept (no empty new timetable) and the
// user hears that it could not be added.
TEST(ReceivedItems, AddingWhileAnotherProgramHoldsTheStoreKeepsTheMainThreadFree)
{
    ns::Bundle::setPreferredLanguages({ "en" });
    struct Case {
        Route route;
        bool freedWhileWaiting;
        const char* tip;
        const char* counts;
    };
    const Case cases[] = {
        { Route::File, true, "Added", "1|3|6|6|0\n" },
        { Route::Messenger, true, "Added", "1|3|6|6|0\n" },
        { Route::File, false, "Could not add", "0|0|0|0|0\n" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.route == Route::File ? "by file" : "by message")
            + (c.freedWhileWaiting ? ", freed" : ", held"));
        apptest::Device device;
        auto window = ui::Window::create();
        window->makeKeyAndVisible();
        deliver(device, c.route, authoredPayload(device, "courses"));
        auto alerts = ui::AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        ASSERT_EQ(counts(device), "0|0|0|0|0\n");

        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(device.storePath().c_str(), &other), SQLITE_OK);
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(other, sqlite3_close);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        alerts.front()->press(1);
        // The press came back while the store is still held: nothing was decided on the main thread.
        EXPECT_EQ(tipText(), "") << "the main thread waited for the store";
        if (c.freedWhileWaiting) {
            ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        ASSERT_TRUE(device.environment.runUntil([&] { return !tipText().empty(); }, 60));
        EXPECT_EQ(tipText(), c.tip);
        if (!c.freedWhileWaiting) {
            ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        EXPECT_EQ(counts(device), c.counts);
        if (c.freedWhileWaiting) {
            auto current = DataHandler::currentTable();
            ASSERT_TRUE(current);
            EXPECT_EQ(current->tableName(), "My Timetable");
        }
        EXPECT_FALSE(device.delegate->managedObjectContext()->hasChanges());
        device.environment.advance(5);
    }
}
