// What the installation service's separate signature check costs a request:
// the check of a signed package of 4 KiB to 64 MiB as the service runs it
// (a child process started from marvixshop-upgrade beside this program,
// reading the handed-over file and sending the verified content back through
// a pipe into a file), against the same check in the caller's own process
// (the file read, checked, its content written). The difference is the
// child's start and the content's way through the pipe.
#include "common/paths.h"
#include "common/unique_fd.h"
#include "upgrade/package_check.h"
#include "upgrade/package_sign.h"
#include "upgrade/signature_check.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

using namespace marvix;

namespace {

constexpr char kPublisher[] = "Marvix Ltd";

// A publisher's self-signed code-signing certificate (its own root) and
// packages signed with it, in a folder removed at the end.
class Packages {
public:
    Packages() {
        char pattern[] = "/tmp/marvix-bench-XXXXXX";
        m_folder = mkdtemp(pattern) ? std::string(pattern) + "/" : std::string();
        const std::string command =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/O=" +
            std::string(kPublisher) + "/CN=Bench signer' -addext extendedKeyUsage=codeSigning" +
            " -keyout '" + m_folder + "signer.key' -out '" + m_folder + "signer.pem' 2>/dev/null";
        m_ready = !m_folder.empty() && std::system(command.c_str()) == 0;
    }
    ~Packages() {
        if (!m_folder.empty())
            std::system(("rm -rf '" + m_folder + "'").c_str());
    }
    bool ready() const { return m_ready; }
    const std::string& folder() const { return m_folder; }
    PackageTrust trust() const { return {std::string(kPublisher), m_folder + "signer.pem", {}}; }

    // The path of a package whose content is `bytes` random bytes.
    std::string package(size_t bytes) {
        const std::string path = m_folder + "package-" + std::to_string(bytes);
        if (access(path.c_str(), F_OK) == 0)
            return path;
        std::string content(bytes, '\0');
        std::mt19937_64 random(bytes);
        for (char& c : content)
            c = static_cast<char>(random());
        std::string error;
        const std::optional<std::string> signedPackage =
            signPackage(content, {m_folder + "signer.pem", m_folder + "signer.key", {}}, error);
        if (!signedPackage)
            return {};
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (!out)
            return {};
        std::fwrite(signedPackage->data(), 1, signedPackage->size(), out);
        std::fclose(out);
        return path;
    }

private:
    std::string m_folder;
    bool m_ready = false;
};

Packages& packages() {
    static Packages instance;
    return instance;
}

void CheckInSeparateProcess(benchmark::State& state) {
    Packages& p = packages();
    const std::string path = p.ready() ? p.package(static_cast<size_t>(state.range(0))) : "";
    if (path.empty()) {
        state.SkipWithError("no signed package (openssl missing?)");
        return;
    }
    SignatureCheckCommand command;
    command.argv = {executableFolder() + "marvixshop-upgrade", "signature-check"};
    const std::string content = p.folder() + "content";
    for (auto _ : state) {
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const SeparateCheck check =
            checkInSeparateProcess(fd.get(), p.trust(), int64_t(1) << 30, command, content);
        if (!check.verdict.runs()) {
            state.SkipWithError(describeVerdict(check.verdict).c_str());
            return;
        }
        unlink(content.c_str());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void CheckInOwnProcess(benchmark::State& state) {
    Packages& p = packages();
    const std::string path = p.ready() ? p.package(static_cast<size_t>(state.range(0))) : "";
    if (path.empty()) {
        state.SkipWithError("no signed package (openssl missing?)");
        return;
    }
    const std::string contentPath = p.folder() + "content";
    for (auto _ : state) {
        std::string content;
        const PackageVerdict verdict = checkPackageFile(path, p.trust(), &content);
        if (!verdict.runs()) {
            state.SkipWithError(describeVerdict(verdict).c_str());
            return;
        }
        UniqueFd out(open(contentPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        for (size_t done = 0; done < content.size();) {
            const ssize_t n = write(out.get(), content.data() + done, content.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        out.reset();
        unlink(contentPath.c_str());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(CheckInSeparateProcess)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CheckInOwnProcess)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond);
