/*
 * Runs the lidar demo program and the demo script as child processes and checks their exit status
 * and printed text. Demo builds the program's command line from build-time paths of the fake
 * sensor and the lidar node, then appends the case's arguments. Script writes a shell script into
 * a temporary folder so that a failing program can take a real one's place. Tests that let the
 * demo start set TMPDIR to a temporary folder, so the log directory the demo creates can be found
 * there. Exit status 2 marks a refused argument, and 1 marks a program that failed to start.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/childProcess.h"
#include "support/processFixtures.h"

namespace {

using pelno::test::ChildProcess;
using pelno::test::TemporaryFolder;

// A run killed by a signal yields -1, so it never matches the 0, 1 or 2 the tests expect.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::vector<std::string> Demo(std::vector<std::string> const& arguments) {
  // The sensor and node options come first and the case's arguments follow. For example,
  // Demo({"1", "1280"}) ends with "1 1280" after the --lidar-node path.
  std::vector<std::string> command{PELNO_LIDAR_DEMO_PROGRAM, "--fake-sensor", PELNO_FAKE_SENSOR_PROGRAM,
                                   "--lidar-node", PELNO_LIDAR_NODE_PROGRAM};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// An executable shell script in the folder.
std::string Script(TemporaryFolder const& folder, std::string const& name, std::string const& body) {
  auto const path = folder.Path() / name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its permissions change.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  // owner_all replaces the file's mode so the owner can execute it; without execute permission the
  // demo could not start the script.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

struct Refused {
  std::vector<std::string> arguments;
  std::string reason;
};

// A bad argument is named and followed by the usage, before anything starts; the
// script checks what it can before it builds anything.
TEST(DemoProgram, NamesABadArgumentAndShowsItsUsage) {
  // Each case must exit with 2 and print both its reason and the usage. The last case shows that a
  // fake sensor path that cannot run is refused as an argument too.
  std::vector<Refused> const cases = {
      {{"abc"}, "seconds must be a whole number from 1 to 86400, not 'abc'"},
      {{"-1"}, "seconds must be a whole number from 1 to 86400, not '-1'"},
      {{"0"}, "seconds must be a whole number from 1 to 86400, not '0'"},
      {{"2", "0"}, "lines-per-second must be a number above 0, not '0'"},
      {{"2", "fast"}, "lines-per-second must be a number above 0, not 'fast'"},
      {{"1", "2", "3"}, "too many arguments ('3')"},
      {{"--rate", "10"}, "unknown option '--rate'"},
      {{"--fake-sensor", "/nonexistent/pelno_fake_sensor"}, "cannot run /nonexistent/pelno_fake_sensor"},
  };
  for (auto const& refused : cases) {
    SCOPED_TRACE(refused.reason);
    ChildProcess demo(Demo(refused.arguments));
    EXPECT_EQ(ExitCode(demo.Wait()), 2);
    EXPECT_NE(demo.Output().find(refused.reason), std::string::npos) << demo.Output();
    EXPECT_NE(demo.Output().find("usage: "), std::string::npos) << demo.Output();
  }

  // The script's texts differ from the program's, because the script puts no upper bound on
  // seconds.
  std::vector<Refused> const scriptCases = {
      {{"abc"}, "seconds must be a whole number from 1, not 'abc'"},
      {{"-1"}, "seconds must be a whole number from 1, not '-1'"},
      {{"2", "0"}, "lines-per-second must be a number above 0, not '0'"},
      {{"1", "2", "3"}, "too many arguments ('3')"},
  };
  for (auto const& refused : scriptCases) {
    SCOPED_TRACE("script: " + refused.reason);
    std::vector<std::string> command{PELNO_DEMO_SCRIPT};
    command.insert(command.end(), refused.arguments.begin(), refused.arguments.end());
    ChildProcess script(command);
    EXPECT_EQ(ExitCode(script.Wait()), 2);
    EXPECT_NE(script.Output().find(refused.reason), std::string::npos) << script.Output();
    // The absence of any "Building" text shows that the arguments were refused before a build step
    // began.
    EXPECT_EQ(script.Output().find("Building"), std::string::npos) << script.Output();
  }
}

TEST(DemoProgram, HelpShowsTheUsage) {
  // Each const char* path is copied into a std::string, so SCOPED_TRACE and the command get owned
  // text for both programs.
  for (std::string const program : {PELNO_LIDAR_DEMO_PROGRAM, PELNO_DEMO_SCRIPT}) {
    SCOPED_TRACE(program);
    ChildProcess help({program, "--help"});
    EXPECT_EQ(ExitCode(help.Wait()), 0);
    EXPECT_NE(help.Output().find("usage: "), std::string::npos) << help.Output();
    EXPECT_NE(help.Output().find("lines-per-second"), std::string::npos) << help.Output();
  }
}

// When the fake sensor or the node cannot start, the demo says so with the program's
// own words.
TEST(DemoProgram, ShowsTheOwnErrorOfAProgramThatFailsToStart) {
  TemporaryFolder folder;
  // The substitute sensor writes an error to stderr and exits with 3 without listening. The demo
  // must relay both that status and that text, and end with 1.
  std::string const sensor = Script(folder, "sensor", "echo 'cannot bind: address in use' >&2; exit 3");
  ChildProcess withoutSensor({PELNO_LIDAR_DEMO_PROGRAM, "--fake-sensor", sensor, "--lidar-node",
                              PELNO_LIDAR_NODE_PROGRAM, "2"},
                             {"TMPDIR=" + folder.Path().string()});
  EXPECT_EQ(ExitCode(withoutSensor.Wait()), 1);
  EXPECT_NE(withoutSensor.Output().find("ended before it listened (exit status 3)"), std::string::npos)
      << withoutSensor.Output();
  EXPECT_NE(withoutSensor.Output().find("cannot bind: address in use"), std::string::npos) << withoutSensor.Output();

  // The fake sensor taken for the node refuses the node's ROS 2 arguments.
  ChildProcess withoutNode({PELNO_LIDAR_DEMO_PROGRAM, "--fake-sensor", PELNO_FAKE_SENSOR_PROGRAM, "--lidar-node",
                            PELNO_FAKE_SENSOR_PROGRAM, "2"},
                           {"TMPDIR=" + folder.Path().string()});
  EXPECT_EQ(ExitCode(withoutNode.Wait()), 1);
  EXPECT_NE(withoutNode.Output().find("The lidar node ended at start (exit status 2)"), std::string::npos)
      << withoutNode.Output();
  // The node's refusal text, printed by the fake sensor standing in as the node, must reach the
  // demo's output.
  EXPECT_NE(withoutNode.Output().find("unknown option '--ros-args'"), std::string::npos) << withoutNode.Output();
}

// A short run: lines and frames arrive, losses are accounted for, the node's log is
// in a fresh directory that the demo names.
TEST(DemoProgram, RunsTheNodeAgainstTheFakeSensorAndNamesItsLogDirectory) {
  TemporaryFolder folder;
  // The run lasts one second at 1280 lines per second.
  ChildProcess demo(Demo({"1", "1280"}), {"TMPDIR=" + folder.Path().string()});
  EXPECT_EQ(ExitCode(demo.Wait(std::chrono::seconds(60))), 0) << demo.Output();
  std::string const output = demo.Output();
  // The timeout is zero because the demo has already ended, so the logs line can only come from
  // output already captured.
  auto const logs = demo.WaitForLine("logs: ", std::chrono::milliseconds(0));
  ASSERT_TRUE(logs) << output;
  // The log directory must be created directly inside TMPDIR, not deeper.
  EXPECT_EQ(std::filesystem::path(*logs).parent_path(), folder.Path());
  EXPECT_NE(pelno::test::ReadFile(*logs + "/pelno_lidar_node.log").find("Pelno Lidar Node initialized"),
            std::string::npos);
  EXPECT_NE(output.find("node: activate done"), std::string::npos) << output;
  std::smatch received;
  ASSERT_TRUE(std::regex_search(output, received, std::regex("received ([0-9]+) lines and ([0-9]+) frames"))) << output;
  // Requiring more than 64 of the roughly 1280 lines sent is a loose floor that a slow machine can
  // still meet.
  EXPECT_GT(std::stoul(received[1]), 64u) << output;
  EXPECT_GT(std::stoul(received[2]), 0u) << output;
  // A line lost on a busy machine is named, never silent.
  bool const accounted = output.find("no line lost") != std::string::npos ||
                         (output.find("lost ") != std::string::npos && output.find("  the ") != std::string::npos);
  EXPECT_TRUE(accounted) << output;
}

}  // namespace
