#pragma once

#include "cd/ObjectID.h"
#include "ns/Date.h"
#include "ns/Value.h"

// One pending hit: when it was queued, its field dictionary, and (once stored) its object in the
// hit store.
struct ANHitRecord {
    ns::Date timestamp;
    ns::Dictionary parameters;
    cd::ObjectID objectID;
};
