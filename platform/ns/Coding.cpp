#include "ns/Coding.h"

namespace ns {

Coding::~Coding() = default;

} // namespace ns
