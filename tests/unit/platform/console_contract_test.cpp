// What every backend of the relay's console (platform/console.h) must do
// alike. The same cases run against the POSIX and the Windows file; what only
// one system can show is in posix_test.cpp or windows_test.cpp.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "support/console_capture.h"

namespace {

namespace support = testing_support;

TEST(Console, BytesReachTheOutputUnchanged) {
  // Bytes as they are, whatever the encoding (no code page conversion), "\n"
  // without a "\r" (no text-mode translation), text without a newline written
  // at once. Encoding the texts is the caller's business.
  const std::string message = "Tentando conex\xE3o\n - INV\xC1LIDO\nconex\xC3\xA3o\nFinalizando";
  support::ConsoleCapture capture;
  platform::WriteToConsole(message);
  // Without a window to act on this must do nothing, and certainly write no
  // bytes. (With one, it would minimize the console running the tests.)
  if (!support::ConsoleHasAWindow()) {
    platform::ShowConsoleWindow(platform::WindowCommand::Minimize);
    platform::ShowConsoleWindow(platform::WindowCommand::ShowNormal);
  }
  EXPECT_EQ(capture.Take(), message);
}

TEST(Console, MessagesFromManyThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 3000;
  std::string output;
  {
    support::ConsoleCapture capture;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int n = 0; n < kMessages; ++n) {
          // Lengths that vary, so a message split or merged shows.
          platform::WriteToConsole(std::to_string(t) + " " + std::to_string(n) + " " +
                                   std::string(static_cast<std::size_t>(n % 97), 'x') + "\n");
        }
      });
    }
    for (auto& writer : writers) writer.join();
    output = capture.Take();
  }
  ASSERT_FALSE(output.empty());
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(output);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    int t = -1;
    int n = -1;
    int used = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d%n", &t, &n, &used), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(n, next[static_cast<std::size_t>(t)]++) << line;
    EXPECT_EQ(line.substr(static_cast<std::size_t>(used)),
              " " + std::string(static_cast<std::size_t>(n % 97), 'x'));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kMessages);
  EXPECT_EQ(output.back(), '\n');
}

TEST(Console, WhatAThreadWritesWhileItHoldsTheConsoleLeavesInOrderWhenTheHoldEnds) {
  support::ConsoleCapture capture;
  {
    const platform::ConsoleHold hold;
    platform::WriteToConsole("narration\n");
    {
      const platform::ConsoleHold inner;
      platform::WriteToConsole("inner\n");
    }
    std::thread([] { platform::WriteToConsole("other thread\n"); }).join();
    EXPECT_EQ(capture.Take(), "other thread\n") << "only this thread's messages wait";
  }
  EXPECT_EQ(capture.Take(), "narration\ninner\n");
}

TEST(Console, KeyWaitReadsOneByteAndEndsAtEndOfInput) {
  int first = 0;
  int second = 0;
  int at_end = 0;
  {
    const support::StandardInputFrom input("\xE9k");
    first = platform::WaitForKeyPress();
    second = platform::WaitForKeyPress();
    at_end = platform::WaitForKeyPress();
  }
  EXPECT_EQ(first, 0xE9);
  EXPECT_EQ(second, 'k');
  EXPECT_EQ(at_end, -1);
}

}  // namespace
