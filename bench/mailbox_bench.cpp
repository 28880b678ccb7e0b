// A synchronous call from a web process to the host and back, through the
// mailbox socket to a window procedure on a GLib loop thread, against a
// native answered inside the web process. Each reports the median and the
// 99th percentile of single calls in microseconds.
#include "bridge/app_extension.h"
#include "bridge/mailbox_client.h"
#include "browser/mailbox_server.h"
#include "mailbox/messages.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace marvix;

namespace {

struct EchoProcedure : WindowProcedure {
    void handlePost(uint32_t, uintptr_t, intptr_t) override {}
    intptr_t handleSend(uint32_t, uintptr_t wParam, intptr_t) override { return wParam; }
    intptr_t handleCopyData(uint32_t, uint32_t, const uint8_t*, size_t) override {
        return 0; // what the host replies to a print request
    }
    void handleActivate(const std::string&) override {}
};

// The host: a private context run by its own thread.
class Host {
public:
    Host() : m_path("/tmp/marvix-bench-" + std::to_string(getpid())) {
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        m_server = MailboxServer::start(m_procedure, m_path, m_context);
        m_thread = std::thread([this] { g_main_loop_run(m_loop); });
    }
    ~Host() {
        g_main_context_invoke(
            m_context,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return FALSE;
            },
            m_loop);
        m_thread.join();
        m_server.reset();
        unlink((m_path + ".lock").c_str());
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }
    const std::string& path() const { return m_path; }
    bool ok() const { return m_server != nullptr; }

private:
    std::string m_path;
    EchoProcedure m_procedure;
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::unique_ptr<MailboxServer> m_server;
    std::thread m_thread;
};

template <typename Call> void timeCalls(benchmark::State& state, Call call) {
    std::vector<double> samples;
    samples.reserve(200000);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        call();
        auto end = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

void BM_MailboxSendRoundTrip(benchmark::State& state) {
    Host host;
    auto window = FindHostWindow(host.path());
    if (!host.ok() || !window) {
        state.SkipWithError("no mailbox");
        return;
    }
    uintptr_t i = 0;
    timeCalls(state, [&] { benchmark::DoNotOptimize(window->send(MSG_LANDLINE_DEVICE, ++i, 0)); });
}
BENCHMARK(BM_MailboxSendRoundTrip)->Iterations(20000)->UseRealTime();

// app.printInvoice as the page calls it: checks, the block, the send, the reply.
void BM_PrintInvoiceThroughExecute(benchmark::State& state) {
    Host host;
    AppExtensionHandler handler(host.path(), makeLocalNatives());
    if (!host.ok() || !handler.channel().known()) {
        state.SkipWithError("no mailbox");
        return;
    }
    std::vector<ScriptValue> arguments = {
        ScriptValue::fromString(u"A7"),
        ScriptValue::fromString(u"<text>Marvix 测试小票</text><br><table>a|1|2</table>"),
        ScriptValue::fromInt(1), ScriptValue::undefined()};
    ScriptValue result;
    std::u16string exception;
    timeCalls(state, [&] { handler.Execute("printInvoice", arguments, result, exception); });
}
BENCHMARK(BM_PrintInvoiceThroughExecute)->Iterations(20000)->UseRealTime();

// A native answered inside the web process.
void BM_LocalNativeThroughExecute(benchmark::State& state) {
    AppExtensionHandler handler("", makeLocalNatives());
    std::vector<ScriptValue> arguments;
    ScriptValue result;
    std::u16string exception;
    timeCalls(state, [&] { handler.Execute("getSoftInfo", arguments, result, exception); });
}
BENCHMARK(BM_LocalNativeThroughExecute)->Iterations(20000)->UseRealTime();

} // namespace
