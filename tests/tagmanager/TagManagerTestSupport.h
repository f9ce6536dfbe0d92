#pragma once

#include "TagManager/Library/TAGExpandedResource.h"
#include "tests/support/TestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace tmtest {

// Runs a Python snippet after container_builder.py (which sets up Python's pure protobuf runtime
// over modules generated from the project's .proto files); answers what the snippet printed.
std::string runBuilder(const std::string& snippet);
// The bytes a snippet printed as hex (Builder.emit()).
std::vector<uint8_t> buildContainer(const std::string& snippet);
// Builds and expands; fails the test when the resource does not expand.
std::shared_ptr<TAGExpandedResource> expandContainer(const std::string& snippet);
std::vector<uint8_t> fromHex(const std::string&);

} // namespace tmtest
