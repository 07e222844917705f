/*
 * Scans the words for -o lists, splits them at commas and folds each option into one result, left
 * to right, so later settings override earlier ones.
 */
#include "app/mount_options.h"

#include <charconv>
#include <string_view>

namespace parlin {
namespace {

// A later setting wins, as in the layer; the timeout is read as the number it gives.
void readOption(std::string_view option, MountOptions &out) {
  constexpr std::string_view kFileInfoTimeout = "FileInfoTimeout=";
  if (option == "ro" || option == "rw") {
    out.readOnly = option == "ro";
  } else if (option.starts_with(kFileInfoTimeout)) {
    std::string_view value = option.substr(kFileInfoTimeout.size());
    int timeout = 0;
    auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), timeout);
    // Trailing text is ignored, so "-1x" counts as -1; an empty, non-numeric or overflowing value
    // gives false, undoing an earlier -1.
    out.cachesFileData = err == std::errc() && end != value.data() && timeout == -1;
  }
}

void readList(std::string_view list, MountOptions &out) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    readOption(list.substr(0, comma), out);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
}

} // namespace

MountOptions readMountOptions(std::span<const std::string> words) {
  MountOptions out;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    // The list's word is consumed here; a final "-o" falls to the next branch as an empty list,
    // changing nothing.
    if (word == "-o" && i + 1 < words.size())
      readList(words[++i], out);
    else if (word.starts_with("-o"))
      readList(word.substr(2), out);
  }
  return out;
}

} // namespace parlin
