// The calls parlin receives for each Windows operation through the stand-in's Windows-level
// requests, compared with those WinFsp's own layer makes (tests/sequences/call_sequences.txt,
// recorded from it and checked against it by tests/sequences/reallayer_check).
#include "mounted_test.h"
#include "parlin_process.h"
#include "standin_controller.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace pt = parlin::testing;

// One operation of the table: `real` labels it in failure messages, `standin` holds the requests
// sent in order, and `calls` the trace lines that all of those requests together must produce.
struct Step {
  std::string real;
  std::vector<std::string> standin;
  std::vector<std::string> calls;
};

// A group of steps with the source entries they need; `files` pairs a name with its text.
struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> dirs;
  std::vector<Step> steps;
};

// Reads the table line by line, adding each line to the latest case or step. So `case` must come
// before `file`, `dir` and `real`, and `real` before `standin` and the indented calls. A table
// that cannot be opened gives an empty list, which the test rejects.
std::vector<Case> ReadTable(const fs::path &path) {
  std::vector<Case> cases;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // This has to come first: an empty line has no line[0] worth testing, and an indented comment
    // would otherwise be taken for an expected call.
    if (line.find_first_not_of(' ') == std::string::npos ||
        line[line.find_first_not_of(' ')] == '#')
      continue;
    // Indentation marks an expected call. Only the leading spaces go; the rest must match the
    // trace exactly.
    if (line[0] == ' ') {
      cases.back().steps.back().calls.push_back(line.substr(line.find_first_not_of(' ')));
      continue;
    }
    size_t space = line.find(' ');
    std::string word = line.substr(0, space);
    // A word on its own is handled apart, because npos + 1 wraps to 0 and substr would return the
    // whole line.
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "case") {
      cases.push_back({rest, {}, {}, {}});
    } else if (word == "file") {
      // Only the first space splits, so the text may hold spaces: "a.txt two words" gives the name
      // "a.txt" and the text "two words".
      size_t split = rest.find(' ');
      cases.back().files.emplace_back(rest.substr(0, split), rest.substr(split + 1));
    } else if (word == "dir") {
      cases.back().dirs.push_back(rest);
    } else if (word == "real") {
      cases.back().steps.push_back({rest, {}, {}});
    } else if (word == "standin") {
      cases.back().steps.back().standin.push_back(rest);
    } else {
      // Not fatal, so one run reports every unreadable line.
      ADD_FAILURE() << "cannot read: " << line;
    }
  }
  return cases;
}

// Splits on white space; a run of spaces counts as one, so no word is empty.
std::vector<std::string> Words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;)
    words.push_back(w);
  return words;
}

// There is no SetUp here: the test starts the process itself, as the trace variable must be in its
// environment and the sources must exist first.
class CallSequencesE2E : public pt::MountedTest {
protected:
  // The lines the trace has gained since the last call.
  std::vector<std::string> NewTraceLines() {
    // Binary mode keeps traceRead_ a true byte offset: each line adds its length plus 1 for the
    // newline, so "ab" and "cde" move it on by 3 + 4 = 7.
    std::ifstream in(trace_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(traceRead_));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      traceRead_ += line.size() + 1;
      lines.push_back(line);
    }
    return lines;
  }

  // Sends a stand-in request of the table: `H = request` keeps the handle it answers; a word
  // naming a kept handle stands for it.
  void Send(const std::string &request) {
    // With H kept as 5, a later request "close H" is sent as "close 5".
    std::vector<std::string> words = Words(request);
    std::string keep;
    if (words.size() > 2 && words[1] == "=") {
      keep = words[0];
      words.erase(words.begin(), words.begin() + 2);
    }
    std::string text;
    for (const std::string &w : words) {
      auto handle = handles_.find(w);
      text += (text.empty() ? "" : " ") + (handle == handles_.end() ? w : handle->second);
    }
    auto reply = layer_.Call(text);
    ASSERT_TRUE(reply) << text;
    // Only a lost reply is fatal. A request may be answered with an error, since the test judges
    // the trace; a reply without fields keeps "0" as the handle.
    if (!keep.empty())
      handles_[keep] = reply->fields.empty() ? "0" : reply->fields[0];
  }

  // The trace lies beside the source folder, not in it, so it cannot turn up in a listing of the
  // mount.
  fs::path trace_ = src_.path().parent_path() / (src_.path().filename().string() + ".trace");
  size_t traceRead_ = 0;
  std::map<std::string, std::string> handles_;
};

TEST_F(CallSequencesE2E, StandinMakesTheRealLayersCalls) {
  std::vector<Case> cases = ReadTable(PARLIN_CALL_SEQUENCES);
  ASSERT_FALSE(cases.empty()) << PARLIN_CALL_SEQUENCES;
  // All cases share one source tree and one mount, so an entry left by an earlier case is still
  // there for the later ones.
  for (const Case &c : cases) {
    for (const std::string &d : c.dirs)
      fs::create_directories(src_ / d);
    for (const auto &[name, text] : c.files)
      pt::WriteFile(src_ / name, text);
  }
  std::vector<std::wstring> env = layer_.Environment();
  env.push_back(L"PARLIN_TRACE=" + trace_.wstring());
  ASSERT_TRUE(process_.Start(pt::QuoteArgument(src_.path().wstring()) + L" X:", env));
  started_ = true;
  ASSERT_TRUE(layer_.Accept());
  ASSERT_TRUE(layer_.WaitMain());
  ASSERT_TRUE(layer_.Mount());
  mounted_ = true;
  // The requesting program's identity as the real layer's simulated driver presents it: its
  // creates hand it to chown.
  ASSERT_TRUE(layer_.Send("ctx 65792 65792 0 0"));
  ASSERT_TRUE(layer_.WaitEvent("! ctx"));
  // Called for its side effect: traceRead_ moves past these lines, and the first step is compared
  // with its own calls alone.
  NewTraceLines(); // the start-up probes

  for (const Case &c : cases) {
    for (const Step &step : c.steps) {
      for (const std::string &request : step.standin)
        ASSERT_NO_FATAL_FAILURE(Send(request)) << c.name;
      // A mismatch does not stop the run. The read position has moved on anyway, so the next step
      // is still compared with its own lines.
      EXPECT_EQ(NewTraceLines(), step.calls) << "case " << c.name << ", " << step.real;
    }
  }
  // The error_code overload does not throw, so a trace that cannot be deleted does not fail the
  // test.
  std::error_code ec;
  fs::remove(trace_, ec);
}

} // namespace
