// Names as the layer hands them over, end to end: names Windows would reinterpret, characters
// it forbids, long paths, case, and the source root itself.
#include "mounted_test.h"
#include "parlin_process.h"
#include "protocol/codec.h"
#include "standin_controller.h"
#include "test_env.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace pt = parlin::testing;
namespace protocol = parlin::protocol;

// A FUSE path as a request field.
std::string P(const std::string &path) { return protocol::Encode(path); }

constexpr uint32_t kModeDir = 0040000;
constexpr uint32_t kModeType = 0170000;

class NamesE2E : public pt::MountedTest {
protected:
  // StartMounted with another source root.
  void StartOn(const std::wstring &root) {
    ASSERT_TRUE(process_.Start(pt::QuoteArgument(root) + L" X:", layer_.Environment()));
    started_ = true;
    ASSERT_TRUE(layer_.Accept());
    ASSERT_TRUE(layer_.WaitMain());
    ASSERT_TRUE(layer_.Mount());
    mounted_ = true;
  }
  uint32_t typeOf(const std::string &path) {
    auto reply = layer_.Call("getattr " + P(path));
    if (!reply || reply->rc != "0")
      return ~0u;
    return reply->Stat(0).value_or(protocol::StatRecord{}).mode & kModeType;
  }
  // The source entry in the extended form: Windows rewrites nothing in it.
  std::wstring exact(const std::wstring &rel) { return L"\\\\?\\" + (src_ / rel).wstring(); }
  bool existsExactly(const std::wstring &rel) {
    return ::GetFileAttributesW(exact(rel).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  std::string exactContent(const std::wstring &rel) {
    pt::UniqueHandle h(::CreateFileW(exact(rel).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
    if (!h)
      return "<cannot open>";
    char buf[256];
    DWORD got = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &got, nullptr))
      return "<cannot read>";
    return std::string(buf, got);
  }
  // The names a listing of `dir` hands to the filler, without "." and "..".
  std::vector<std::string> list(const std::string &dir) {
    auto reply = layer_.Call("readdir " + P(dir) + " 0 -1");
    std::vector<std::string> names;
    if (!reply || reply->rc != "0")
      return names;
    for (size_t i = 1; i < reply->fields.size(); i += 3) {
      std::string name = reply->Text(i);
      if (name != "." && name != "..")
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Creates, writes, releases: the handle never outlives the call.
  void createWith(const std::string &path, const std::string &data) {
    auto reply = layer_.Call("create " + P(path) + " 0644 0x502");
    ASSERT_TRUE(reply && reply->rc == "0" && !reply->fields.empty()) << path;
    const std::string fh = reply->fields[0];
    EXPECT_EQ(call("write " + P(path) + " 0 " + fh + " " + protocol::Encode(data)),
              std::to_string(data.size()))
        << path;
    EXPECT_EQ(rc("release " + P(path) + " " + fh), "0") << path;
  }
  std::string readAll(const std::string &path) {
    auto reply = layer_.Call("open " + P(path) + " 0");
    if (!reply || reply->rc != "0" || reply->fields.empty())
      return "<cannot open>";
    const std::string fh = reply->fields[0];
    auto data = layer_.Call("read " + P(path) + " 256 0 " + fh);
    rc("release " + P(path) + " " + fh);
    return data ? data->Text(0) : "<no reply>";
  }
};

// Without the extended form, nul, con and com1 are devices and "a." and "b " lose their ending:
// the data would go to a device or into another file.
TEST_F(NamesE2E, NamesWindowsWouldReinterpretAreOrdinaryFiles) {
  pt::WriteFile(src_ / "a", "plain a");
  pt::WriteFile(src_ / "b", "plain b");
  ASSERT_NO_FATAL_FAILURE(StartMounted());
  const std::vector<std::string> names = {"nul", "con", "com1", "a.", "b ", "aux.txt"};
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    createWith("/" + name, "data of " + name);
    EXPECT_EQ(exactContent(pt::Wide(name)), "data of " + name);
    EXPECT_EQ(readAll("/" + name), "data of " + name);
    auto st = layer_.Call("getattr " + P("/" + name));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->rc, "0");
    EXPECT_EQ(st->Stat(0).value_or(protocol::StatRecord{}).size,
              static_cast<int64_t>(8 + name.size()));
  }
  std::vector<std::string> listed = {"a", "a.", "aux.txt", "b", "b ", "com1", "con", "nul"};
  EXPECT_EQ(list("/"), listed);
  EXPECT_EQ(content("a"), "plain a");
  EXPECT_EQ(content("b"), "plain b");
  for (const std::string &name : names) {
    EXPECT_EQ(rc("unlink " + P("/" + name)), "0") << name;
    EXPECT_FALSE(existsExactly(pt::Wide(name))) << name;
  }
  EXPECT_EQ(list("/"), (std::vector<std::string>{"a", "b"}));
}

// A path of 300 characters and a short one take the same road: the ending "." survives both.
TEST_F(NamesE2E, LongAndShortPathsTakeTheSameConversion) {
  ASSERT_NO_FATAL_FAILURE(StartMounted());
  std::string deep;
  std::wstring wdeep;
  while ((src_.path().wstring() + wdeep).size() < 300) {
    deep += "/" + std::string(40, 'd');
    wdeep += L"\\" + std::wstring(40, L'd');
    ASSERT_EQ(rc("mkdir " + P(deep) + " 0755"), "0") << deep.size();
  }
  for (const std::string &dir : {std::string(), deep}) {
    SCOPED_TRACE(dir.size());
    createWith(dir + "/nul", "n");
    createWith(dir + "/x.", "x");
    const std::wstring wdir = dir.empty() ? std::wstring() : wdeep.substr(1) + L"\\";
    EXPECT_EQ(exactContent(wdir + L"nul"), "n");
    EXPECT_EQ(exactContent(wdir + L"x."), "x");
    EXPECT_FALSE(existsExactly(wdir + L"x"));
    EXPECT_EQ(list(dir.empty() ? "/" : dir).size(), dir.empty() ? 3u : 2u);
  }
}

// "a:b" is the Windows name a\uF03Ab, never the stream b of a file a.
TEST_F(NamesE2E, ForbiddenCharactersAreNamesNotStreams) {
  ASSERT_NO_FATAL_FAILURE(StartMounted());
  createWith("/a:b", "colon");
  createWith("/q?", "question");
  EXPECT_EQ(exactContent(L"a\xF03A"
                         L"b"),
            "colon");
  EXPECT_EQ(exactContent(L"q\xF03F"), "question");
  EXPECT_FALSE(existsExactly(L"a"));
  EXPECT_EQ(list("/"), (std::vector<std::string>{"a:b", "q?"}));
  EXPECT_EQ(readAll("/a:b"), "colon");
  EXPECT_EQ(call("getpath " + P("/A:B") + " 64 -1"), "0 " + P("/a:b"));
  EXPECT_EQ(rc("rename " + P("/a:b") + " " + P("/c|d")), "0");
  EXPECT_EQ(exactContent(L"c\xF07C"
                         L"d"),
            "colon");
  EXPECT_EQ(rc("unlink " + P("/c|d")), "0");
  EXPECT_EQ(rc("unlink " + P("/q?")), "0");
  EXPECT_EQ(list("/"), std::vector<std::string>{});
}

TEST_F(NamesE2E, GetpathGivesTheSourcesCaseAndKnowsItsBuffer) {
  pt::WriteFile(src_ / "Dir" / "Foo.txt", "x");
  ASSERT_NO_FATAL_FAILURE(StartMounted());
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"getpath /dir/FOO.TXT 64 -1", "0 /Dir/Foo.txt"},
      {"getpath / 64 -1", "0 /"},
      {"getpath /DIR 64 0", "0 /Dir"},
      {"getpath /missing 64 -1", "-2 ~"},
      {"getpath /dir/missing/x 64 -1", "-2 ~"},
      {"getpath /dir/foo.txt 12 -1", "-34 ~"}, // no room for the NUL
      {"getpath /dir/foo.txt 13 -1", "0 /Dir/Foo.txt"},
  };
  for (const Case &c : cases) {
    std::string reply = call(c.request);
    // A refused call leaves the buffer as it was (0xA5 bytes, no NUL): only the code counts.
    EXPECT_EQ(reply.substr(0, reply.find(' ')), c.reply.substr(0, c.reply.find(' '))) << c.request;
    if (c.reply[0] == '0') {
      EXPECT_EQ(reply, c.reply) << c.request;
    }
    EXPECT_EQ(reply.find("overrun"), std::string::npos) << c.request;
  }
  // Through the handle of an open file.
  auto opened = layer_.Call("open /DIR/foo.TXT 0");
  ASSERT_TRUE(opened && opened->rc == "0");
  EXPECT_EQ(call("getpath /DIR/foo.TXT 64 " + opened->fields[0]), "0 /Dir/Foo.txt");
  EXPECT_EQ(rc("release /DIR/foo.TXT " + opened->fields[0]), "0");
}

TEST_F(NamesE2E, CaseOnlyRenameAndLookupInAnyCase) {
  pt::WriteFile(src_ / "foo", "data");
  ASSERT_NO_FATAL_FAILURE(StartMounted());
  EXPECT_EQ(readAll("/FOO"), "data");
  EXPECT_EQ(rc("rename /foo /Foo"), "0");
  EXPECT_EQ(list("/"), std::vector<std::string>{"Foo"});
  EXPECT_EQ(call("getpath /FOO 64 -1"), "0 /Foo");
  EXPECT_EQ(content("Foo"), "data");
}

// The layer refuses to mount unless getattr("/") reports a directory, whatever the root is.
TEST_F(NamesE2E, RootIsADirectoryAsAFolder) {
  ASSERT_NO_FATAL_FAILURE(StartMounted());
  EXPECT_EQ(typeOf("/"), kModeDir);
  EXPECT_EQ(typeOf("/."), kModeDir);
}

TEST_F(NamesE2E, RootIsADirectoryAsADrive) {
  ASSERT_NO_FATAL_FAILURE(StartOn(src_.path().root_path().wstring()));
  EXPECT_EQ(typeOf("/"), kModeDir);
  EXPECT_EQ(typeOf("/."), kModeDir);
}

TEST_F(NamesE2E, RootIsADirectoryAsAShare) {
  // An administrative share of the temporary folder's drive, where the system offers one.
  const std::wstring drive = src_.path().root_name().wstring();
  const std::wstring share = L"\\\\localhost\\" + drive.substr(0, 1) + L"$\\";
  if (::GetFileAttributesW((share + L".").c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "no share reaches " << pt::Utf8(drive) << " here";
  ASSERT_NO_FATAL_FAILURE(StartOn(share));
  EXPECT_EQ(typeOf("/"), kModeDir);
}

} // namespace
