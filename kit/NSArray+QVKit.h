#pragma once

#include "sec/Random.h"

#include <vector>

// A new array with the same elements in random order: each step takes the element at a uniformly
// random 32-bit number (from the cryptographic source) modulo the remaining count.
template <typename T> std::vector<T> shuffledArray(const std::vector<T>& array)
{
    std::vector<T> working = array;
    std::vector<T> result;
    result.reserve(working.size());
    while (!working.empty()) {
        size_t index = sec::Random::uniform32() % working.size();
        result.push_back(std::move(working[index]));
        working.erase(working.begin() + index);
    }
    return result;
}
