#pragma once

#include "cd/ManagedObject.h"

// A photo of a course. The model declares it; nothing in the application creates or reads one yet.
class Photo : public cd::ManagedObject { };
