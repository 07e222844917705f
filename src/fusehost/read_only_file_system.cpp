#include "fusehost/read_only_file_system.h"

namespace parlin::fusehost {
namespace {

constexpr uint32_t kWriteOk = 0x2;

} // namespace

// The layer asks whether an entry may be deleted before it lets a program mark it so; a
// refusal only at the close that carries the delete out would go unreported.
int ReadOnlyFileSystem::Access(std::string_view path, uint32_t mask) {
  if (mask & (kDeleteOk | kWriteOk))
    return -kEROFS;
  return inner_.Access(path, mask);
}

int ReadOnlyFileSystem::Open(std::string_view path, int flags, FileHandle &fh) {
  if ((flags & kOAccessMode) != kORdonly || (flags & (kOTrunc | kOCreat | kOAppend))) {
    fh = kNoHandle;
    return -kEROFS;
  }
  return inner_.Open(path, flags, fh);
}

} // namespace parlin::fusehost
