// One simulated device for the tests of two devices sharing a ubiquity container:
//
//   icloud_device ROOT [--icloud] COMMAND...
//
// starts the application on the device folder ROOT (whose device.plist the test wrote), waits until
// the store manager settled, and runs the commands in order:
//
//   add-course:ID:NAME      inserts a course and saves
//   rename-course:ID:NAME   renames a course and saves
//   delete-course:ID        deletes a course and saves
//   import                  imports the other devices' changes now
//   migrate                 rebuilds the local mirror of the ubiquitous store
//   dump                    prints every row of the current store (one line each)
//   pause-mid-log           the next change log stops half written: "paused" is printed and the
//                           process waits there to be killed
//
// --icloud makes iCloud the user's choice before the start. Exits 0 when every command worked.

#include "IcloudTestSupport.h"

#include "cd/SQLiteStore.h"
#include "cd/UbiquitousContent.h"
#include "support/TestEnvironment.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

using namespace icloudtest;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: icloud_device ROOT [--icloud] COMMAND...\n");
        return 2;
    }
    ns::TestEnvironment environment(794916000);
    int first = 2;
    std::optional<bool> choice;
    if (argc > 2 && std::string(argv[2]) == "--icloud") {
        choice = true;
        first = 3;
    }
    App app(argv[1], choice);
    auto& manager = app.manager();
    if (!environment.runUntil(
            [&] {
                return manager.state() == UbiquityStoreManager::State::ICloud
                    || manager.state() == UbiquityStoreManager::State::Local;
            },
            60)) {
        std::fprintf(stderr, "the store manager did not settle\n");
        return 1;
    }
    environment.runUntilIdle();
    for (int i = first; i < argc; ++i) {
        std::string command = argv[i];
        auto field = [&](size_t index) {
            size_t start = 0;
            for (size_t n = 0; n < index; ++n)
                start = command.find(':', start) + 1;
            return command.substr(start, command.find(':', start) - start);
        };
        auto context = app.context();
        if (command == "import") {
            manager.importUbiquitousChanges();
        } else if (command == "migrate") {
            manager.migrateICloudStore();
        } else if (command == "dump") {
            for (auto& line : dump(manager.persistentStore()->path()))
                std::cout << line << "\n";
        } else if (command == "pause-mid-log") {
            cd::UbiquitousContent::setMidLogHookForTesting([] {
                std::cout << "paused" << std::endl;
                while (true)
                    ::pause();
            });
        } else if (command.rfind("add-course:", 0) == 0) {
            insert(*context, "Course", { { "courseID", field(1) }, { "name", field(2) } });
        } else if (command.rfind("rename-course:", 0) == 0) {
            auto course = fetchOne(*context, "Course", "courseID", field(1));
            if (!course) {
                std::fprintf(stderr, "no course %s\n", field(1).c_str());
                return 1;
            }
            course->setValue("name", field(2));
        } else if (command.rfind("delete-course:", 0) == 0) {
            auto course = fetchOne(*context, "Course", "courseID", field(1));
            if (!course) {
                std::fprintf(stderr, "no course %s\n", field(1).c_str());
                return 1;
            }
            context->deleteObject(course);
        } else {
            std::fprintf(stderr, "unknown command %s\n", command.c_str());
            return 2;
        }
        if (context->hasChanges()) {
            if (auto saved = context->save(); saved.isError()) {
                std::fprintf(stderr, "saving failed: %s\n", saved.error().description().c_str());
                return 1;
            }
        }
        environment.runUntilIdle();
    }
    std::cout.flush();
    return 0;
}
