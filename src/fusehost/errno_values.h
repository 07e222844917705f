// The errno values a file system hands the layer, negated, in the Windows C run-time
// numbering the layer reads (not Linux's).
#pragma once

namespace parlin::fusehost {

inline constexpr int kEPERM = 1;
inline constexpr int kENOENT = 2;
inline constexpr int kEIO = 5;
inline constexpr int kEBADF = 9;
inline constexpr int kENOMEM = 12;
inline constexpr int kEACCES = 13;
inline constexpr int kEBUSY = 16;
inline constexpr int kEEXIST = 17;
inline constexpr int kEXDEV = 18;
inline constexpr int kENOTDIR = 20;
inline constexpr int kEISDIR = 21;
inline constexpr int kEINVAL = 22;
inline constexpr int kEMFILE = 24;
inline constexpr int kENOSPC = 28;
inline constexpr int kEROFS = 30;
inline constexpr int kEMLINK = 31;
inline constexpr int kERANGE = 34;
inline constexpr int kENAMETOOLONG = 38;
inline constexpr int kENOSYS = 40;
inline constexpr int kENOTEMPTY = 41;
inline constexpr int kELOOP = 114;

} // namespace parlin::fusehost
