// Any bytes on the channel from the stand-in, read as the bridge reads them (in pieces of any
// size) and handed to every parser of what the stand-in sends: a frame is taken whole or
// refused, nothing crashes or reads outside its field, the stream's walk ends, and no
// allocation grows beyond the protocol's limit (the run's -malloc_limit_mb).
#include "oracle.h"
#include "protocol/codec.h"
#include "protocol/frames.h"
#include "wire.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace protocol = parlin::protocol;
using namespace parlin::bridge;
using parlin::fuzz::check;

// The text-field rules both ends rely on, on whatever field came.
void checkField(std::string_view field) {
  std::string encoded = protocol::Encode(field);
  check(!encoded.empty() && std::none_of(encoded.begin(), encoded.end(),
                                         [](char c) { return c < 0x21 || c > 0x7E; }),
        "an encoded field is one printable word", field);
  auto decoded = protocol::Decode(encoded);
  check(decoded && *decoded == field, "a field decodes to what was encoded", field);
  if (auto text = protocol::Decode(field))
    check(text->size() <= field.size(), "decoding never grows a field", field);
  if (auto n = protocol::ParseNumber(field)) {
    check(protocol::ParseNumber(protocol::Hex(*n)) == n, "a number reads back from hex", field);
    check(protocol::ParseNumber(std::to_string(*n)) == n, "a number reads back from decimal",
          field);
  }
  if (auto t = protocol::ParseTime(field)) {
    auto again = protocol::ParseTime(protocol::FormatTime(t->sec, t->nsec));
    check(again && again->sec == t->sec && again->nsec == t->nsec, "a time reads back", field);
  }
  (void)ParseStat(field);
  (void)ParseStatvfs(field);
}

// A reply as the bridge's calls read it: the id, then the outputs, the listing's among them.
void checkReply(std::string_view header) {
  size_t sp = header.find(' ');
  (void)protocol::ParseNumber(header.substr(0, sp));
  if (sp == std::string_view::npos)
    return;
  std::vector<std::string> outputs;
  for (std::string_view f : protocol::Split(header.substr(sp + 1)))
    outputs.emplace_back(f);
  for (const std::string &f : outputs)
    checkField(f);
  if (outputs.empty())
    return;
  std::vector<std::string> afterRc(outputs.begin() + 1, outputs.end());
  if (auto count = ListingCount(afterRc))
    check(*count <= afterRc.size() / 3 && afterRc.size() == 1 + 3 * *count,
          "a listing holds every entry it counts", header);
}

void checkEvent(std::string_view header) {
  auto fields = protocol::Split(header);
  for (std::string_view f : fields)
    checkField(f);
  if (auto main = ParseMainEvent(header)) {
    std::vector<std::string> words;
    if (main->argv.size() > 2)
      words.assign(main->argv.begin() + 2, main->argv.end());
    LayerOptions options = SplitLayerOptions(words, 1000, 1000);
    check(options.fuseArgs.size() <= 2 * words.size() + 2, "options never multiply", header);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The reader gives the stream in pieces of a size the input chooses, as a pipe may.
  const size_t piece = in.ConsumeIntegralInRange<size_t>(1, 4096);
  std::vector<char> stream = in.ConsumeRemainingBytes<char>();
  size_t at = 0;
  auto read = [&](void *p, size_t n) {
    size_t got = std::min({n, piece, stream.size() - at});
    if (got > 0)
      std::memcpy(p, stream.data() + at, got);
    at += got;
    return got;
  };
  std::string body;
  for (size_t frames = 0;; ++frames) {
    check(frames <= stream.size() / (protocol::kLengthBytes + 1), "the walk ends");
    size_t before = at, capacity = body.capacity();
    protocol::FrameStatus status = protocol::ReadFrame(read, body);
    check(body.capacity() <= std::max(capacity, 2 * (at - before + protocol::kGrowStep)),
          "memory follows the bytes that came, not the length that was announced");
    if (status != protocol::FrameStatus::kFrame)
      break;
    check(!body.empty() && body.size() <= protocol::kMaxFrame && at - before == 4 + body.size(),
          "a frame is its length's bytes");
    auto parts = protocol::SplitFrame(body);
    check(parts.header.find('\0') == std::string_view::npos, "a header holds no NUL");
    if (!parts.header.empty()) {
      auto again = protocol::Frame(parts.header, parts.tail);
      check(again && *again == std::string_view(stream.data() + before, at - before),
            "a frame written again is the same bytes");
    }
    if (parts.header.starts_with("!"))
      checkEvent(parts.header);
    else
      checkReply(parts.header);
  }
  return 0;
}
