// A temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <string>

namespace marvix::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder, ending with "/".
    const std::string& path() const { return m_path; }
    // path() + relative
    std::string file(const std::string& relative) const { return m_path + relative; }

private:
    std::string m_path;
};

// Whole-file helpers for tests.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
// Sets a file's modification time to `secondsAgo` before now.
void setAge(const std::string& path, long long secondsAgo);
// "1B 40 0A" for the bytes 1B 40 0A: readable failures in byte tests.
std::string hex(const std::string& bytes);
// The inverse of hex(): "1b 40 0a" or "1B400A" give the three bytes.
std::string unhex(const std::string& text);

} // namespace marvix::test
