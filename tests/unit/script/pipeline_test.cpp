// Pipelines that stream: the pipe between two stages stays within its capacity however much
// crosses it, its ends report a broken pipe and the end of the stream, and whole sessions pass
// big files through stages, stop a writer nobody reads and keep each stage's changes its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "script/stages.h"
#include "script_fixture.h"

namespace mfs::script {
namespace {

TEST(StagePipe, CarriesEveryByteWithinItsCapacity) {
  constexpr size_t kCapacity = 4096;
  constexpr size_t kTotal = 3 << 20;
  RunToken token;
  RunToken::Hold hold(token);
  StagePipe pipe(token, kCapacity);
  int64_t written = 0;  // by whole writes, so never more than has entered the pipe
  int64_t read = 0;
  int64_t mostInFlight = 0;
  std::string received;
  {
    StageThreads threads(token);
    ASSERT_TRUE(threads.Start([&] {
      std::string chunk(10000, '\0');
      for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); ++i) {
          chunk[i] = static_cast<char>((sent + i) % 251);
        }
        ASSERT_TRUE(pipe.WriteEnd().Write(chunk));
        written += static_cast<int64_t>(chunk.size());
      }
      pipe.CloseWriter();
    }));
    char buffer[7000];
    for (;;) {
      auto n = pipe.ReadEnd().Read(buffer);
      if (!n) {
        EXPECT_TRUE(n.error().Is(ErrEOF())) << n.error().Message();
        break;
      }
      // The writer runs only while this side waits, so the counts are exact here.
      mostInFlight = std::max(mostInFlight, written - read);
      read += static_cast<int64_t>(*n);
      received.append(buffer, *n);
    }
  }
  ASSERT_EQ(received.size(), (kTotal + 9999) / 10000 * 10000);
  for (size_t i = 0; i < received.size(); i += 4093) {
    ASSERT_EQ(received[i], static_cast<char>(i % 251)) << i;
  }
  EXPECT_LE(mostInFlight, static_cast<int64_t>(kCapacity));
  EXPECT_GT(mostInFlight, 0);
}

TEST(StagePipe, AWriterWhoseReaderWentFindsABrokenPipe) {
  RunToken token;
  RunToken::Hold hold(token);
  StagePipe pipe(token, 16);
  Status late;
  {
    StageThreads threads(token);
    ASSERT_TRUE(threads.Start([&] { late = pipe.WriteEnd().Write(std::string(1000, 'x')); }));
    char buffer[4];
    ASSERT_TRUE(pipe.ReadEnd().Read(buffer));
    pipe.CloseReader();
  }
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "Broken pipe");
}

constexpr size_t kBig = 20 << 20;

std::string BigText() {
  std::string text;
  text.reserve(kBig);
  for (size_t i = 0; text.size() < kBig; ++i) {
    text += "line " + std::to_string(i) + " zzzz\n";
  }
  return text;
}

TEST(SessionPipelines, StreamBigFilesThroughEveryStage) {
  auto tree = NewMemoryFileTree();
  const std::string big = BigText();
  Put(*tree, "/big", big);
  const SessionResult result = RunSession(*tree,
                                          "cat /big | cat > /copy; echo $?\n"
                                          "cat /big | tr z y | cat > /copy2; echo $?\n"
                                          "base64 /big | base64 -d > /copy3; echo $?\n"
                                          "echo $(cat /big | wc -c)\n");
  EXPECT_EQ(result.output, "0\n0\n0\n" + std::to_string(big.size()) + "\n");
  EXPECT_TRUE(Contents(*tree, "/copy") == big);
  std::string changed = big;
  std::replace(changed.begin(), changed.end(), 'z', 'y');
  EXPECT_TRUE(Contents(*tree, "/copy2") == changed);
  EXPECT_TRUE(Contents(*tree, "/copy3") == big);
}

TEST(SessionPipelines, EndWithTheLastStageAndKeepEachStageToItself) {
  struct Case {
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      // A writer that nobody reads any more stops, as at sh's broken pipe.
      {"while :; do echo y; done | read v; echo done $?\n", "done 0\n"},
      {"cat /big | false; echo $?\nfalse | cat; echo $?\n", "1\n0\n"},
      {"! cat /big | false; echo $?\n", "0\n"},
      {"x=1; x=2 | x=3; echo $x; cd / | cd /nowhere; pwd\n",
       "1\nsh: 1: cd: can't cd to /nowhere\n/\n"},
      {"{ echo a | cat; echo b; } | cat | cat\n", "a\nb\n"},
      {"f() { echo \"in $1\" | cat; }; f x | cat\n", "in x\n"},
      {"echo $(echo in | cat) $(printf '%s' out | cat)\n", "in out\n"},
      // Each stage reads its own here-document, whichever stage opens its own first.
      {"cat <<A | cat - <<B | cat\na\nA\nb\nB\necho after\n", "b\nafter\n"},
  };
  auto tree = NewMemoryFileTree();
  Put(*tree, "/big", std::string(1 << 20, 'z'));
  for (const Case& c : cases) {
    EXPECT_EQ(RunSession(*tree, c.input).output, c.output) << c.input;
  }
}

// The file keeps every byte the last stage wrote, whatever its status, as dash's open file does.
TEST(SessionPipelines, AFailedLastStageKeepsWhatItWrote) {
  auto tree = NewMemoryFileTree();
  Put(*tree, "/big", BigText());
  Put(*tree, "/f", "old\n");
  SessionResult result = RunSession(*tree, "cat /big | { cat; false; } > /f; echo $?\n");
  EXPECT_EQ(result.output, "1\n");
  EXPECT_EQ(Contents(*tree, "/f"), BigText());
  RunSession(*tree, "cat /big | cat /nosuch > /f\n");
  EXPECT_EQ(Contents(*tree, "/f"), "");
}

// Copies of the state share their values: nesting subshells, stages and substitutions around a
// variable a quarter of the budget costs its names, while every new value still counts.
TEST(SessionPipelines, NestedCopiesShareABigVariable) {
  auto tree = NewMemoryFileTree();
  const SessionResult result = RunSession(*tree,
                                          "x=0123456789abcdef; for i in 1 2 3 4 5 6 7 8 9 10 11 12 "
                                          "13 14 15 16; do x=$x$x; done; echo ${#x}\n"
                                          "( ( (echo ${#x} | cat) | cat) | (cat | cat) )\n"
                                          "y=$( ( (echo $(echo ${#x} | cat) | cat) ) ); echo $y\n"
                                          "f() { echo \"$1\" | cat | wc -c; }; f \"$x\" | cat\n"
                                          "(x=$x$x; (x=$x$x)); echo status $?\n",
                                          FindBuiltin, 4096, SessionBounds{.memoryBytes = 4 << 20});
  EXPECT_EQ(result.output.substr(0, 32), "1048576\n1048576\n1048576\n1048577\n") << result.output;
  EXPECT_NE(result.output.find("out of memory"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.substr(result.output.size() - 9), "status 2\n");
}

}  // namespace
}  // namespace mfs::script
