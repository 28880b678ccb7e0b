// What the fuzz targets share: a scratch folder that stands in for the
// client's folder, a one-answer HTTP server on the loopback interface, and
// small readers for the inputs.
//
// Each target runs one input at a time on libFuzzer's thread; the server
// answers on a thread of its own. Failures to set up abort the target, since a
// fuzz run without its surroundings would report nothing useful.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace marvix::fuzz {

// A private folder under $TMPDIR (or /tmp), ending with "/", removed with
// everything in it when the process exits. Made on first use.
const std::string& scratchFolder();

// Makes scratchFolder() the client's folder (executableFolder()), so that
// settings are the defaults and downloads, scaled images and logs stay in it.
// The folder has no "log" subfolder: log entries are dropped, as they are in
// an installation without one.
void useScratchAsClientFolder();

// Removes everything inside `folder`, the folder itself stays.
void emptyFolder(const std::string& folder);

void writeWholeFile(const std::string& path, std::string_view bytes);
std::string readWholeFile(const std::string& path);

// Aborts with `what` on standard error: a broken promise of the code under
// test, reported as a crash so that libFuzzer keeps the input.
[[noreturn]] void fail(const char* what);

// The input split at line feeds; a CR before the feed is dropped, a last line
// without a feed counts.
std::vector<std::string_view> splitLines(std::string_view text);

// An HTTP/1.1 server on 127.0.0.1 that answers every request, whatever it
// asks for, with the current answer and closes the connection. It also acts
// as the proxy of every address libcurl fetches in this process (see
// routeAllTransfersHere), so no input can reach another machine.
class OneAnswerServer {
public:
    OneAnswerServer();
    ~OneAnswerServer();
    OneAnswerServer(const OneAnswerServer&) = delete;
    OneAnswerServer& operator=(const OneAnswerServer&) = delete;

    // "http://127.0.0.1:PORT" + path
    std::string url(const std::string& path) const;
    void setAnswer(std::string contentType, std::string body);
    // Points libcurl's proxy variables at this server for the whole process.
    void routeAllTransfersHere() const;

private:
    void serve();
    void answer(int fd);

    int m_listen = -1;
    int m_wake = -1;
    int m_port = 0;
    mutable std::mutex m_lock;
    std::string m_contentType;
    std::string m_body;
    std::thread m_thread;
};

} // namespace marvix::fuzz
