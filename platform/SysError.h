// Operating-system error numbers of the platform layer. Callers of the archive
// test and print Windows error numbers (a missing file is 2, a cancelled copy
// 1235), so every failure of our POSIX layer is mapped to one of them, kept as
// the calling thread's last error and turned into text here.
//
// Thread safety: the last error is per thread; everything else is stateless.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidDrive = 15;
constexpr uint32_t kErrorNotSameDevice = 17;
constexpr uint32_t kErrorNoMoreFiles = 18;
constexpr uint32_t kErrorWriteProtect = 19;
constexpr uint32_t kErrorNotReady = 21;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorLockViolation = 33;
constexpr uint32_t kErrorHandleEof = 38;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBrokenPipe = 109;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorNegativeSeek = 131;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr uint32_t kErrorFileTooLarge = 223;
constexpr uint32_t kErrorWaitTimeout = 258;
constexpr uint32_t kErrorDirectory = 267;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint32_t kErrorRequestAborted = 1235;
constexpr uint32_t kErrorTimeout = 1460;
constexpr uint32_t kErrorCantResolveFilename = 1921;

// Language ids of system texts: primary language | (sub-language << 10).
constexpr uint32_t kLangUserDefault = 0x400;
constexpr uint32_t kLangEnglish = 0x409;

// The calling thread's last error; 0 in a new thread.
uint32_t GetLastError();
void SetLastError(uint32_t error);

// Maps a POSIX errno to the Windows error number with the same meaning; an
// errno without an equivalent becomes kErrorGenFailure. ENOENT maps to
// kErrorFileNotFound: callers that can tell a missing directory use
// kErrorPathNotFound themselves.
uint32_t ErrorFromErrno(int err);

// The system's message text of an error number in the given language (a
// language id, or kLangUserDefault for the default language), ending with a
// line break as the system's texts do. Returns false, leaving *text alone,
// when there is no text for the number in that language. This layer holds the
// texts in English only: any other language asks fail.
bool SystemErrorText(uint32_t error, uint32_t lang_id, std::string* text);

}  // namespace platform
