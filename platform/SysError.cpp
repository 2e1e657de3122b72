/*
 * Keeps each thread's last Windows-style error number, maps POSIX errno values onto those numbers
 * and looks up English message texts for them. ErrorFromErrno is a fixed switch. SystemErrorText
 * checks the language and then searches kTexts in order. SetLastError and GetLastError only write
 * and read a thread_local value, so an error set on one thread is never seen by another.
 */
#include "platform/SysError.h"

#include <cerrno>

namespace platform {

namespace {

// Zero-initialised in each thread, so every new thread starts with kErrorSuccess.
thread_local uint32_t t_last_error = 0;

// One table row: an error number and its text, both fixed at compile time.
struct ErrorText {
    uint32_t error;
    const char* text;
};

// The texts that the archive's error lines print; the system ends each with CR LF.
constexpr ErrorText kTexts[] = {
    {kErrorSuccess, "The operation completed successfully.\r\n"},
    {kErrorInvalidFunction, "Incorrect function.\r\n"},
    {kErrorFileNotFound, "The system cannot find the file specified.\r\n"},
    {kErrorPathNotFound, "The system cannot find the path specified.\r\n"},
    {kErrorTooManyOpenFiles, "The system cannot open the file.\r\n"},
    {kErrorAccessDenied, "Access is denied.\r\n"},
    {kErrorInvalidHandle, "The handle is invalid.\r\n"},
    {kErrorNotEnoughMemory, "Not enough storage is available to process this command.\r\n"},
    {kErrorInvalidDrive, "The system cannot find the drive specified.\r\n"},
    {kErrorNotSameDevice, "The system cannot move the file to a different disk drive.\r\n"},
    {kErrorNoMoreFiles, "There are no more files.\r\n"},
    {kErrorWriteProtect, "The media is write protected.\r\n"},
    {kErrorNotReady, "The device is not ready.\r\n"},
    {kErrorGenFailure, "A device attached to the system is not functioning.\r\n"},
    {kErrorSharingViolation,
     "The process cannot access the file because it is being used by another process.\r\n"},
    {kErrorLockViolation,
     "The process cannot access the file because another process has locked a portion of the "
     "file.\r\n"},
    {kErrorHandleEof, "Reached the end of the file.\r\n"},
    {kErrorNotSupported, "The request is not supported.\r\n"},
    {kErrorFileExists, "The file exists.\r\n"},
    {kErrorInvalidParameter, "The parameter is incorrect.\r\n"},
    {kErrorBrokenPipe, "The pipe has been ended.\r\n"},
    {kErrorDiskFull, "There is not enough space on the disk.\r\n"},
    {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {kErrorNegativeSeek,
     "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {kErrorDirNotEmpty, "The directory is not empty.\r\n"},
    {kErrorBusy, "The requested resource is in use.\r\n"},
    {kErrorAlreadyExists, "Cannot create a file when that file already exists.\r\n"},
    {kErrorFilenameExcedRange, "The filename or extension is too long.\r\n"},
    {kErrorFileTooLarge, "The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {kErrorWaitTimeout, "The wait operation timed out.\r\n"},
    {kErrorDirectory, "The directory name is invalid.\r\n"},
    {kErrorOperationAborted,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request.\r\n"},
    {kErrorIoDevice, "The request could not be performed because of an I/O device error.\r\n"},
    {kErrorRequestAborted, "The request was aborted.\r\n"},
    {kErrorTimeout, "This operation returned because the timeout period expired.\r\n"},
    {kErrorCantResolveFilename, "The name of the file cannot be resolved by the system.\r\n"},
};

}  // namespace

// Reads only the calling thread's copy.
uint32_t GetLastError() {
    return t_last_error;
}

// Writes only the calling thread's copy.
void SetLastError(uint32_t error) {
    t_last_error = error;
}

// Several errno values can share one number: EACCES, EPERM and EISDIR all give kErrorAccessDenied,
// and ENOSPC and EDQUOT both give kErrorDiskFull.
uint32_t ErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return kErrorSuccess;
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            // ENOTDIR means part of the path is not a directory, hence path not found rather than
            // file not found.
            return kErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR:
            return kErrorAccessDenied;
        case EBADF:
            return kErrorInvalidHandle;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        case EXDEV:
            return kErrorNotSameDevice;
        case EROFS:
            return kErrorWriteProtect;
        case ENXIO:
        case ENODEV:
            return kErrorNotReady;
        case EAGAIN:
            return kErrorLockViolation;
        case EEXIST:
            return kErrorFileExists;
        case EINVAL:
            return kErrorInvalidParameter;
        case EPIPE:
            return kErrorBrokenPipe;
        case ENOSPC:
        case EDQUOT:
            return kErrorDiskFull;
        case ENOTEMPTY:
            return kErrorDirNotEmpty;
        case EBUSY:
        case ETXTBSY:
            return kErrorBusy;
        case ENAMETOOLONG:
            return kErrorFilenameExcedRange;
        // Both mean a size past a limit, so both give kErrorFileTooLarge.
        case EFBIG:
        case EOVERFLOW:
            return kErrorFileTooLarge;
        case ETIMEDOUT:
            return kErrorTimeout;
        case ECANCELED:
            return kErrorOperationAborted;
        case EIO:
            return kErrorIoDevice;
        case ENOTSUP:
            return kErrorNotSupported;
        case ELOOP:
            return kErrorCantResolveFilename;
        // Any errno not listed, negative values included, gives kErrorGenFailure.
        default:
            return kErrorGenFailure;
    }
}

bool SystemErrorText(uint32_t error, uint32_t lang_id, std::string* text) {
    // The low 10 bits are the primary language. 0x409 gives 9 and kLangUserDefault 0x400 gives 0,
    // and both pass; 0x407 gives 7 and fails before the table is searched.
    const uint32_t primary = lang_id & 0x3FF;
    // Neutral (0) and English (9) primary languages have texts; others have none.
    if (primary != 0 && primary != 9) return false;
    // Linear search; every constant declared in SysError.h has a row, and any other number returns
    // false with *text unchanged.
    for (const ErrorText& e : kTexts) {
        if (e.error == error) {
            *text = e.text;
            return true;
        }
    }
    return false;
}

}  // namespace platform
