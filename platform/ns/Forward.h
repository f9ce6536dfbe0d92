/*
 * Lets headers name these types and Array without including their definitions.
 */
#pragma once

#include <vector>

namespace ns {

class Object;
class Value;
class Dictionary;
using Array = std::vector<Value>;
class Data;
class Date;
class Error;
class Exception;
class Clock;
template <typename T> class ErrorOr;

} // namespace ns
