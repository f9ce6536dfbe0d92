#include "TestModel.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A record whose willSave tells the parent process, at a chosen object of the save, that the save
// is under way, and then stops there until it is killed.
struct KillPoint {
    static inline int signalAt = -1;
    static inline int seen = 0;
    static inline int fd = -1;
};

class Record : public cd::ManagedObject {
public:
    void willSave() override
    {
        if (KillPoint::seen++ != KillPoint::signalAt)
            return;
        char byte = 'k';
        (void)!write(KillPoint::fd, &byte, 1);
        for (;;)
            pause();
    }
};

std::shared_ptr<cd::Model> recordModel()
{
    auto model = cd::Model::create("Records");
    model->addEntity("Record")
        .setClass<Record>()
        .addAttribute("serial", cd::AttributeType::Integer, { .indexed = true })
        .addAttribute("payload", cd::AttributeType::Binary);
    EXPECT_FALSE(model->finish().isError());
    return model;
}

constexpr int kBaseline = 10;
constexpr int kLargeSave = 20000;

// The page cache is kept well below the large save, so that half-way through, part of it is
// already written to the write-ahead log.
cd::StoreOptions smallCache()
{
    cd::StoreOptions options;
    options.pageCacheKiB = 2000;
    options.largeSavePageCacheKiB = 2000;
    return options;
}

void saveRecords(const std::string& path, int first, int count)
{
    auto coordinator = cd::Coordinator::create(recordModel());
    auto store = coordinator->addSQLiteStore(path, smallCache());
    if (store.isError())
        _exit(3);
    auto context = cd::Context::create();
    context->setPersistentStoreCoordinator(coordinator);
    std::string payload(600, 'p');
    for (int i = 0; i < count; ++i) {
        auto record = context->insertNewObject("Record");
        record->setValue("serial", first + i);
        record->setValue("payload", ns::Data::fromString(payload));
    }
    if (context->save().isError())
        _exit(4);
}

} // namespace

TEST(Durability, ASaveKilledHalfWayLeavesAllOfItOrNone)
{
    struct Case {
        const char* name;
        int signalAt; // the object whose willSave stops the child; -1: after the save returned
        int expected;
    } cases[] = {
        { "at the first object", 0, kBaseline },
        { "half-way through the rows", kLargeSave / 2, kBaseline },
        { "at the last row", kLargeSave - 1, kBaseline },
        { "after the commit", -1, kBaseline + kLargeSave },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto path = (dir / "Records.sqlite").string();
        saveRecords(path, 0, kBaseline);

        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            KillPoint::fd = pipeFds[1];
            KillPoint::signalAt = c.signalAt;
            KillPoint::seen = 0;
            saveRecords(path, kBaseline, kLargeSave);
            char byte = 'd';
            (void)!write(pipeFds[1], &byte, 1);
            for (;;)
                pause();
        }
        close(pipeFds[1]);
        char byte = 0;
        // Blocks until the child is inside its save (or done with it); a child that died early
        // closes the pipe and the read answers 0.
        ASSERT_EQ(read(pipeFds[0], &byte, 1), 1);
        close(pipeFds[0]);
        EXPECT_EQ(byte, c.signalAt < 0 ? 'd' : 'k');
        // Half-way, part of the save is already in the write-ahead log on disk.
        if (c.signalAt == kLargeSave / 2) {
            EXPECT_GT(std::filesystem::file_size(path + "-wal"), 2'000'000u);
        }
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));

        // The store opens, and holds the whole save or nothing of it.
        auto coordinator = cd::Coordinator::create(recordModel());
        auto store = coordinator->addSQLiteStore(path);
        ASSERT_TRUE(store.hasValue()) << store.error().localizedDescription();
        auto context = cd::Context::create();
        context->setPersistentStoreCoordinator(coordinator);
        EXPECT_EQ(
            context->countForFetchRequest(cd::FetchRequest::withEntityName("Record")).valueOr(0), size_t(c.expected));
        EXPECT_EQ(cdtest::sqlite(path, "SELECT count(*), count(DISTINCT serial), max(serial) FROM Record"),
            std::to_string(c.expected) + "|" + std::to_string(c.expected) + "|" + std::to_string(c.expected - 1)
                + "\n");
        EXPECT_EQ(cdtest::sqlite(path, "PRAGMA integrity_check"), "ok\n");
        // And it takes new saves.
        auto record = context->insertNewObject("Record");
        record->setValue("serial", 999999);
        EXPECT_FALSE(context->save().isError());
    }
}
