// The subsystems behind the host window as the running client wires them:
// what must outlive the services for the threads that are never joined.
#include "host/client_services.h"
#include "mailbox/messages.h"
#include "printing/print_queue.h"
#include "tests/support/host_recorder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace marvix;
using namespace marvix::test;

namespace {

// The print thread is detached and only told to quit at shutdown, after
// which the process ends with it still running. The link it posts results
// through must therefore stay alive after the services that started it are
// gone, or a result posted in that moment lands in freed memory.
TEST(ClientServices, PrintThreadKeepsItsLinkAfterTheServicesAreGone) {
    TempDir dir;
    auto link = std::make_shared<HostRecorder>();
    std::weak_ptr<HostRecorder> watch = link;
    {
        ClientServices services({dir.file("printer.bin"), ""});
        services.connect(link);
        link.reset();
        services.startPrinting();
    }
    std::shared_ptr<HostRecorder> kept = watch.lock();
    ASSERT_TRUE(kept) << "the print thread's link went with the services";

    PrintJob job;
    job.type = JobPrint;
    job.orderNo = u"A7";
    job.templateText = u"x";
    PrintQueue::instance().push(job);
    ASSERT_TRUE(kept->waitFor(1, std::chrono::seconds(30)));
    EXPECT_EQ(kept->messages()[0].message, MSG_PRINT_RESULT);

    PrintJob quit;
    quit.type = JobQuit;
    PrintQueue::instance().push(quit);
}

} // namespace
