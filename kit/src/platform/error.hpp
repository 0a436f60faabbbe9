#pragma once
// Failures are values: low-level operations return an IoError (a kind plus an
// errno or a carried text); everything above returns a French text.
#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

namespace corvane {

template <class T>
using Result = std::expected<T, std::string>;

// The failure of any Result with this text.
inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

enum class ErrorKind {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable,
  NetworkDown, BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory,
  DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle,
  InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable,
  QuotaExceeded, FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock,
  CrossesDevices, TooManyLinks, InvalidFilename, ArgumentListTooLong, Interrupted,
  Unsupported, UnexpectedEof, OutOfMemory, InProgress, Other, Uncategorized,
};

// The one-word name of a kind, as lease messages show it ("PermissionDenied").
std::string_view error_kind_name(ErrorKind kind);
// The standard mapping of an errno value to a kind.
ErrorKind error_kind_from_errno(int code);

class IoError {
 public:
  static IoError from_errno(int code);
  static IoError last() { return from_errno(errno); }
  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  // The carried text, or the system's message followed by " (os error N)".
  std::string display() const;

  friend IoError io_error_from_message(ErrorKind kind, std::string text);
  friend IoError io_error_from_error(ErrorKind kind, const IoError& inner);

 private:
  ErrorKind kind_ = ErrorKind::Other;
  int code_ = 0;
  std::string text_;
  bool has_text_ = false;
};

IoError io_error_from_message(ErrorKind kind, std::string text);
IoError io_error_from_error(ErrorKind kind, const IoError& inner);

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace corvane
