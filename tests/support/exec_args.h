// The argument and environment arrays execve wants, pointing into strings
// the caller keeps alive until the exec.
#pragma once

#include <string>
#include <vector>

namespace marvix::test {

// `items` as a null-terminated array of pointers.
inline std::vector<char*> execArray(const std::vector<std::string>& items) {
    std::vector<char*> array;
    array.reserve(items.size() + 1);
    for (const std::string& item : items)
        array.push_back(const_cast<char*>(item.c_str()));
    array.push_back(nullptr);
    return array;
}

} // namespace marvix::test
