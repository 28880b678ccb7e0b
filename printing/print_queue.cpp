#include "printing/print_queue.h"

#include "common/logging.h"
#include "common/service_settings.h"
#include "common/text.h"

#include <cstdint>
#include <cstdlib>

namespace marvix {

const char* printResultName(int32_t result) {
    switch (result) {
    case PrintOk:
        return "PrintOk";
    case PrintNoPrinter:
        return "PrintNoPrinter";
    case PrintOpenFailed:
        return "PrintOpenFailed";
    case PrintTemplateError:
        return "PrintTemplateError";
    default:
        return "unknown";
    }
}

PrintQueue& PrintQueue::instance() {
    // Never destroyed: at exit the print thread is not joined (a receipt may
    // still be printing after the quit job's short wait), and it must not find
    // its queue torn down under it while static objects are destroyed.
    static PrintQueue* const queue = new PrintQueue;
    return *queue;
}

void PrintQueue::push(const PrintJob& job) {
    tryPush(job, SIZE_MAX);
}

bool PrintQueue::tryPush(const PrintJob& job, size_t maxWaiting) {
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_jobs.size() >= maxWaiting)
            return false;
        wasEmpty = m_jobs.empty();
        m_jobs.push_back(job);
    }
    // Only one thread ever waits, and only while the queue is empty.
    if (wasEmpty)
        m_wake.notify_one();
    return true;
}

namespace {

size_t maxQueuedJobs() {
    const std::optional<long long> value = wholeNumberSetting("Printing", "maxQueuedJobs");
    return value && *value > 0 ? size_t(*value) : kDefaultMaxQueuedJobs;
}

} // namespace

bool queuePageJob(PrintQueue& queue, const PrintJob& job) {
    const size_t most = maxQueuedJobs();
    if (queue.tryPush(job, most))
        return true;
    const std::string full = "print queue full (" + std::to_string(most) + " jobs waiting): ";
    // Every refused order is named: the merchant prints it again by that
    // line. Only the service's own pages can ask, and the bound of the day
    // still holds.
    if (job.type == JobPrint)
        writeSoftwareLogUtf8(full + "print job, order " + cutForLog(toUtf8(job.orderNo)) +
                             " refused");
    else
        writeSoftwareLogUtf8(full + "job of type " + std::to_string(job.type) + " refused");
    return false;
}

PrintJob PrintQueue::pop() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_wake.wait(lock, [this] { return !m_jobs.empty(); });
    return takeFront();
}

std::optional<PrintJob> PrintQueue::popFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_wake.wait_for(lock, timeout, [this] { return !m_jobs.empty(); }))
        return std::nullopt;
    return takeFront();
}

PrintJob PrintQueue::takeFront() {
    PrintJob job = std::move(m_jobs.front());
    m_jobs.pop_front();
    if (job.type == JobPrint)
        m_orderNumbers.push_back(job.orderNo);
    return job;
}

std::u16string PrintQueue::takeOrderNumber() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_orderNumbers.empty())
        return {};
    std::u16string number = std::move(m_orderNumbers.front());
    m_orderNumbers.pop_front();
    return number;
}

void PrintQueue::withdrawLastOrderNumber() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_orderNumbers.empty())
        m_orderNumbers.pop_back();
}

} // namespace marvix
