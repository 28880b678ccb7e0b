// The feedback and call scripts the host runs in the page.
#include "browser/page_callbacks.h"
#include "common/logging.h"
#include "common/paths.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <deque>
#include <sys/stat.h>

using namespace marvix;
using namespace marvix::test;

namespace {

// The expected texts double the backslashes for C++: a quote in the input comes out as a backslash
// and a quote. U+2028 and U+2029 are escaped although JSON permits them raw, while U+007F and
// "</script>" pass unchanged. The control character case gives its length, 3, because its leading
// NUL would otherwise end the string at once.
TEST(ScriptString, IsEscapedAsAJsonWriterDoes) {
    struct Case {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"A7", u"A7"},
        {u"13800138000", u"13800138000"},
        {u"订单-1/2", u"订单-1/2"},
        {u"a\"b", u"a\\\"b"},
        {u"a\\b", u"a\\\\b"},
        {u"\b\f\n\r\t", u"\\b\\f\\n\\r\\t"},
        {std::u16string(u"\0\x01\x1f", 3), u"\\u0000\\u0001\\u001f"},
        {u"x\u2028y\u2029z", u"x\\u2028y\\u2029z"},
        {u"\x7f </script>", u"\x7f </script>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeScriptString(c.in), c.out);
}

// The result travels as a quoted string, negative values included. phoneCallScript takes bytes,
// and the last case shows that they are read as UTF-8: three bytes become one character, followed
// by an escaped quote.
TEST(PageScripts, FeedbackAndCallTexts) {
    EXPECT_EQ(printFeedbackScript(u"A7", 0), u"printInvoiceFeedBack(\"A7\",\"0\");");
    EXPECT_EQ(printFeedbackScript(u"", -1), u"printInvoiceFeedBack(\"\",\"-1\");");
    EXPECT_EQ(printFeedbackScript(u"a\"\\b", 2147483647),
              u"printInvoiceFeedBack(\"a\\\"\\\\b\",\"2147483647\");");
    EXPECT_EQ(phoneCallScript("13800138000"), u"phoneCall(\"13800138000\");");
    EXPECT_EQ(phoneCallScript("\xe5\x90\x8d\""), u"phoneCall(\"名\\\"\");");
}

// Points the executable folder at a temporary one for each test and clears it afterwards, since
// that setting outlives the fixture. `run` records scripts instead of running them.
class Callbacks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(dir.file("log").c_str(), 0700), 0);
        setExecutableFolder(dir.path());
    }
    void TearDown() override { setExecutableFolder(""); }
    std::string softwareLog() {
        return readFile(logFilePath(logFolder(), LogKind::Software, LogTime::now()));
    }
    TempDir dir;
    std::vector<std::u16string> scripts;
    RunPageScript run = [this](const std::u16string& s) { scripts.push_back(s); };
};

// Two order numbers serve three results, so the third call gets an empty one: its script is still
// sent, and only then does the log gain text.
TEST_F(Callbacks, EachResultTakesTheNextOrderNumberAndAnEmptyOneIsLogged) {
    std::deque<std::u16string> taken = {u"A7", u"B8"};
    TakeOrderNumber take = [&] {
        if (taken.empty())
            return std::u16string();
        auto next = taken.front();
        taken.pop_front();
        return next;
    };
    RunPrintFeedback(0, take, run);
    RunPrintFeedback(1, take, run);
    EXPECT_TRUE(softwareLog().empty()) << "nothing logged while order numbers remain";
    RunPrintFeedback(-1, take, run);
    EXPECT_EQ(scripts, (std::vector<std::u16string>{
                           u"printInvoiceFeedBack(\"A7\",\"0\");",
                           u"printInvoiceFeedBack(\"B8\",\"1\");",
                           u"printInvoiceFeedBack(\"\",\"-1\");",
                       }));
    std::string log = softwareLog();
    std::u16string wanted = u"无订单号";
    std::string bytes;
    // The log is searched as raw bytes in UTF-16 little endian, low byte first: U+65E0 becomes E0
    // 65.
    for (char16_t c : wanted) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    EXPECT_NE(log.find(bytes), std::string::npos);
}

// An empty RunPageScript stands for the absent page; the number must be used up all the same.
TEST_F(Callbacks, AnOrderNumberIsTakenEvenWithoutAPage) {
    int takes = 0;
    RunPrintFeedback(
        0, [&] { return ++takes, std::u16string(u"A7"); }, RunPageScript());
    EXPECT_EQ(takes, 1);
}

// The text after the NUL must not reach the script. Slot 7 is accepted, while 8 and the wrapped -1
// produce no call. The second argument picks the line: 3 reads the landline number, 0 and 1 the
// other one.
TEST_F(Callbacks, PhoneCallReadsTheSelectedRingSlot) {
    auto read = [](int slot, bool landline) {
        return std::string(landline ? "021" : "138") + std::to_string(slot) +
               std::string("\0junk", 5);
    };
    RunPhoneCall(2, 3, read, run);
    RunPhoneCall(2, 0, read, run);
    RunPhoneCall(7, 1, read, run);
    RunPhoneCall(8, 3, read, run);
    RunPhoneCall(static_cast<uintptr_t>(-1), 3, read, run);
    EXPECT_EQ(scripts, (std::vector<std::u16string>{
                           u"phoneCall(\"0212\");",
                           u"phoneCall(\"1382\");",
                           u"phoneCall(\"1387\");",
                       }));
}

} // namespace
