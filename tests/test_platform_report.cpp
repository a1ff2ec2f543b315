// The reporting library: failures and their handler, printf-style formatting, the severity
// streams and their capture, message codes, the rule dashboard and the profiler.
#include "kova_report/kova_report.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

using kova_test::expect_failure;
using SEV = KOVA_REPORT::SEVERITY;

// ---------------------------------------------------------------------------------------
// Failures

TEST(Failures, AssertionCarriesConditionFileLineAndMessage) {
    // The value is chosen so that each condition below is false: 5 + 1 == 3, 5 < 2 and 5 == 0 all
    // fail.
    int x = 5;
    // The offset counts from this line to the one holding the macro, so a line inserted between
    // the two, or a reflow that moves the macro, breaks the line check further down.
    const int line = __LINE__ + 1;
    KOVA_REPORT_FAILURE f = expect_failure([&] { KOVA_ASSERT(x + 1 == 3); });
    EXPECT_FALSE(f.is_fatal_exit);
    // The condition is compared as source text, spacing included, so reformatting the asserted
    // expression means changing this string too.
    EXPECT_EQ(f.condition, "x + 1 == 3");
    EXPECT_NE(f.file.find("test_platform_report.cpp"), std::string::npos) << f.file;
    EXPECT_EQ(f.line, line);
    EXPECT_EQ(f.message, "");

    // Two lines down is where the macro itself stands, inside the lambda on the continuation line,
    // not where the call to expect_failure begins.
    const int line2 = __LINE__ + 2;
    KOVA_REPORT_FAILURE g = expect_failure(
        [&] { KOVA_ASSERT_MSG(x < 2, "x is %d, node %s", x, std::string("a/b:c")); });
    EXPECT_EQ(g.condition, "x < 2");
    EXPECT_EQ(g.message, "x is 5, node a/b:c");
    // The whole description is rebuilt from its parts, with the file taken from the failure
    // itself, because the path the compiler puts there depends on the build.
    EXPECT_EQ(g.describe(), "Assertion failed: x < 2 (" + g.file + ":" + std::to_string(line2) +
                                "): x is 5, node a/b:c");

    // A fatal error has no condition to report, so the condition stays empty and is_fatal_exit
    // tells it apart from a failed assertion.
    KOVA_REPORT_FAILURE h =
        expect_failure([] { KOVA_FATAL("No rule for %s at (%u, %u)", "H4", 3u, 4u); });
    EXPECT_TRUE(h.is_fatal_exit);
    EXPECT_EQ(h.condition, "");
    EXPECT_EQ(h.message, "No rule for H4 at (3, 4)");
    // A search from position 0 that must also match at 0 is a prefix test. The file and line
    // between the prefix and the message are left unchecked here.
    EXPECT_EQ(h.describe().rfind("Fatal error (", 0), 0u) << h.describe();
    EXPECT_NE(h.describe().find("): No rule for H4 at (3, 4)"), std::string::npos) << h.describe();

    // The exception says the same as the failure.
    try {
        // While this object lives a failure is thrown as an exception, so ADD_FAILURE below is
        // reached only if the assertion returns.
        KOVA_REPORT_SCOPED_THROW throwing;
        KOVA_ASSERT_MSG(x == 0, "x=%d", x);
        ADD_FAILURE() << "returned";
    } catch (const KOVA_REPORT_FAILURE_EXCEPTION& e) {
        EXPECT_EQ(e.condition(), "x == 0");
        EXPECT_EQ(e.message(), "x=5");
        EXPECT_EQ(std::string(e.what()), e.failure().describe());
    }
}

// The handler is installed by its address and can carry no state of its own, so it leaves what it
// saw in this global for the test to read.
KOVA_REPORT_FAILURE g_recorded;
[[noreturn]] void recording_handler(const KOVA_REPORT_FAILURE& f) {
    g_recorded = f;
    // The handler must not return, so it leaves by throwing. An int cannot be mistaken for
    // KOVA_REPORT_FAILURE_EXCEPTION, which lets the test tell from the thrown type which handler
    // ran.
    throw 17;
}

TEST(Failures, HandlersAreReplacedAndRestored) {
    KOVA_REPORT::FAILURE_HANDLER original = KOVA_REPORT::set_failure_handler(&recording_handler);
    // This holds only if the default handler is in place when the test starts, so a test that
    // installs another one has to put it back.
    EXPECT_EQ(original, &KOVA_REPORT::default_failure_handler);
    EXPECT_THROW(KOVA_ASSERT(1 > 2), int);
    EXPECT_EQ(g_recorded.condition, "1 > 2");
    {
        KOVA_REPORT_SCOPED_THROW outer;
        { KOVA_REPORT_SCOPED_THROW inner; }
        // The inner scope has already ended, and it must have put back the throwing handler of the
        // outer scope, not recording_handler or the default.
        EXPECT_THROW(KOVA_FATAL("still throwing"), KOVA_REPORT_FAILURE_EXCEPTION);
    }
    // With the outer scope gone as well, recording_handler is in force again, shown by the int and
    // by the new message in g_recorded.
    EXPECT_THROW(KOVA_FATAL("recorded again"), int);
    EXPECT_EQ(g_recorded.message, "recorded again");
    // Null installs the default.
    EXPECT_EQ(KOVA_REPORT::set_failure_handler(nullptr), &recording_handler);
    // The returned previous handler proves that null was replaced by the default, and the same
    // call restores what the test found at its start.
    EXPECT_EQ(KOVA_REPORT::set_failure_handler(original), &KOVA_REPORT::default_failure_handler);
}

TEST(FailuresDeathTest, DefaultHandlerPrintsAndEndsTheRunWithStatus3) {
    // In this style googletest starts the test program anew for each death test instead of only
    // forking it, so the child does not inherit a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against what the child writes to stderr. Parentheses and dots are
    // escaped because they are special in a regular expression, and the line number is left open
    // so that edits above do not matter.
    EXPECT_EXIT(KOVA_ASSERT_MSG(1 == 2, "bad %d", 7), ::testing::ExitedWithCode(3),
                "Assertion failed: 1 == 2 \\(.*test_platform_report\\.cpp:[0-9]+\\): bad 7");
    EXPECT_EXIT(KOVA_FATAL("gone %s", "now"), ::testing::ExitedWithCode(3),
                "Fatal error \\(.*test_platform_report\\.cpp:[0-9]+\\): gone now");
}

// ---------------------------------------------------------------------------------------
// Formatting

TEST(Formatting, PrintfConversionsTakeEachArgumentByItsType) {
    using KOVA_REPORT::detail::format;
    // At 1000 characters this is far longer than the other results, so a formatter that cut its
    // output to a small fixed buffer would show up in the last three cases.
    const std::string long_text(1000, 'y');
    struct CASE {
        std::string got, expected;
    };
    // The argument's own type counts, not just the conversion letter: the int 2 under %f gives
    // 2.000000, and a std::string works under %s. An argument that is absent gives <missing>, a
    // null string gives (null), and a lone percent sign at the end stays as it is. A width is only
    // a minimum, so %8s leaves the 1000 characters whole.
    const CASE cases[] = {
        {format("name=%s", std::string("abc")), "name=abc"},
        {format("%s|%s|%s", "a", std::string_view("b"), 42), "a|b|42"},
        {format("%u of %u", 7u, 8u), "7 of 8"},
        {format("%d", -3), "-3"},
        {format("%i", true), "1"},
        {format("%u", static_cast<unsigned short>(65535)), "65535"},
        {format("%ld %lu %zu", -1L, ~0ull, size_t{12}), "-1 18446744073709551615 12"},
        {format("%5.2f", 3.14159), " 3.14"},
        {format("%f", 2), "2.000000"},
        {format("%g", 1.5), "1.5"},
        {format("%d%%", 100), "100%"},
        {format("50%"), "50%"},
        {format("%x", 255), "ff"},
        {format("%04X", 255u), "00FF"},
        {format("%c%c", 'o', 'k'), "ok"},
        {format("%3d|%-3d|", 5, 5), "  5|5  |"},
        {format("%-6s|", "left"), "left  |"},
        {format("%.3s", "abcdef"), "abc"},
        {format("%d", KOVA_DIRECTION_LEFT), "3"},
        {format("%d and %d", 1), "1 and <missing>"},
        {format("%s", static_cast<const char*>(nullptr)), "(null)"},
        {format("%s", long_text), long_text},
        {format("%-5s.", long_text), long_text + "."},
        {format("%8s", long_text), long_text},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

// ---------------------------------------------------------------------------------------
// Streams and capture

TEST(Capture, RecordsEveryLineOfEverySeverity) {
    KOVA_REPORT_CAPTURE cap;
    KOVA_REPORT::info(0) << "count " << 3 << std::endl;
    KOVA_REPORT::warn(0) << "careful\n";
    KOVA_REPORT::debug(0) << "trace " << 1.5 << std::endl;
    KOVA_REPORT::err(0) << "bad" << std::endl;
    // The printf-style calls end their line themselves, unlike the stream calls around them, which
    // need a newline or std::endl.
    KOVA_REPORT::debug("v=%d", 4);
    KOVA_REPORT::err("e=%s", std::string("x"));
    KOVA_REPORT::print_info("p1\np2");
    // The newline at the end closes the line and does not add an empty one, as the expected error
    // text "bad, e=x, pe" shows.
    KOVA_REPORT::print_error("pe\n");
    KOVA_REPORT::info(0) << "l1\nl2" << std::endl;
    // An end of line with nothing before it is still a line, recorded as the empty string that
    // closes the list below.
    KOVA_REPORT::info(0) << std::endl;
    KOVA_REPORT::info(0) << "part";
    // Flushing does not end a line: "part" stays pending and is missing from the list checked
    // next, until "ial" and its end complete it as "partial".
    KOVA_REPORT::info(0).flush();
    // A line reaches the sink with its end only.
    EXPECT_EQ(cap.lines(SEV::INFO),
              (std::vector<std::string>{"count 3", "p1", "p2", "l1", "l2", ""}));
    KOVA_REPORT::info(0) << "ial" << std::endl;
    EXPECT_EQ(cap.lines(SEV::INFO).back(), "partial");

    EXPECT_EQ(cap.lines(SEV::WARN), std::vector<std::string>{"careful"});
    EXPECT_EQ(cap.lines(SEV::DEBUG), (std::vector<std::string>{"trace 1.5", "v=4"}));
    EXPECT_EQ(cap.text(SEV::ERR), "bad\ne=x\npe\n");
    // The count is of lines that contain the text: p1, p2 and partial make three.
    EXPECT_EQ(cap.count(SEV::INFO, "p"), 3u);
    EXPECT_EQ(cap.count(SEV::ERR, "zzz"), 0u);
    std::vector<KOVA_REPORT_LINE> all = cap.lines();
    // Seven information, one warning, two debug and three error lines make 13. The size is
    // asserted, not just expected, because the indexing below relies on it.
    ASSERT_EQ(all.size(), 13u);
    EXPECT_EQ(all[1].severity, SEV::WARN);
    // The unfiltered list keeps the order of reporting across severities: count 3, careful, trace
    // 1.5, bad, then v=4 at index 4.
    EXPECT_EQ(all[4].text, "v=4");
    EXPECT_EQ(all[4].severity, SEV::DEBUG);
    cap.clear();
    EXPECT_TRUE(cap.lines().empty());
}

TEST(Capture, InnermostCaptureRecords) {
    KOVA_REPORT_CAPTURE outer;
    KOVA_REPORT::print_info("one");
    {
        KOVA_REPORT_CAPTURE inner;
        KOVA_REPORT::print_info("two");
        EXPECT_EQ(inner.lines(SEV::INFO), std::vector<std::string>{"two"});
    }
    KOVA_REPORT::print_info("three");
    // "two" went to the inner capture alone, and recording resumed in the outer one as soon as the
    // inner one ended.
    EXPECT_EQ(outer.lines(SEV::INFO), (std::vector<std::string>{"one", "three"}));
}

TEST(Capture, LinesFromManyThreadsStayWhole) {
    constexpr int THREADS = 8, LINES = 300;
    // One capture made on this thread has to record the lines of all the worker threads, so it
    // must exist before they start and outlive them.
    KOVA_REPORT_CAPTURE cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int k = 0; k < LINES; ++k) {
                // Many pieces per line, so that a shared buffer would mix them.
                KOVA_REPORT::warn(0) << "thread " << t << " line " << k;
                // The line is built by ten separate calls to warn, so the pieces must be collected
                // per thread between calls, not just within a single statement.
                for (int p = 0; p < 8; ++p)
                    KOVA_REPORT::warn(0) << ' ' << p;
                KOVA_REPORT::warn(0) << " end" << std::endl;
            }
        });
    }
    // All workers must be finished before the lines are read, or the totals checked at the end
    // could fall short.
    for (auto& th : threads)
        th.join();
    // For each thread, the line number expected next. Lines of different threads may interleave
    // freely, but those of one thread must appear in order, without gaps or repeats.
    std::vector<int> next(THREADS, 0);
    size_t bad = 0;
    for (const std::string& line : cap.lines(SEV::WARN)) {
        std::istringstream in(line);
        std::string word, rest;
        int t = -1, k = -1;
        in >> word >> t >> rest >> k;
        // Here rest is reused: it first took the word "line", and now takes whatever follows the
        // number, including the leading space that the comparison expects.
        std::getline(in, rest);
        if (line.rfind("thread ", 0) != 0 || t < 0 || t >= THREADS ||
            rest != " 0 1 2 3 4 5 6 7 end" || k != next[t]) {
            // Only the first four broken lines are printed. A broken or missing line leaves
            // next[t] behind, so every later line of that thread is counted as bad too, and the
            // output would otherwise be flooded.
            if (++bad < 5)
                ADD_FAILURE() << "broken line: " << line;
            continue;
        }
        ++next[t];
    }
    EXPECT_EQ(bad, 0u);
    // The loop above cannot notice lines missing at the end of a thread's output; this does, since
    // each thread must have reached 300.
    EXPECT_EQ(next, std::vector<int>(THREADS, LINES));
}

// A hold keeps its thread's lines (other threads report as usual) until they are taken and
// reported in an order of the caller's choosing; what is not taken is reported when the hold
// ends; the innermost hold keeps.
TEST(Capture, HeldLinesAreReportedWhenTheHolderSays) {
    KOVA_REPORT_CAPTURE cap;
    std::vector<KOVA_REPORT_LINE> taken;
    {
        KOVA_REPORT_THREAD_LINE_HOLD hold;
        KOVA_REPORT::print_info("held 1");
        KOVA_REPORT::err("held %d\nheld %d", 2, 3);
        // The join makes sure that the other thread's line has arrived before the capture is
        // counted. It is the one line there, as the three held lines belong to this thread.
        std::thread([] { KOVA_REPORT::print_info("other thread"); }).join();
        EXPECT_EQ(cap.lines().size(), 1u);
        // Taking the lines removes them from the hold, so they are not reported a second time when
        // the hold ends.
        taken = hold.take();
        {
            KOVA_REPORT_THREAD_LINE_HOLD inner;
            KOVA_REPORT::warn(0) << "inner" << std::endl;
        }
        KOVA_REPORT::warn(0) << "left" << std::endl;
        // The inner hold has ended, yet the count is still 1: its line passed to the outer hold
        // and not to the capture. It then comes out before "left" when the outer hold ends.
        EXPECT_EQ(cap.lines().size(), 1u);
    }
    KOVA_REPORT::emit_lines(taken);
    std::vector<std::string> got;
    // The severity becomes a letter in front of the text, so that one comparison checks order,
    // severity and text together.
    for (const KOVA_REPORT_LINE& l : cap.lines())
        got.push_back(std::string(l.severity == SEV::ERR    ? "E "
                                  : l.severity == SEV::WARN ? "W "
                                                            : "I ") +
                      l.text);
    EXPECT_EQ(got, (std::vector<std::string>{"I other thread", "W inner", "W left", "I held 1",
                                             "E held 2", "E held 3"}));
}

// The print hook runs before every line printed, and only then: not for a line a capture
// records, nor for an information line kept quiet.
TEST(Capture, PrintHookRunsBeforeEachPrintedLine) {
    // The hook is a lambda without captures, which can still reach a static local.
    static int calls = 0;
    // The static keeps its value between runs in one process, so it is set back for a repeated run
    // of the test.
    calls = 0;
    const KOVA_REPORT::PRINT_HOOK previous = KOVA_REPORT::set_print_hook([] { ++calls; });
    // One call with two lines must run the hook twice, which accounts for the whole of the final
    // count of 2.
    KOVA_REPORT::print_error("print hook test, line 1\nprint hook test, line 2");
    {
        KOVA_REPORT_CAPTURE cap;
        KOVA_REPORT::print_error("captured");
    }
    KOVA_REPORT::set_quiet_info(true);
    KOVA_REPORT::print_info("kept quiet");
    KOVA_REPORT::set_quiet_info(false);
    // This restores the earlier hook. The value returned is the test's own hook, hence not null.
    EXPECT_EQ(KOVA_REPORT::set_print_hook(previous) != nullptr, true);
    EXPECT_EQ(calls, 2);
}

// A message raised under a code carries it to every destination: printed as
// "Error (CODE): text" on each of its lines, recorded with the code apart, seen by observers
// (a suppressed code too, which is only not printed), kept by a hold with its code.
TEST(Capture, CodedLinesShowTheirCodeEverywhere) {
    const KOVA_REPORT_MESSAGE_CODE& code =
        KOVA_REPORT::get_msg_db()->get("RED-REAL-FANOUTS-ON-SPARE-ROW");
    // The text is formatted in full first and the code is handed over as a separate argument, so
    // the code never becomes part of the message.
    auto raise = [&](int real, const char* node) {
        boost::format f = code.to_boost();
        f % real % node;
        KOVA_REPORT::print_error(code.get_code(), f.str());
    };
    // Declared before the observer that writes to it, so it is destroyed after it.
    std::vector<std::string> observed;
    KOVA_REPORT_LINE_OBSERVER observer([&](const KOVA_REPORT_LINE& l) {
        // The bar keeps code and text apart, so a line without a code shows as "|plain".
        observed.push_back(l.code + "|" + l.text);
    });
    testing::internal::CaptureStderr();
    raise(4, "w1");
    KOVA_REPORT::print_error("plain");
    KOVA_REPORT::print_error("X-CODE", "first\nsecond");
    // From here until the empty set is given, the w2 message must be missing from stderr but still
    // reach the observer.
    KOVA_REPORT::set_suppressed_codes({"RED-REAL-FANOUTS-ON-SPARE-ROW"});
    raise(5, "w2");
    KOVA_REPORT::set_suppressed_codes({});
    // Reading the captured text also ends the stderr capture, so what is reported afterwards is
    // not in it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error (RED-REAL-FANOUTS-ON-SPARE-ROW): 4 real fanouts on spare row for scheme-4 "
              "wire w1\nError: plain\nError (X-CODE): first\nError (X-CODE): second\n");
    EXPECT_EQ(observed,
              (std::vector<std::string>{
                  "RED-REAL-FANOUTS-ON-SPARE-ROW|4 real fanouts on spare row for scheme-4 wire w1",
                  "|plain", "X-CODE|first", "X-CODE|second",
                  "RED-REAL-FANOUTS-ON-SPARE-ROW|5 real fanouts on spare row for scheme-4 wire w2"}));

    KOVA_REPORT_CAPTURE cap;
    std::vector<KOVA_REPORT_LINE> taken;
    {
        KOVA_REPORT_THREAD_LINE_HOLD hold;
        raise(1, "w3");
        taken = hold.take();
    }
    KOVA_REPORT::emit_lines(taken);
    // Asserted because the checks that follow index the first line. A count of 1 also shows that
    // the taken line was not reported again by the hold.
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].code, "RED-REAL-FANOUTS-ON-SPARE-ROW");
    EXPECT_EQ(cap.lines()[0].text, "1 real fanouts on spare row for scheme-4 wire w3");
    // The code travels beside the message: the message itself is the code's text alone.
    boost::format plain(code.get_text());
    plain % 1 % "w3";
    EXPECT_EQ(cap.lines()[0].text, plain.str());
}

// ---------------------------------------------------------------------------------------
// Message codes, dashboard, profiler

TEST(MessageCodes, EveryCodeIsRegisteredWithItsArguments) {
    KOVA_REPORT_MESSAGE_CODE_DB* db = KOVA_REPORT::get_msg_db();
    ASSERT_NE(db, nullptr);
    // Repeated calls give the same database object.
    EXPECT_EQ(db, KOVA_REPORT::get_msg_db());
    struct CASE {
        const char* code;
        // The number of arguments the message takes, checked against boost::format's own count and
        // then by feeding it too few and too many.
        int args;
    };
    const CASE cases[] = {
        {"CRG-LEGACY-INDEX-OUT-OF-OSPREL-RANGE", 2},
        {"CRG-BOUNDARY-NODE-HAS-ILLEGAL-DEV-ELEMENT-ID", 2},
        {"CRG-UNFOLD-INST-PORT-HAS-INVALID-DEV-ELEMENT-ID", 1},
        {"CRG-HIPI-NODE-HAS-NON-HIPI-LEGACY-DEV-ELEMENT-ID", 2},
        {"CRG-NON-HIPI-NODE-HAS-HIPI-LEGACY-DEV-ELEMENT-ID", 2},
        {"CRG-WIRE-TYPE-HAS-NO-BCM-OR-MUX-PATH-DEFENITION", 2},
        {"CRG-NODE-IS_NOT-IN-PLACED-SECTOR", 2},
        {"RED-REAL-FANOUTS-ON-SPARE-ROW", 2},
        {"RED-INSUFFICIENT-SCHEME4-REDUNDANT-FANOUTS", 1},
    };
    std::vector<std::string> codes = db->codes();
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.code);
        // This must stop the test on failure, because get on an unknown code is a fatal error, as
        // the end of the test shows.
        ASSERT_TRUE(db->has(c.code));
        EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end());
        const KOVA_REPORT_MESSAGE_CODE& code = db->get(c.code);
        EXPECT_EQ(code.get_code(), c.code);
        EXPECT_EQ(code.to_boost().expected_args(), c.args);
        boost::format full = code.to_boost();
        for (int k = 0; k < c.args; ++k)
            full % ("ARG" + std::to_string(k));
        const std::string text = full.str();
        // The format string is the code's message and nothing else.
        boost::format plain(code.get_text());
        for (int k = 0; k < c.args; ++k)
            plain % ("ARG" + std::to_string(k));
        EXPECT_EQ(text, plain.str());
        // Each argument has to turn up in the text. With at most two per code, ARG0 and ARG1
        // cannot be mistaken for part of a longer name.
        for (int k = 0; k < c.args; ++k)
            EXPECT_NE(text.find("ARG" + std::to_string(k)), std::string::npos) << text;
        // One argument short: a code with two gets one, and a code with one gets none. The
        // exception comes when the string is asked for, not while feeding.
        boost::format too_few = code.to_boost();
        for (int k = 0; k + 1 < c.args; ++k)
            too_few % k;
        EXPECT_THROW(too_few.str(), boost::io::too_few_args);
        // Filled exactly here, so that the one further argument is what throws, at the % operator
        // itself.
        boost::format too_many = code.to_boost();
        for (int k = 0; k < c.args; ++k)
            too_many % k;
        EXPECT_THROW(too_many % 0, boost::io::too_many_args);
    }
    KOVA_REPORT_FAILURE f = expect_failure([&] { db->get("NO-SUCH-CODE"); });
    EXPECT_TRUE(f.is_fatal_exit);
    EXPECT_EQ(f.message, "Unknown message code NO-SUCH-CODE");
    EXPECT_FALSE(db->has("NO-SUCH-CODE"));
}

// docs/messages.md lists every code of the database with its message, and nothing else, and
// gives each code a section of its own.
TEST(MessageCodes, TheMessagesPageListsTheDatabase) {
    std::ifstream in(std::string(KOVA_SOURCE_DIR) + "/docs/messages.md");
    ASSERT_TRUE(in) << "docs/messages.md";
    std::map<std::string, std::string> documented;
    std::set<std::string> sections;
    for (std::string line; std::getline(in, line);) {
        // | `CODE` | severity | `message` | raised by |
        if (line.rfind("| `", 0) == 0) {
            // The row opens with three characters, so the code starts at index 3. In a row
            // beginning "| `CODE` | error | `text` |" the code ends at 7, the message's opening
            // quote is at 19 and its closing one at 24, which gives substr(3, 4) and substr(20,
            // 4).
            const size_t code_end = line.find('`', 3);
            const size_t message_begin = line.find('`', code_end + 1);
            // The search is for the quote together with the column separator, so a backquote
            // inside the message does not end it early.
            const size_t message_end = line.find("` |", message_begin + 1);
            ASSERT_NE(message_end, std::string::npos) << line;
            // A code listed twice makes emplace return false, which would otherwise go unseen
            // because the map keeps the first row.
            EXPECT_TRUE(documented
                            .emplace(line.substr(3, code_end - 3),
                                     line.substr(message_begin + 1, message_end - message_begin - 1))
                            .second)
                << line;
            EXPECT_NE(line.find("| error |"), std::string::npos) << line;
        } else if (line.rfind("### `", 0) == 0) {
            // Drops the five characters before the code and the closing backquote: "### `CODE`"
            // has 10 characters, leaving substr(5, 4). The backquote must therefore be the last
            // character of the heading line.
            sections.insert(line.substr(5, line.size() - 6));
        }
    }
    std::map<std::string, std::string> registered;
    for (const std::string& code : KOVA_REPORT::get_msg_db()->codes())
        registered[code] = KOVA_REPORT::get_msg_db()->get(code).get_text();
    // Comparing whole maps catches a code missing on either side as well as a message that
    // differs.
    EXPECT_EQ(documented, registered);
    std::set<std::string> codes;
    for (const auto& entry : registered)
        codes.insert(entry.first);
    EXPECT_EQ(sections, codes);
}

TEST(Dashboard, RecordsTheLatestStatusAndTheHistory) {
    KOVA_REPORT_DI_DASHBOARD* d = KOVA_REPORT::get_di_dashboard();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d, KOVA_REPORT::get_di_dashboard());
    // The dashboard is one shared object, so entries left by other code in the process must go
    // before the history is compared as a whole.
    d->clear();
    using D = KOVA_REPORT_DI_DASHBOARD;
    d->set_rule_status("RULE_A", D::STATUS_VIOLATED);
    d->set_rule_status("RULE_A", D::STATUS_CLEAR);
    // The cast fixes the numeric value as well: 1 must mean STATUS_VIOLATED.
    d->set_rule_status("RULE_B", static_cast<D::STATUS>(1));
    EXPECT_TRUE(d->has_rule("RULE_A"));
    EXPECT_FALSE(d->has_rule("RULE_C"));
    EXPECT_EQ(d->get_rule_status("RULE_A"), D::STATUS_CLEAR);
    EXPECT_EQ(d->get_rule_status("RULE_B"), D::STATUS_VIOLATED);
    // A rule that was never set reads as clear, so only has_rule can tell it from one that was set
    // to clear.
    EXPECT_EQ(d->get_rule_status("RULE_C"), D::STATUS_CLEAR);
    using H = std::vector<std::pair<std::string, D::STATUS>>;
    // The history keeps both RULE_A entries in the order they were set, although its status shows
    // only the later one.
    EXPECT_EQ(d->history(), (H{{"RULE_A", D::STATUS_VIOLATED},
                               {"RULE_A", D::STATUS_CLEAR},
                               {"RULE_B", D::STATUS_VIOLATED}}));
    d->clear();
    EXPECT_TRUE(d->history().empty());
    EXPECT_FALSE(d->has_rule("RULE_A"));
}

TEST(Profiler, PhasesInOrderOfFirstStartWithTheirScopeCounts) {
    // The profile is shared by the whole process, so phases recorded earlier would upset the count
    // and order below.
    KOVA_REPORT::reset_profile();
    {
        KOVA_REPORT_PROFILER outer("augmenting nodes", true);
        { KOVA_REPORT_PROFILER inner("labline indexer", true); }
        { KOVA_REPORT_PROFILER inner("labline indexer", true); }
        { KOVA_REPORT_PROFILER off("not recorded", false); }
    }
    { KOVA_REPORT_PROFILER again("augmenting nodes", true); }
    std::vector<KOVA_REPORT_PHASE> phases = KOVA_REPORT::get_profile();
    // A phase is entered once per name, and the profiler created with false adds none, so five
    // scopes give two phases.
    ASSERT_EQ(phases.size(), 2u);
    // The outer phase comes first though it ends after the inner ones, so the order follows the
    // start of a scope and not its end.
    EXPECT_EQ(phases[0].name, "augmenting nodes");
    // The later scope of the same name adds to the existing entry and leaves its place in the list
    // unchanged.
    EXPECT_EQ(phases[0].count, 2u);
    EXPECT_EQ(phases[1].name, "labline indexer");
    EXPECT_EQ(phases[1].count, 2u);
    for (const auto& p : phases)
        EXPECT_GE(p.seconds, 0.0);
    KOVA_REPORT::reset_profile();
    EXPECT_TRUE(KOVA_REPORT::get_profile().empty());
}

} // namespace
