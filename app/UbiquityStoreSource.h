#pragma once

#include <memory>

namespace cd {
class Coordinator;
}

// What the application delegate needs of the iCloud store manager: the coordinator it builds and
// switches between the local and the iCloud store.
class UbiquityStoreSource {
public:
    virtual ~UbiquityStoreSource() = default;
    virtual std::shared_ptr<cd::Coordinator> persistentStoreCoordinator() = 0;
};
