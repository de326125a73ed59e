// The progress line: its text, its redrawing on a terminal and its silence
// elsewhere.
#include "cache/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "cache/kqcache.h"
#include "cache/summary.h"
#include "support/fd.h"
#include "support/message.h"

namespace {

// Worked rates: 1023 bytes in 0.01 s is 102300 B/s, shown as 99.9 KiB/s, while 0.005 s is under a
// hundredth and shows "-". 5 << 50 bytes stays in TiB, the largest unit, as 5120.0 TiB, and over
// 1024 s gives 5.0 TiB/s.
TEST(ProgressTest, Text) {
    struct Case {
        ProgressFigures figures;
        std::string text;
    };
    const double kMiB = 1024.0 * 1024;
    const Case cases[] = {
        {{0, 0, 0, 0, 0}, "0/0 containers, 0 files, 0 B, -"},
        {{1, 3, 12, 1023, 0.005}, "1/3 containers, 12 files, 1023 B, -"},
        {{1, 3, 12, 1023, 0.01}, "1/3 containers, 12 files, 1023 B, 99.9 KiB/s"},
        {{2, 3, 40, 1024, 2}, "2/3 containers, 40 files, 1.0 KiB, 512 B/s"},
        {{2, 3, 40, static_cast<int64_t>(10 * kMiB), 2},
         "2/3 containers, 40 files, 10.0 MiB, 5.0 MiB/s"},
        {{5, 5, 123456, 3LL << 30, 3}, "5/5 containers, 123456 files, 3.0 GiB, 1.0 GiB/s"},
        {{5, 5, 1, 5LL << 50, 1024}, "5/5 containers, 1 files, 5120.0 TiB, 5.0 TiB/s"},
    };
    for (const Case &c : cases) EXPECT_EQ(format_progress(c.figures), c.text);
}

// Global because ProgressClock is a plain function pointer and cannot carry state.
double fake_now = 0;
double FakeClock() { return fake_now; }

// Stops at end of file or on a failed read. The descriptors here are non-blocking, so an empty one
// fails with EAGAIN and the text read so far is returned.
std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// A pipe is no terminal, so nothing is written and no tool_message_prelude is installed.
TEST(ProgressTest, NothingWhenNotATerminal) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    UniqueFd in(fds[0]), out(fds[1]);
    progress_start(out.get(), FakeClock);
    run_summary = RunSummary();
    run_summary.candidates = 5;
    progress_update();
    progress_clear();
    EXPECT_EQ(tool_message_prelude, nullptr);
    progress_finish();
    EXPECT_EQ(Drain(in.get()), "");
    run_summary = RunSummary();
}

// Drawn at once, then not again within a quarter of a second; a message
// clears it first; finishing clears it.
TEST(ProgressTest, RedrawnOnATerminalAtMostFourTimesASecond) {
    // The slave is the terminal handed to progress_start. Raw mode keeps the tty from altering the
    // bytes, and the non-blocking master lets Drain end.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    UniqueFd m(master), s(slave);
    struct termios raw;
    ASSERT_EQ(tcgetattr(s.get(), &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(s.get(), TCSANOW, &raw), 0);
    ASSERT_EQ(fcntl(m.get(), F_SETFL, O_NONBLOCK), 0);

    container_table.assign(3, empty_container(101));
    run_summary = RunSummary();
    fake_now = 100;
    progress_start(s.get(), FakeClock);
    run_summary.containers_processed = 1;
    run_summary.candidates = 10;
    run_summary.candidate_bytes = 2048;
    // With three table entries and 2048 bytes one second after the start, the first update draws
    // at once: 2.0 KiB/s.
    fake_now = 101;
    progress_update();
    const std::string first = "1/3 containers, 10 files, 2.0 KiB, 2.0 KiB/s";
    EXPECT_EQ(Drain(m.get()), "\r" + first);

    run_summary.candidates = 11;
    // 0.2 s after the last drawing is under a quarter second. At 101.25 the line is drawn: 2048
    // bytes over 1.25 s is 1638.4 B/s, shown as 1.6 KiB/s.
    fake_now = 101.2;
    progress_update();
    EXPECT_EQ(Drain(m.get()), "");
    fake_now = 101.25;
    progress_update();
    const std::string second = "1/3 containers, 11 files, 2.0 KiB, 1.6 KiB/s";
    EXPECT_EQ(Drain(m.get()), "\r" + second);

    // A message clears the line; the next drawing waits for its time.
    ASSERT_NE(tool_message_prelude, nullptr);
    tool_message_prelude();
    EXPECT_EQ(Drain(m.get()), "\r" + std::string(second.size(), ' ') + "\r");
    run_summary.containers_processed = 3;
    // 101.3 is only 0.05 s after the drawing at 101.25, so clearing did not restart the interval.
    // At 102 the rate is 2048 bytes over 2 s, 1.0 KiB/s.
    fake_now = 101.3;
    progress_update();
    EXPECT_EQ(Drain(m.get()), "");
    fake_now = 102;
    progress_update();
    const std::string third = "3/3 containers, 11 files, 2.0 KiB, 1.0 KiB/s";
    EXPECT_EQ(Drain(m.get()), "\r" + third);

    progress_finish();
    EXPECT_EQ(Drain(m.get()), "\r" + std::string(third.size(), ' ') + "\r");
    EXPECT_EQ(tool_message_prelude, nullptr);
    progress_update();
    EXPECT_EQ(Drain(m.get()), "");
    // The table and summary are globals, so they are reset for other tests.
    container_table.clear();
    run_summary = RunSummary();
}

}  // namespace
