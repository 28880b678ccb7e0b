#include "upgrade/signature_check.h"

#include "common/unique_fd.h"
#include "upgrade/line_channel.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace marvix {

namespace {

using upgrade_internal::Clock;
using upgrade_internal::LineReader;
using upgrade_internal::oneLine;
using upgrade_internal::remainingMs;
using upgrade_internal::systemError;

// A line of the answer is never longer; a longer one ends the check.
constexpr size_t kLongestLine = 8192;
// A text in a line of the answer leaves room for the word before it.
constexpr size_t kLongestText = kLongestLine - 64;
// The header is these few lines; more is not an answer.
constexpr int kMostLines = 16;
// The trust file is a few certificates.
constexpr size_t kLongestTrustFile = size_t(4) << 20;
// The descriptors the child is given are first moved at least this high, so
// that placing one on 0, 1 or 3 never closes another.
constexpr int kAboveChildDescriptors = 10;

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The child process: killed and reaped when it is given up, whatever the
// path out of the check.
class Child {
public:
    explicit Child(pid_t pid) : m_pid(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    pid_t pid() const { return m_pid; }
    // Waits for the child's end until `deadline`; its status as waitpid
    // gives it, or nullopt when it has not ended by then (it is then killed
    // by the destructor). A child that closed its answer but goes on running
    // is not waited for beyond the deadline.
    std::optional<int> wait(Clock::time_point deadline) {
#ifdef SYS_pidfd_open
        UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
#else
        UniqueFd ended;
#endif
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                return status;
            }
            if (done < 0 && errno != EINTR)
                return std::nullopt;
            if (Clock::now() >= deadline)
                return std::nullopt;
            if (ended) {
                // Readable once the process has ended.
                pollfd p{ended.get(), POLLIN, 0};
                ::poll(&p, 1, remainingMs(deadline));
            } else {
                std::this_thread::sleep_for(pause);
                pause = std::min(pause * 2, std::chrono::milliseconds(50));
            }
        }
    }

private:
    pid_t m_pid;
};

// Writes exactly `count` bytes of what `reader` brings next to `out`; false
// when fewer came or they could not be written (`error` says which).
bool copyContent(LineReader& reader, int64_t count, int out, std::string& error) {
    while (count > 0) {
        const std::string_view part = reader.bytes();
        if (part.empty()) {
            error = reader.timedOut() ? "the check took too long" : "the content ended early";
            return false;
        }
        const size_t take = static_cast<size_t>(std::min<int64_t>(count, part.size()));
        if (!writeAll(out, part.data(), take)) {
            error = "cannot write the verified content: " + systemError(errno);
            return false;
        }
        reader.consume(take);
        count -= static_cast<int64_t>(take);
    }
    return true;
}

std::optional<int64_t> wholeNumber(const std::string& text) {
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(text);
}

// The child between fork and exec: only calls that are safe there. Places
// the descriptors, becomes the unprivileged user, closes every way to new
// privileges and starts the check program. Never returns.
[[noreturn]] void becomeCheck(int package, int answer, int trust,
                              const std::optional<UnprivilegedUser>& user, char* const* argv) {
    if (::dup2(package, STDIN_FILENO) < 0 || ::dup2(answer, STDOUT_FILENO) < 0)
        ::_exit(126);
    if (trust >= 0 && ::dup2(trust, 3) < 0)
        ::_exit(126);
    // Nothing else of the service reaches the check: not its listening
    // socket, not its clients, not its files.
    const unsigned firstClosed = trust >= 0 ? 4 : 3;
    if (::syscall(SYS_close_range, firstClosed, ~0U, 0) != 0) {
        rlimit files{};
        const rlim_t last =
            ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                ? files.rlim_cur
                : 65536;
        for (rlim_t fd = firstClosed; fd < last; ++fd)
            ::close(static_cast<int>(fd));
    }
    if (user) {
        // The raw calls change this process alone, which is all there is of
        // it after fork; the library's forms would signal threads that the
        // child does not have.
#ifdef SYS_setresuid32
        const long setGroups = SYS_setgroups32, setGid = SYS_setresgid32, setUid = SYS_setresuid32;
#else
        const long setGroups = SYS_setgroups, setGid = SYS_setresgid, setUid = SYS_setresuid;
#endif
        if (::syscall(setGroups, 0, nullptr) != 0 ||
            ::syscall(setGid, user->gid, user->gid, user->gid) != 0 ||
            ::syscall(setUid, user->uid, user->uid, user->uid) != 0)
            ::_exit(125);
        // Leaving root clears every capability; make sure it happened.
        if (::getuid() != user->uid || ::geteuid() != user->uid || ::getegid() != user->gid)
            ::_exit(125);
    }
    // No set-user-id program, no file capability raises it again; it may
    // write no file and start no process.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        ::_exit(125);
    const rlimit none{0, 0};
    // The sanitizer builds of the tests leave out what their runtimes need:
    // ThreadSanitizer writes a scratch file at start (and dies of SIGXFSZ
    // without it), LeakSanitizer starts a tracer process at exit.
#ifndef __SANITIZE_THREAD__
    ::setrlimit(RLIMIT_FSIZE, &none);
#endif
#ifndef __SANITIZE_ADDRESS__
    ::setrlimit(RLIMIT_NPROC, &none);
#endif
    ::setrlimit(RLIMIT_CORE, &none);
    // The service blocks the signals it stops on and ignores SIGPIPE; the
    // check starts with none blocked and none ignored.
    sigset_t unblocked;
    sigemptyset(&unblocked);
    ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &byDefault, nullptr);
    if (::chdir("/") != 0)
        ::_exit(126);
    ::execve(argv[0], argv, environ);
    ::_exit(127);
}

} // namespace

std::optional<UnprivilegedUser> lookUpUser(const std::string& name) {
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return std::nullopt;
    return UnprivilegedUser{found->pw_uid, found->pw_gid};
}

SeparateCheck checkInSeparateProcess(int packageFd, const PackageTrust& trust, int64_t maxBytes,
                                     const SignatureCheckCommand& command,
                                     const std::string& contentPath) {
    SeparateCheck result;
    auto notFinished = [&](std::string detail) {
        result.verdict = PackageVerdict{};
        result.verdict.fault = PackageFault::CheckNotFinished;
        result.verdict.detail = std::move(detail);
        result.contentBytes = 0;
        ::unlink(contentPath.c_str());
        return result;
    };
    if (command.argv.empty())
        return notFinished("no check program");

    // The trust file is root's to open; the check only reads it. When it
    // cannot be opened the check gets none and refuses for that reason.
    UniqueFd trustFile;
    if (!trust.trustFile.empty())
        trustFile.reset(::open(trust.trustFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return notFinished("cannot make a pipe: " + systemError(errno));
    UniqueFd answerRead(pipeFds[0]), answerWrite(pipeFds[1]);
    UniqueFd package(::fcntl(packageFd, F_DUPFD_CLOEXEC, kAboveChildDescriptors));
    UniqueFd answer(::fcntl(answerWrite.get(), F_DUPFD_CLOEXEC, kAboveChildDescriptors));
    UniqueFd trustHigh(trustFile ? ::fcntl(trustFile.get(), F_DUPFD_CLOEXEC, kAboveChildDescriptors)
                                 : -1);
    if (!package || !answer || (trustFile && !trustHigh))
        return notFinished("cannot move a descriptor: " + systemError(errno));
    answerWrite.reset();

    std::vector<std::string> args = command.argv;
    args.insert(args.end(), {"--max-bytes", std::to_string(maxBytes)});
    if (!trust.trustFile.empty())
        args.insert(args.end(), {"--trust-name", trust.trustFile});
    if (trust.publisher && !trust.publisher->empty())
        args.insert(args.end(), {"--publisher", *trust.publisher});
    for (const std::string& key : trust.publisherKeys)
        args.insert(args.end(), {"--key", key});
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const Clock::time_point deadline = Clock::now() + command.limit;
    const pid_t pid = ::fork();
    if (pid < 0)
        return notFinished("cannot start the check: " + systemError(errno));
    if (pid == 0)
        becomeCheck(package.get(), answer.get(), trustHigh.get(), command.user, argv.data());
    Child child(pid);
    result.process = pid;
    answer.reset();
    package.reset();
    trustHigh.reset();

    LineReader reader = LineReader::until(answerRead.get(), kLongestLine, deadline);
    PackageVerdict& verdict = result.verdict;
    std::optional<int> fault;
    std::optional<int64_t> contentBytes;
    bool refused = false;
    for (int count = 0; count < kMostLines && !refused && !contentBytes; ++count) {
        const std::optional<std::string> line = reader.line();
        if (!line)
            break;
        const size_t space = line->find(' ');
        const std::string word = line->substr(0, space);
        const std::string value = space == std::string::npos ? "" : line->substr(space + 1);
        if (word == "fault") {
            const std::optional<int64_t> n = wholeNumber(value);
            if (n && *n <= static_cast<int64_t>(PackageFault::CheckNotFinished))
                fault = static_cast<int>(*n);
            else
                return notFinished("an answer it does not know: " + oneLine(*line, 80));
        } else if (word == "signer") {
            verdict.signer = value;
        } else if (word == "publisher") {
            verdict.publisher = value;
        } else if (word == "key") {
            verdict.keySha256 = value;
        } else if (word == "detail") {
            verdict.detail = value;
        } else if (word == "signed") {
            verdict.signingTime = wholeNumber(value);
        } else if (word == "refused" && value.empty()) {
            refused = true;
        } else if (word == "content") {
            contentBytes = wholeNumber(value);
            if (!contentBytes)
                return notFinished("an answer it does not know: " + oneLine(*line, 80));
        } else {
            return notFinished("an answer it does not know: " + oneLine(*line, 80));
        }
    }
    if (!fault || (!refused && !contentBytes)) {
        if (reader.timedOut())
            return notFinished("the check took longer than " +
                               std::to_string(command.limit.count()) + " ms");
        const std::optional<int> status = child.wait(deadline);
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 125)
            return notFinished("the check could not give up its privileges");
        if (status && WIFSIGNALED(*status))
            return notFinished("the check ended by signal " + std::to_string(WTERMSIG(*status)));
        return notFinished("the check ended without an answer");
    }
    const PackageFault said = static_cast<PackageFault>(*fault);
    if (refused) {
        if (said == PackageFault::None)
            return notFinished("the check refused without a reason");
        verdict.fault = said;
        // A refusal counts only from a check that ended as it should.
        const std::optional<int> status = child.wait(deadline);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
            return notFinished("the check did not end after its answer");
        return result;
    }
    if (said != PackageFault::None || !verdict.signingTime || *contentBytes <= 0 ||
        *contentBytes > maxBytes)
        return notFinished("the content came with a verdict that does not allow it");

    UniqueFd out(::open(contentPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out)
        return notFinished("cannot write " + contentPath + ": " + systemError(errno));
    std::string error;
    if (!copyContent(reader, *contentBytes, out.get(), error))
        return notFinished(error);
    if (::close(out.release()) != 0)
        return notFinished("cannot write " + contentPath + ": " + systemError(errno));
    if (!reader.atEnd())
        return notFinished("more than the content came");
    const std::optional<int> status = child.wait(deadline);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return notFinished("the check did not end well after its answer");
    verdict.fault = PackageFault::None;
    result.contentBytes = *contentBytes;
    return result;
}

int answerSignatureCheck(int packageFd, int trustFd, int answerFd, PackageTrust trust,
                         int64_t maxBytes) {
    PackageVerdict verdict;
    std::string content;
    // The trust file's text from the descriptor the service opened.
    std::string pem;
    bool trustRead = trustFd >= 0;
    for (char chunk[16384]; trustRead;) {
        const ssize_t n = ::read(trustFd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            trustRead = n == 0;
            break;
        }
        pem.append(chunk, static_cast<size_t>(n));
        if (pem.size() > kLongestTrustFile)
            trustRead = false;
    }
    if (!trustRead)
        pem.clear();

    // The package from its start, whatever the offset the client left, and
    // never more than the bound however the file grows meanwhile.
    // Read straight into a buffer of the file's size (one more byte tells a
    // file that grew past the bound), which grows only when the file does.
    struct stat info {};
    const int64_t expected = ::fstat(packageFd, &info) == 0 && info.st_size > 0
                                 ? std::min<int64_t>(info.st_size, maxBytes) + 1
                                 : 65536;
    std::string bytes(static_cast<size_t>(expected), '\0');
    size_t got = 0;
    bool readable = true;
    for (;;) {
        if (got == bytes.size())
            bytes.resize(bytes.size() * 2);
        const ssize_t n =
            ::pread(packageFd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            readable = false;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        if (static_cast<int64_t>(got) > maxBytes)
            break;
    }
    bytes.resize(got);
    if (!readable) {
        verdict.fault = PackageFault::Unreadable;
        verdict.detail = "cannot read what was handed over: " + systemError(errno);
    } else if (static_cast<int64_t>(bytes.size()) > maxBytes) {
        verdict.fault = PackageFault::TooLarge;
        verdict.detail =
            "more than [Upgrade] maxPackageBytes (" + std::to_string(maxBytes) + " bytes)";
    } else {
        verdict = checkPackageWithTrustText(bytes, trust, pem, &content);
    }
    bytes.clear();
    bytes.shrink_to_fit();

    std::string header = "fault " + std::to_string(static_cast<int>(verdict.fault)) + "\n";
    header += "signer " + oneLine(verdict.signer, kLongestText) + "\n";
    header += "publisher " + oneLine(verdict.publisher, kLongestText) + "\n";
    header += "key " + oneLine(verdict.keySha256, kLongestText) + "\n";
    header += "detail " + oneLine(verdict.detail, kLongestText) + "\n";
    if (verdict.signingTime && *verdict.signingTime >= 0)
        header += "signed " + std::to_string(*verdict.signingTime) + "\n";
    if (!verdict.runs()) {
        header += "refused\n";
        return writeAll(answerFd, header.data(), header.size()) ? 0 : 1;
    }
    header += "content " + std::to_string(content.size()) + "\n";
    return writeAll(answerFd, header.data(), header.size()) &&
                   writeAll(answerFd, content.data(), content.size())
               ? 0
               : 1;
}

} // namespace marvix
