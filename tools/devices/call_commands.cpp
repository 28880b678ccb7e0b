// calls: prints each caller number as it arrives, from the phone listener and
// from the landline box, one per line ("phone NUMBER" / "landline NUMBER").
// The tool plays the host window: a small message loop on its main thread
// answers what the caller-ID threads post and send.
#include "tools/arguments.h"
#include "tools/devices/commands.h"

#include "callerid/caller_id.h"
#include "common/message_box.h"
#include "common/service_settings.h"
#include "common/text.h"
#include "mailbox/host_link.h"
#include "mailbox/messages.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace marvix::tools {

namespace {

// The handler only sets this flag, as waking a condition variable is not allowed inside a signal
// handler. The loop in runCalls looks at it at least every 200 ms while idle.
std::atomic<bool> g_quit{false};

void onSignal(int) {
    g_quit = true;
}

// The promise is shared by the queued message and the sender waiting on it, so it lives until both
// are done with it. A posted message has none, and nobody waits for its outcome.
struct Message {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    std::shared_ptr<std::promise<intptr_t>> reply; // set for sent messages
};

// A queue between the caller-ID threads, which post and send, and the one thread that calls next.
// That thread must not call send itself: it would wait for an answer only it can give.
class ToolLink : public HostLink {
public:
    bool post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        return push({message, wParam, lParam, nullptr});
    }
    intptr_t send(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        auto reply = std::make_shared<std::promise<intptr_t>>();
        auto answer = reply->get_future();
        // After close nothing is queued, so this returns 0 at once instead of waiting for a reply
        // that cannot come.
        if (!push({message, wParam, lParam, reply}))
            return 0;
        return answer.get();
    }
    // The next message, or none after `timeout`.
    bool next(Message& out, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_lock);
        // The condition is tested before sleeping and after each wake-up, so a message queued
        // earlier is not missed and a false wake-up does not hand out an empty queue.
        if (!m_changed.wait_for(lock, timeout, [&] { return !m_queue.empty(); }))
            return false;
        out = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }
    // No more messages are taken; waiting senders get 0.
    void close() {
        std::lock_guard<std::mutex> lock(m_lock);
        // The flag is set and the queue emptied under one lock. A concurrent push either got in
        // before and is answered below, or sees the flag and fails, so no sender is left waiting
        // in between.
        m_closed = true;
        for (auto& m : m_queue) {
            if (m.reply)
                m.reply->set_value(0);
        }
        m_queue.clear();
    }

private:
    bool push(Message m) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_closed)
                return false;
            m_queue.push_back(std::move(m));
        }
        // Notified after the lock is released, so the woken thread does not run straight into it.
        m_changed.notify_all();
        return true;
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Message> m_queue;
    bool m_closed = false;
};

// Boxes go to standard error, which keeps standard output to caller lines that another program can
// read.
class StderrBoxes : public MessageBoxes {
public:
    void show(std::u16string_view text, MessageCaption caption) override {
        std::string line = toUtf8(text);
        if (caption == MessageCaption::Prompt)
            line = toUtf8(kMessageBoxCaption) + ": " + line;
        fprintf(stderr, "%s\n", line.c_str());
    }
};

} // namespace

int runCalls(int argc, char** argv) {
    std::string landline;
    long port = kPhoneListenerPort;
    // Zero means no limit. The option itself takes 1 or more, so zero only stands when --count is
    // absent.
    long count = 0;
    Arguments args("marvixshop-devices calls", argc, argv);
    while (args.next()) {
        if (args.is("--landline")) {
            if (!args.value(landline))
                return kUsageError;
            // Searching backwards from position 0 matches only at the start: "sim:/tmp/box"
            // passes, "/tmp/sim:box" does not.
            if (landline.rfind("sim:", 0) != 0 && landline.rfind("module:", 0) != 0) {
                args.fail("--landline takes sim:SOCKET or module:PATH, not '" + landline + "'");
                return kUsageError;
            }
        } else if (args.is("--phone-port")) {
            if (!args.number(1, 65535, port, "a UDP port from 1 to 65535"))
                return kUsageError;
        } else if (args.is("--count")) {
            if (!args.number(1, 1000000, count, "a number of calls from 1 to 1000000"))
                return kUsageError;
        } else {
            args.reject();
            return kUsageError;
        }
    }
    echoSoftwareLogToTerminal("marvixshop-devices calls");
    // The command line wins; the setting is read only when --landline was not given.
    if (landline.empty())
        landline = serviceSetting("CallerId", "landline", "");

    // Installed before the listeners start, so an interrupt from then on leaves through the
    // orderly shutdown below.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // Declared outside the block so that both outlive callerId, which is given references to them.
    ToolLink link;
    StderrBoxes boxes;
    long printed = 0;
    {
        CallerId callerId(link, boxes, makeLandlineBox(landline), static_cast<uint16_t>(port));
        callerId.startPhoneListener();
        if (!landline.empty())
            callerId.startLandlineCapture();
        fprintf(stderr, "listening for calls (phone: UDP port %ld%s%s)\n", port,
                landline.empty() ? "" : ", landline: ", landline.c_str());
        // A timeout just goes round again, which is when a quiet line notices g_quit.
        while (!g_quit && (count == 0 || printed < count)) {
            Message m;
            if (!link.next(m, std::chrono::milliseconds(200)))
                continue;
            intptr_t reply = 0;
            if (m.message == MSG_INCOMING_CALL) {
                // A message that yields no number is neither printed nor counted, so --count 3
                // means three printed numbers, not three messages.
                if (auto number = callerId.incomingCallNumber(m.wParam, m.lParam)) {
                    printf("%s %s\n", m.lParam == kLandlineRingSelector ? "landline" : "phone",
                           number->c_str());
                    // Output to a pipe is buffered, and a reader there would otherwise see the
                    // number late.
                    fflush(stdout);
                    ++printed;
                }
            } else if (m.message == MSG_LANDLINE_DEVICE) {
                callerId.landlineDevice(m.wParam);
            }
            // Messages of an unknown kind are answered too. Skipping the reply would leave the
            // sending thread blocked in send.
            if (m.reply)
                m.reply->set_value(reply);
        }
        // Must come before shutdown. The loop no longer answers, so a thread still inside send is
        // released here with 0 and cannot hold up the shutdown.
        link.close();
        callerId.shutdown();
    }
    return 0;
}

const char* callCommandsHelp() {
    return "  calls [--landline sim:SOCKET|module:PATH] [--phone-port N] [--count N]\n"
           "      print each caller number as it arrives, one per line: \"phone NUMBER\"\n"
           "      from the phone listener (UDP port 53526 unless --phone-port), \"landline\n"
           "      NUMBER\" from the landline box (default: [CallerId] landline in\n"
           "      service.ini); stops after N numbers with --count, else on Ctrl+C\n";
}

} // namespace marvix::tools
