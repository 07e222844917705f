// Names as the layer hands them over, end to end: names Windows would reinterpret, characters
// it forbids, long paths, case, and the source root itself.
#include "mounted_test.h"
#include "parlin_process.h"
#include "standin_codec.h"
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
namespace sc = parlin::standin;

// A FUSE path as a request field.
std::string P(const std::string &path) { return sc::Encode(path); }

constexpr uint32_t kModeDir = 0040000;
constexpr uint32_t kModeType = 0170000;

class NamesE2E : public pt::MountedTest {
protected:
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
    EXPECT_EQ(call("write " + P(path) + " 0 " + fh + " " + sc::Encode(data)),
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
    EXPECT_EQ(st->Record(0)["size"], std::to_string(8 + name.size()));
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

} // namespace
