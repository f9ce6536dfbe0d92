/*
 * Runs both set-up steps under one once flag; concurrent callers wait until the first finishes.
 */
#include "TagManager/Library/TAGStartup.h"

#include "TagManager/Library/TAGFunctionCallImplementation.h"
#include "TagManager/Schema/TAGPSchema.h"

#include <mutex>

void TAGRegisterAtProcessStart()
{
    static std::once_flag once;
    std::call_once(once, [] {
        TAGPRegisterSchema();
        TAGAdIdAccess::load();
    });
}
