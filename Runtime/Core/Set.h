// TSet: an unordered set. Nothing in the module depends on its order.
#pragma once

#include <functional>
#include <unordered_set>

template <typename T, typename Hash = std::hash<T>, typename Equal = std::equal_to<T>>
using TSet = std::unordered_set<T, Hash, Equal>;
