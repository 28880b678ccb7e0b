#include "printing/print_queue.h"
#include "tests/printers/fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace marvix {
namespace {

PrintJob job(int32_t type, std::u16string orderNo = {}) {
    PrintJob j;
    j.type = type;
    j.orderNo = std::move(orderNo);
    return j;
}

TEST(PrintQueue, FifoAndOnlyPrintJobsRecordOrderNumbers) {
    PrintQueue q;
    EXPECT_EQ(q.takeOrderNumber(), u"");
    q.push(job(JobPrint, u"A1"));
    q.push(job(JobOpenDrawer, u"ignored"));
    q.push(job(JobRefreshPrinters));
    q.push(job(JobPrint, u"A2"));
    q.push(job(9, u"nine"));
    EXPECT_EQ(q.takeOrderNumber(), u"") << "numbers enter only when the thread takes a job";
    std::vector<int32_t> types;
    for (int i = 0; i < 5; ++i)
        types.push_back(q.pop().type);
    EXPECT_EQ(types,
              (std::vector<int32_t>{JobPrint, JobOpenDrawer, JobRefreshPrinters, JobPrint, 9}));
    EXPECT_EQ(q.takeOrderNumber(), u"A1");
    EXPECT_EQ(q.takeOrderNumber(), u"A2");
    EXPECT_EQ(q.takeOrderNumber(), u"");
}

// service.ini [Printing] maxQueuedJobs: how many jobs a page may have waiting.
TEST(PrintQueue, PageJobsWaitUpToTheBound) {
    struct Case {
        std::string setting;
        size_t bound;
    } cases[] = {{"", 1000},
                 {"maxQueuedJobs=3\n", 3},
                 {"maxQueuedJobs=0\n", 1000},
                 {"maxQueuedJobs=many\n", 1000}};
    for (const Case& c : cases) {
        test::LogCapture log;
        log.printingSettings(c.setting);
        PrintQueue q;
        for (size_t i = 0; i < c.bound; ++i)
            ASSERT_TRUE(queuePageJob(q, job(i % 2 ? JobPrint : JobOpenDrawer, u"n")))
                << c.setting << " job " << i;
        EXPECT_FALSE(queuePageJob(q, job(JobPrint, u"over"))) << c.setting;
        EXPECT_FALSE(queuePageJob(q, job(JobOpenDrawer))) << c.setting;
    }
}

// A refused job is logged, never queued, and its order number never enters
// the list the results are paired with; the print thread's own jobs are
// never refused; a job taken makes room for one.
TEST(PrintQueue, RefusedJobsAreLoggedAndLeaveTheOrderNumbersAlone) {
    test::LogCapture log;
    log.printingSettings("maxQueuedJobs=2\n");
    PrintQueue q;
    EXPECT_TRUE(queuePageJob(q, job(JobPrint, u"P1")));
    EXPECT_TRUE(queuePageJob(q, job(JobPrint, u"P2")));
    EXPECT_FALSE(queuePageJob(q, job(JobPrint, u"P3")));
    EXPECT_FALSE(queuePageJob(q, job(JobOpenDrawer)));
    q.push(job(JobRefreshPrinters));
    EXPECT_EQ(q.pop().orderNo, u"P1");
    EXPECT_FALSE(queuePageJob(q, job(JobPrint, u"P4"))) << "P2 and the refresh wait";
    EXPECT_EQ(q.pop().orderNo, u"P2");
    EXPECT_TRUE(queuePageJob(q, job(JobPrint, u"P5")));
    q.push(job(JobQuit));
    EXPECT_EQ(q.pop().type, JobRefreshPrinters);
    EXPECT_EQ(q.pop().orderNo, u"P5");
    EXPECT_EQ(q.pop().type, JobQuit);
    EXPECT_EQ(q.takeOrderNumber(), u"P1");
    EXPECT_EQ(q.takeOrderNumber(), u"P2");
    EXPECT_EQ(q.takeOrderNumber(), u"P5");
    EXPECT_EQ(q.takeOrderNumber(), u"");
    EXPECT_EQ(log.lines(), (std::vector<std::u16string>{
                               u"print queue full (2 jobs waiting): print job, order P3 refused",
                               u"print queue full (2 jobs waiting): job of type 2 refused",
                               u"print queue full (2 jobs waiting): print job, order P4 refused",
                           }));
    EXPECT_EQ(kQueueFullResult, PrintOpenFailed);
}

TEST(PrintQueue, PopWaitsForAPush) {
    PrintQueue q;
    std::thread consumer([&] { EXPECT_EQ(q.pop().orderNo, u"late"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.push(job(JobPrint, u"late"));
    consumer.join();
}

// Several producers and one consumer; the host side takes order numbers on
// its own thread while jobs still arrive. Every job arrives once, each
// producer's jobs in its own order, and every number is taken once.
TEST(PrintQueue, StressManyProducersOneConsumerAndATaker) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 5000;
    PrintQueue q;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                PrintJob j = job(i % 3 == 2 ? JobRefreshPrinters : JobPrint);
                j.orderNo = std::u16string(1, static_cast<char16_t>(u'A' + p)) +
                            std::u16string(1, static_cast<char16_t>(i));
                j.copies = i;
                q.push(j);
            }
        });
    int printJobs = 0;
    for (int p = 0; p < kProducers; ++p)
        for (int i = 0; i < kPerProducer; ++i)
            printJobs += i % 3 != 2;

    std::atomic<int> popped{0};
    std::atomic<bool> consumerDone{false};
    std::vector<int> lastSeen(kProducers, -1);
    bool inOrder = true;
    std::thread consumer([&] {
        for (int n = 0; n < kProducers * kPerProducer; ++n) {
            PrintJob j = q.pop();
            if (j.type == JobQuit) // the taker gave up waiting
                break;
            int p = j.orderNo[0] - u'A';
            inOrder &= j.copies > lastSeen[p];
            lastSeen[p] = j.copies;
            if (j.type == JobPrint)
                popped.fetch_add(1);
        }
        consumerDone = true;
    });
    // A lost job or order number must fail the test, not hang it: the taker
    // gives up at a deadline far beyond a normal run and releases the consumer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::u16string> taken;
    while (!consumerDone || taken.size() < static_cast<size_t>(popped.load())) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "gave up waiting: " << popped.load() << " print jobs taken, "
                          << taken.size() << " order numbers taken";
            q.push(job(JobQuit));
            break;
        }
        std::u16string n = q.takeOrderNumber();
        if (!n.empty())
            taken.push_back(std::move(n));
        else
            std::this_thread::yield();
    }
    for (auto& t : producers)
        t.join();
    consumer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(popped.load(), printJobs);
    EXPECT_EQ(taken.size(), static_cast<size_t>(printJobs));
    // Each producer's numbers come out in the order it pushed them.
    std::vector<int> last(kProducers, -1);
    for (const std::u16string& n : taken) {
        int p = n[0] - u'A';
        EXPECT_GT(static_cast<int>(n[1]), last[p]);
        last[p] = n[1];
    }
    EXPECT_EQ(q.takeOrderNumber(), u"");
}

} // namespace
} // namespace marvix
