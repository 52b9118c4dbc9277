/*
 * Tests small helpers: a reversed byte copy, thread naming, the timestamp used in file names, the
 * version, and RaiiThread. RaiiThread calls its task again and again on its own thread until the
 * task returns false or the worker is destroyed. It logs each exception the task throws and keeps
 * running.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <thread>

#include "pelno/sdk/utilities.h"
#include "pelno/sdk/version.h"
#include "support/logCapture.h"
#include "support/processFixtures.h"

using pelno::test::LogCapture;
using pelno::test::WaitUntil;
using pelno::utilities::RaiiThread;

namespace {

TEST(InverseMemcpy, CopiesBytesNDownToOne) {
  struct Case {
    std::vector<uint8_t> src;
    size_t n;
    std::vector<uint8_t> expected;  // dst after the call; it starts as four 0xEE bytes
  };
  // InverseMemcpy writes src[n-1] down to src[0] into dst[0] onward. For example, n 3 over 0A 0B
  // 0C 0D gives 0D 0C 0B, and n 0 writes nothing.
  std::vector<Case> const cases{
      {{0x0A, 0x0B, 0x0C, 0x0D}, 3, {0x0D, 0x0C, 0x0B, 0xEE}},
      {{0x01, 0x02}, 1, {0x02, 0xEE, 0xEE, 0xEE}},
      {{0x01}, 0, {0xEE, 0xEE, 0xEE, 0xEE}},
      {{0x00, 0x11, 0x22, 0x33, 0x44}, 4, {0x44, 0x33, 0x22, 0x11}},
  };
  for (auto const& c : cases) {
    // Prefilled, so bytes past n show as untouched.
    std::vector<uint8_t> dst(4, 0xEE);
    pelno::utilities::InverseMemcpy(dst.data(), c.src.data(), c.n);
    EXPECT_EQ(dst, c.expected) << "n = " << c.n;
  }
}

// A Linux thread name holds 15 characters plus its terminator, so longer names are cut to the
// first 15.
TEST(SetThreadName, KeepsTheFirstFifteenCharacters) {
  struct Case {
    std::string name;
    std::string expected;
  };
  std::vector<Case> const cases{{"abcdefghijklmnopqrst", "abcdefghijklmno"},
                                {"abcdefghijklmnop", "abcdefghijklmno"},
                                {"abcdefghijklmno", "abcdefghijklmno"},
                                {"rcv", "rcv"}};
  for (auto const& c : cases) {
    std::string seen;
    // Named on a thread of its own so the runner's thread keeps its name.
    std::thread([&] {
      pelno::utilities::SetThreadName(c.name);
      std::array<char, 16> buffer{};
      pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
      seen = buffer.data();
    }).join();
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(CurrentDateTime, IsTheLocalTimeInFileNameForm) {
  std::time_t const before = std::time(nullptr);
  std::string const stamp = pelno::utilities::CurrentDateTime();
  std::time_t const after = std::time(nullptr);
  // The stamp is parsed back as local time and must fall between the two clock readings taken
  // around it.
  ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})"))) << stamp;
  std::tm parsed{};
  ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%d_%H-%M-%S", &parsed), nullptr);
  // -1 lets mktime decide daylight saving itself, so the parse matches the local clock.
  parsed.tm_isdst = -1;
  std::time_t const when = std::mktime(&parsed);
  EXPECT_GE(when, before);
  EXPECT_LE(when, after);
}

TEST(Version, Is2_1_0) {
  EXPECT_EQ(pelno::sdk::GetVersion(), "2.1.0");
  EXPECT_EQ(pelno::sdk::version::GetSDKVersion(), "2.1.0");
  EXPECT_EQ(pelno::sdk::version::GetVersionMajor(), 2);
  EXPECT_EQ(pelno::sdk::version::GetVersionMinor(), 1);
  EXPECT_EQ(pelno::sdk::version::GetVersionPatch(), 0);
  EXPECT_EQ(pelno::sdk::version::GetVersionTweak(), 0);
}

TEST(RaiiThread, RepeatsTheTaskUntilDestroyed) {
  std::atomic<int> calls{0};
  {
    RaiiThread worker("repeat", [&] {
      ++calls;
      return true;
    });
    ASSERT_TRUE(WaitUntil([&] { return calls >= 3; }));
    // A task that keeps returning true never marks the work done.
    EXPECT_FALSE(worker.WorkDone());
  }
  // Destroying the worker stops it, so the count afterwards is known only to be at least 3.
  int const afterStop = calls;
  EXPECT_GE(afterStop, 3);
}

TEST(RaiiThread, TaskReturningFalseEndsTheWork) {
  std::atomic<int> calls{0};
  RaiiThread worker("once", [&] {
    ++calls;
    return false;
  });
  ASSERT_TRUE(WaitUntil([&] { return calls == 1 && worker.WorkDone(); }));
  EXPECT_EQ(calls, 1);
}

TEST(RaiiThread, LogsEveryFailedCallAndGoesOn) {
  struct Case {
    std::string name;
    std::function<void()> fail;
    std::wstring expected;
    // The number expected after DoWork@ in each console line for this kind of failure.
    int line;
  };
  std::vector<Case> const cases{
      {"w", [] { throw std::runtime_error("boom"); }, L"Task encountered error in worker 'w': boom", 42},
      {"w", [] { throw 42; }, L"Task encountered unkown error in worker 'w'.", 47},
      // Text that is not UTF-8 must not end the worker.
      {"w\xfe", [] { throw std::runtime_error("bad \xff"); }, L"Task encountered error in worker 'w\ufffd': bad \ufffd",
       42},
  };
  for (auto const& c : cases) {
    LogCapture capture;
    pelno::test::StdoutCapture console;
    std::atomic<int> calls{0};
    {
      RaiiThread worker(c.name, [&] {
        // Throws on the first three calls and returns false on the fourth, so the worker reaches
        // four calls only if it went on after every failure.
        if (++calls <= 3) c.fail();
        return false;
      });
      ASSERT_TRUE(WaitUntil([&] { return worker.WorkDone() && calls == 4; }));
    }
    int errors = 0;
    for (auto const& line : capture.Lines()) {
      if (line.severity == pelno::sdk::ERROR && line.message == c.expected) ++errors;
    }
    EXPECT_EQ(errors, 3);
    // Each error must also be written to stdout with its severity, a bracketed number and the
    // logging site.
    std::regex const written(R"(.* ERROR \[\d+\] \[DoWork@)" + std::to_string(c.line) + R"(\] Task encountered .*)");
    int writtenLines = 0;
    for (auto const& line : console.Lines()) writtenLines += std::regex_match(line, written) ? 1 : 0;
    EXPECT_EQ(writtenLines, 3);
  }
}

}  // namespace
