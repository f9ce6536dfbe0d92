/*
 * Registers Photo by name, alongside the class name NSManagedObject.
 */
#include "app/model/Photo.h"

NS_REGISTER_CLASS(Photo, "Photo", "NSManagedObject");
