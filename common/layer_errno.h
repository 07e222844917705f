// The errno numbering of WinFsp's FUSE layer: the Windows C run-time's, with its POSIX
// supplement from 100 on. parlin.exe's operations return it, negated; the stand-in carries it
// over the channel and the bridge translates it to Linux's. One list for all of them.
#pragma once

namespace parlin::layer {

// Names the layer's error numbers as plain int constants, which the bridge pairs one by one with
// the Linux macros in its errno table. The k prefix is needed there: with the system's errno
// header included, a constant called ENOENT would be replaced by the macro's number before the
// compiler saw it. A constant added here also needs a pair in that table, or the bridge turns it
// into EIO.
inline constexpr int kEPERM = 1;
inline constexpr int kENOENT = 2;
inline constexpr int kESRCH = 3;
inline constexpr int kEINTR = 4;
inline constexpr int kEIO = 5;
inline constexpr int kENXIO = 6;
inline constexpr int kE2BIG = 7;
inline constexpr int kENOEXEC = 8;
inline constexpr int kEBADF = 9;
inline constexpr int kECHILD = 10;
// Differs from kEWOULDBLOCK here, while Linux has one number for both.
inline constexpr int kEAGAIN = 11;
inline constexpr int kENOMEM = 12;
inline constexpr int kEACCES = 13;
inline constexpr int kEFAULT = 14;
inline constexpr int kEBUSY = 16;
inline constexpr int kEEXIST = 17;
inline constexpr int kEXDEV = 18;
inline constexpr int kENODEV = 19;
inline constexpr int kENOTDIR = 20;
inline constexpr int kEISDIR = 21;
inline constexpr int kEINVAL = 22;
inline constexpr int kENFILE = 23;
inline constexpr int kEMFILE = 24;
inline constexpr int kENOTTY = 25;
// Linux has ETXTBSY at 26, the number passed over here; the layer's is 139.
inline constexpr int kEFBIG = 27;
inline constexpr int kENOSPC = 28;
inline constexpr int kESPIPE = 29;
inline constexpr int kEROFS = 30;
inline constexpr int kEMLINK = 31;
inline constexpr int kEPIPE = 32;
inline constexpr int kEDOM = 33;
inline constexpr int kERANGE = 34;
// Up to 34 the numbers agree with Linux's; from here on they part. An untranslated 36 would read
// as ENAMETOOLONG on Linux, and 38 as ENOSYS.
inline constexpr int kEDEADLK = 36;
inline constexpr int kENAMETOOLONG = 38;
inline constexpr int kENOLCK = 39;
inline constexpr int kENOSYS = 40;
inline constexpr int kENOTEMPTY = 41;
inline constexpr int kEILSEQ = 42;

// These overlap other Linux errors: 100 is ENETDOWN there, but kENETDOWN is 116 here.
inline constexpr int kEADDRINUSE = 100;
inline constexpr int kEADDRNOTAVAIL = 101;
inline constexpr int kEAFNOSUPPORT = 102;
inline constexpr int kEALREADY = 103;
inline constexpr int kEBADMSG = 104;
inline constexpr int kECANCELED = 105;
inline constexpr int kECONNABORTED = 106;
inline constexpr int kECONNREFUSED = 107;
inline constexpr int kECONNRESET = 108;
inline constexpr int kEDESTADDRREQ = 109;
inline constexpr int kEHOSTUNREACH = 110;
inline constexpr int kEIDRM = 111;
inline constexpr int kEINPROGRESS = 112;
inline constexpr int kEISCONN = 113;
inline constexpr int kELOOP = 114;
inline constexpr int kEMSGSIZE = 115;
inline constexpr int kENETDOWN = 116;
inline constexpr int kENETRESET = 117;
inline constexpr int kENETUNREACH = 118;
inline constexpr int kENOBUFS = 119;
inline constexpr int kENODATA = 120;
inline constexpr int kENOLINK = 121;
inline constexpr int kENOMSG = 122;
inline constexpr int kENOPROTOOPT = 123;
inline constexpr int kENOSR = 124;
inline constexpr int kENOSTR = 125;
inline constexpr int kENOTCONN = 126;
inline constexpr int kENOTRECOVERABLE = 127;
inline constexpr int kENOTSOCK = 128;
// This and kEOPNOTSUPP are two numbers here but one on Linux, so the translation cannot be
// reversed.
inline constexpr int kENOTSUP = 129;
inline constexpr int kEOPNOTSUPP = 130;
// 131 has no constant, so LinuxErrno answers EIO for it.
inline constexpr int kEOVERFLOW = 132;
inline constexpr int kEOWNERDEAD = 133;
inline constexpr int kEPROTO = 134;
inline constexpr int kEPROTONOSUPPORT = 135;
inline constexpr int kEPROTOTYPE = 136;
inline constexpr int kETIME = 137;
inline constexpr int kETIMEDOUT = 138;
inline constexpr int kETXTBSY = 139;
inline constexpr int kEWOULDBLOCK = 140;

} // namespace parlin::layer
