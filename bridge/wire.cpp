/*
 * Turns the text and numbers that come from the layer into Linux structures, and the mount options
 * into what libfuse takes. The parsers return nothing for input that does not fit, so a caller
 * never gets a half-filled result. Error numbers go through one table, which LinuxResult reaches
 * by way of LinuxErrno. SplitLayerOptions takes the owner ids out of the option lists, in the form
 * that ApplyOwner later writes over a stat. No function keeps state between calls.
 */
#include "wire.h"

#include "common/layer_errno.h"
#include "protocol/codec.h"
#include "protocol/stat_record.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace parlin::bridge {
namespace {

// The member name linux needs a strict language mode: in its GNU modes GCC predefines linux as a
// macro on this platform.
struct ErrnoPair {
  int windows;
  int linux;
};

// The layer's numbers against Linux's; any other is EIO.
constexpr ErrnoPair kErrnos[] = {
    {layer::kEPERM, EPERM},
    {layer::kENOENT, ENOENT},
    {layer::kESRCH, ESRCH},
    {layer::kEINTR, EINTR},
    {layer::kEIO, EIO},
    {layer::kENXIO, ENXIO},
    {layer::kE2BIG, E2BIG},
    {layer::kENOEXEC, ENOEXEC},
    {layer::kEBADF, EBADF},
    {layer::kECHILD, ECHILD},
    {layer::kEAGAIN, EAGAIN},
    {layer::kENOMEM, ENOMEM},
    {layer::kEACCES, EACCES},
    {layer::kEFAULT, EFAULT},
    {layer::kEBUSY, EBUSY},
    {layer::kEEXIST, EEXIST},
    {layer::kEXDEV, EXDEV},
    {layer::kENODEV, ENODEV},
    {layer::kENOTDIR, ENOTDIR},
    {layer::kEISDIR, EISDIR},
    {layer::kEINVAL, EINVAL},
    {layer::kENFILE, ENFILE},
    {layer::kEMFILE, EMFILE},
    {layer::kENOTTY, ENOTTY},
    {layer::kEFBIG, EFBIG},
    {layer::kENOSPC, ENOSPC},
    {layer::kESPIPE, ESPIPE},
    {layer::kEROFS, EROFS},
    {layer::kEMLINK, EMLINK},
    {layer::kEPIPE, EPIPE},
    {layer::kEDOM, EDOM},
    {layer::kERANGE, ERANGE},
    {layer::kEDEADLK, EDEADLK},
    {layer::kENAMETOOLONG, ENAMETOOLONG},
    {layer::kENOLCK, ENOLCK},
    {layer::kENOSYS, ENOSYS},
    {layer::kENOTEMPTY, ENOTEMPTY},
    {layer::kEILSEQ, EILSEQ},
    {layer::kEADDRINUSE, EADDRINUSE},
    {layer::kEADDRNOTAVAIL, EADDRNOTAVAIL},
    {layer::kEAFNOSUPPORT, EAFNOSUPPORT},
    {layer::kEALREADY, EALREADY},
    {layer::kEBADMSG, EBADMSG},
    {layer::kECANCELED, ECANCELED},
    {layer::kECONNABORTED, ECONNABORTED},
    {layer::kECONNREFUSED, ECONNREFUSED},
    {layer::kECONNRESET, ECONNRESET},
    {layer::kEDESTADDRREQ, EDESTADDRREQ},
    {layer::kEHOSTUNREACH, EHOSTUNREACH},
    {layer::kEIDRM, EIDRM},
    {layer::kEINPROGRESS, EINPROGRESS},
    {layer::kEISCONN, EISCONN},
    {layer::kELOOP, ELOOP},
    {layer::kEMSGSIZE, EMSGSIZE},
    {layer::kENETDOWN, ENETDOWN},
    {layer::kENETRESET, ENETRESET},
    {layer::kENETUNREACH, ENETUNREACH},
    {layer::kENOBUFS, ENOBUFS},
    {layer::kENODATA, ENODATA},
    {layer::kENOLINK, ENOLINK},
    {layer::kENOMSG, ENOMSG},
    {layer::kENOPROTOOPT, ENOPROTOOPT},
    {layer::kENOSR, ENOSR},
    {layer::kENOSTR, ENOSTR},
    {layer::kENOTCONN, ENOTCONN},
    {layer::kENOTRECOVERABLE, ENOTRECOVERABLE},
    {layer::kENOTSOCK, ENOTSOCK},
    {layer::kENOTSUP, ENOTSUP},
    {layer::kEOPNOTSUPP, EOPNOTSUPP},
    {layer::kEOVERFLOW, EOVERFLOW},
    {layer::kEOWNERDEAD, EOWNERDEAD},
    {layer::kEPROTO, EPROTO},
    {layer::kEPROTONOSUPPORT, EPROTONOSUPPORT},
    {layer::kEPROTOTYPE, EPROTOTYPE},
    {layer::kETIME, ETIME},
    {layer::kETIMEDOUT, ETIMEDOUT},
    {layer::kETXTBSY, ETXTBSY},
    {layer::kEWOULDBLOCK, EWOULDBLOCK},
};

// Nothing for text that is no number, which lets the caller pass the option on. A value whose low
// 32 bits are all ones is -1 in the width of an id and selects own: 4294967295 gives own, 1000
// gives 1000.
std::optional<uint32_t> OwnerValue(std::string_view value, uint32_t own) {
  auto n = protocol::ParseNumber(value);
  if (!n)
    return std::nullopt;
  return *n == UINT64_MAX || static_cast<uint32_t>(*n) == UINT32_MAX ? own
                                                                     : static_cast<uint32_t>(*n);
}

} // namespace

// Takes the number without its minus sign. Zero and negative values match no pair and so come out
// as EIO too. For example, 41 is the layer's kENOTEMPTY and gives ENOTEMPTY, which is 39 on Linux.
int LinuxErrno(int64_t windowsErrno) {
  for (auto [windows, linux] : kErrnos)
    if (windows == windowsErrno)
      return linux;
  return EIO;
}

// The sign is taken off for the lookup and put back after it: -41 becomes -39, while a byte count
// such as 4096 stays as it is.
int64_t LinuxResult(int64_t windowsResult) {
  return windowsResult < 0 ? -LinuxErrno(-windowsResult) : windowsResult;
}

// The mask removes every other flag, so O_RDWR | O_APPEND gives 2. O_RDONLY, and the remaining
// value of the two mode bits, give 0.
uint32_t LayerAccessMode(int linuxFlags) {
  switch (linuxFlags & O_ACCMODE) {
  case O_WRONLY:
    return 1;
  case O_RDWR:
    return 2;
  default:
    return 0;
  }
}

std::optional<struct stat> ParseStat(std::string_view field) {
  auto record = protocol::ParseStat(field);
  if (!record)
    return std::nullopt;
  // Zeroed first, so that members the record does not fill, padding included, hold no leftover
  // stack data.
  struct stat st {};
  st.st_dev = record->dev;
  st.st_ino = record->ino;
  st.st_mode = static_cast<mode_t>(record->mode);
  st.st_nlink = record->nlink;
  st.st_uid = static_cast<uid_t>(record->uid);
  st.st_gid = static_cast<gid_t>(record->gid);
  st.st_rdev = record->rdev;
  st.st_size = static_cast<off_t>(record->size);
  st.st_blksize = static_cast<blksize_t>(record->blksize);
  st.st_blocks = static_cast<blkcnt_t>(record->blocks);
  // Linux's stat has no creation time; the flags carry nothing Linux shows.
  for (auto [from, to] :
       {std::pair{&record->atim, &st.st_atim}, std::pair{&record->mtim, &st.st_mtim},
        std::pair{&record->ctim, &st.st_ctim}}) {
    // The pointer leads into st, so the times land in the structure returned below.
    to->tv_sec = from->sec;
    to->tv_nsec = from->nsec;
  }
  return st;
}

// Seven outputs are a count and two triples, so the first must read 2; a lone "0" is an empty
// folder. With no outputs at all the count is missing, and the test stops before size() - 1 could
// wrap.
std::optional<size_t> ListingCount(const std::vector<std::string> &outputs) {
  auto count = outputs.empty() ? std::nullopt : protocol::ParseNumber(outputs[0]);
  // Divided, not multiplied: a count near 2^64 / 3 would wrap round to the number of fields.
  if (!count || (outputs.size() - 1) % 3 != 0 || *count != (outputs.size() - 1) / 3)
    return std::nullopt;
  return static_cast<size_t>(*count);
}

// Members whose key does not occur stay 0, and if a key is repeated the last value wins.
std::optional<struct statvfs> ParseStatvfs(std::string_view field) {
  struct statvfs sv {};
  // There are three tables because the members have different types by name, and a pointer must
  // match the type of its member exactly.
  std::pair<std::string_view, unsigned long *> slots[] = {{"bsize", &sv.f_bsize},
                                                          {"frsize", &sv.f_frsize},
                                                          {"fsid", &sv.f_fsid},
                                                          {"flag", &sv.f_flag},
                                                          {"namemax", &sv.f_namemax}};
  std::pair<std::string_view, fsblkcnt_t *> blocks[] = {
      {"blocks", &sv.f_blocks}, {"bfree", &sv.f_bfree}, {"bavail", &sv.f_bavail}};
  std::pair<std::string_view, fsfilcnt_t *> files[] = {
      {"files", &sv.f_files}, {"ffree", &sv.f_ffree}, {"favail", &sv.f_favail}};
  bool ok = protocol::ForEachPair(field, [&](std::string_view key, std::string_view value) {
    auto n = protocol::ParseNumber(value);
    // This applies to unknown keys as well: their value is not stored, but it must still be a
    // number.
    if (!n)
      return false;
    for (auto &[name, slot] : slots)
      if (name == key)
        *slot = *n;
    for (auto &[name, slot] : blocks)
      if (name == key)
        *slot = *n;
    for (auto &[name, slot] : files)
      if (name == key)
        *slot = *n;
    return true;
  });
  if (!ok)
    return std::nullopt;
  return sv;
}

// The fields "!", "main", "opflags=4", "2" and two words give opflags 4 and an argv of two. The
// count must match the words that follow exactly, so a line cut short is refused.
std::optional<MainEvent> ParseMainEvent(std::string_view line) {
  auto fields = protocol::Split(line);
  if (fields.size() < 3 || fields[0] != "!" || fields[1] != "main")
    return std::nullopt;
  MainEvent event;
  // The keys end at the first field without an equals sign, which must be the count. Keys other
  // than opflags are skipped, so new ones can be added without breaking this parser.
  size_t i = 2;
  for (; i < fields.size() && fields[i].find('=') != std::string_view::npos; ++i) {
    if (fields[i].starts_with("opflags=")) {
      auto n = protocol::ParseNumber(fields[i].substr(8));
      if (!n)
        return std::nullopt;
      event.opflags = *n;
    }
  }
  auto argc = i < fields.size() ? protocol::ParseNumber(fields[i]) : std::nullopt;
  // If the keys ran to the end of the line there is no count, and the first test returns before
  // the subtraction could wrap below zero.
  if (!argc || fields.size() - i - 1 != *argc)
    return std::nullopt;
  for (++i; i < fields.size(); ++i) {
    // A bare null field becomes an empty string, so that later arguments keep their positions.
    auto word = fields[i] == "null" ? std::optional<std::string>("") : protocol::Decode(fields[i]);
    if (!word)
      return std::nullopt;
    event.argv.push_back(std::move(*word));
  }
  return event;
}

// The words "-o" and "uid=1000,ro,allow_other" set the owner's uid to 1000 and give fuseArgs "-o",
// "ro,allow_other", "-o", "default_permissions". When an id is given twice the last one wins.
LayerOptions SplitLayerOptions(const std::vector<std::string> &words, uint32_t ownUid,
                               uint32_t ownGid) {
  LayerOptions out;
  bool allowOther = false, defaultPermissions = false;
  // Gathers over all the lists, since the two options may stand in different -o words; the
  // decision waits until every word is read.
  auto note = [&](std::string_view option) {
    allowOther |= option == "allow_other";
    defaultPermissions |= option == "default_permissions";
  };
  auto takeList = [&](std::string_view list) {
    std::string kept;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view option = list.substr(0, comma);
      std::optional<uint32_t> owner;
      // The assignment is part of the test: when OwnerValue returns nothing, the option falls
      // through to the branch that keeps it.
      if (option.starts_with("uid=") && (owner = OwnerValue(option.substr(4), ownUid)))
        out.owner.uid = owner;
      else if (option.starts_with("gid=") && (owner = OwnerValue(option.substr(4), ownGid)))
        out.owner.gid = owner;
      else if (!option.empty()) // a uid or gid that is no number too: libfuse refuses it
        kept.append(kept.empty() ? "" : ",").append(option);
      note(option);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    // A list that held nothing but owner ids leaves no -o behind, which would otherwise take the
    // next word as its value.
    if (!kept.empty()) {
      out.fuseArgs.push_back("-o");
      out.fuseArgs.push_back(kept);
    }
  };
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    // The list is the next word, and the increment keeps the loop from reading it again. A final
    // "-o" with nothing after it fails this test and the next, and reaches fuseArgs unchanged.
    if (word == "-o" && i + 1 < words.size())
      takeList(words[++i]);
    else if (word.starts_with("-o") && word.size() > 2)
      takeList(word.substr(2));
    else if (word == "-s")
      out.singleThreaded = true;
    else if (word != "-f")
      out.fuseArgs.emplace_back(word);
  }
  // Other users reach the mount with the mounting user's rights unless the kernel checks
  // each entry's owner and mode.
  if (allowOther && !defaultPermissions) {
    out.fuseArgs.push_back("-o");
    out.fuseArgs.push_back("default_permissions");
  }
  return out;
}

// An id of 0 is a real override, to root; only an absent one leaves the stat's own value.
void ApplyOwner(struct stat &st, const OwnerOverride &owner) {
  if (owner.uid)
    st.st_uid = *owner.uid;
  if (owner.gid)
    st.st_gid = *owner.gid;
}

} // namespace parlin::bridge
