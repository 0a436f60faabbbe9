/*
 * Turns system error numbers and ready-made messages into IoError values, and those into French
 * text. An error number goes through IoError::from_errno, which stores it with its ErrorKind; the
 * sentence is made only when display is called. An error with a text of its own goes through
 * io_error_from_message, and display returns that text as it is. The kind and the sentence come
 * from two separate tables over the same numbers, so a newly supported number may need a line in
 * both.
 */
#include "platform/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/error_text.hpp"

namespace corvane {

// The names are literals, so the returned view stays valid for the life of the program. The switch
// has no default label, which lets a compiler warn about a kind added without a name.
std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::ConnectionReset: return "ConnectionReset";
    case ErrorKind::HostUnreachable: return "HostUnreachable";
    case ErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case ErrorKind::ConnectionAborted: return "ConnectionAborted";
    case ErrorKind::NotConnected: return "NotConnected";
    case ErrorKind::AddrInUse: return "AddrInUse";
    case ErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case ErrorKind::NetworkDown: return "NetworkDown";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::NotADirectory: return "NotADirectory";
    case ErrorKind::IsADirectory: return "IsADirectory";
    case ErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case ErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case ErrorKind::FilesystemLoop: return "FilesystemLoop";
    case ErrorKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::StorageFull: return "StorageFull";
    case ErrorKind::NotSeekable: return "NotSeekable";
    case ErrorKind::QuotaExceeded: return "QuotaExceeded";
    case ErrorKind::FileTooLarge: return "FileTooLarge";
    case ErrorKind::ResourceBusy: return "ResourceBusy";
    case ErrorKind::ExecutableFileBusy: return "ExecutableFileBusy";
    case ErrorKind::Deadlock: return "Deadlock";
    case ErrorKind::CrossesDevices: return "CrossesDevices";
    case ErrorKind::TooManyLinks: return "TooManyLinks";
    case ErrorKind::InvalidFilename: return "InvalidFilename";
    case ErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::InProgress: return "InProgress";
    case ErrorKind::Other: return "Other";
    case ErrorKind::Uncategorized: return "Uncategorized";
  }
  // Reached only by a value that is none of the kinds above, such as an integer cast to ErrorKind.
  return "Other";
}

// Several kinds are not produced here: InvalidData, WriteZero, UnexpectedEof and Other have no
// error number and must be given by the caller, for example through io_error_from_message.
ErrorKind error_kind_from_errno(int code) {
  switch (code) {
    // Two numbers share one kind, so the kind alone cannot tell them apart; system_error_text
    // keeps a separate sentence for each.
    case EPERM:
    case EACCES: return ErrorKind::PermissionDenied;
    case ENOENT: return ErrorKind::NotFound;
    case EINTR: return ErrorKind::Interrupted;
    case E2BIG: return ErrorKind::ArgumentListTooLong;
    // On Linux EWOULDBLOCK is the same number as EAGAIN; a case of its own would be a duplicate
    // label and would not compile.
    case EAGAIN: return ErrorKind::WouldBlock;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case EBUSY: return ErrorKind::ResourceBusy;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EXDEV: return ErrorKind::CrossesDevices;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETXTBSY: return ErrorKind::ExecutableFileBusy;
    case EFBIG: return ErrorKind::FileTooLarge;
    case ENOSPC: return ErrorKind::StorageFull;
    case ESPIPE: return ErrorKind::NotSeekable;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case EMLINK: return ErrorKind::TooManyLinks;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EDEADLK: return ErrorKind::Deadlock;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case ENOSYS: return ErrorKind::Unsupported;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case ELOOP: return ErrorKind::FilesystemLoop;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case ENETDOWN: return ErrorKind::NetworkDown;
    case ENETUNREACH: return ErrorKind::NetworkUnreachable;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ENOTCONN: return ErrorKind::NotConnected;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case EHOSTUNREACH: return ErrorKind::HostUnreachable;
    case EINPROGRESS: return ErrorKind::InProgress;
    case ESTALE: return ErrorKind::StaleNetworkFileHandle;
    case EDQUOT: return ErrorKind::QuotaExceeded;
    // Also taken by numbers that do have a sentence in system_error_text, such as EIO, EBADF or
    // EMFILE: a caller that must recognise those needs the number, not the kind.
    default: return ErrorKind::Uncategorized;
  }
}

// Takes the number as an argument and does not read errno, so the caller must save errno before
// another call can overwrite it.
IoError IoError::from_errno(int code) {
  IoError e;
  e.kind_ = error_kind_from_errno(code);
  e.code_ = code;
  return e;
}

std::string IoError::display() const {
  // Tests the flag and not whether the text is empty, so an error made with an empty message
  // displays as empty and does not fall through to the number.
  if (has_text_) return text_;
  // On Linux ENOENT is 2, which gives "aucun fichier ou dossier de ce type (os error 2)". The
  // number stays readable even when the sentence is a general one.
  return fmt::format("{} (os error {})", system_error_text(code_), code_);
}

// The system's own messages follow the process's locale, which is English
// wherever the program runs as a service; the page speaks French.
std::string system_error_text(int code) {
  // Numbers are matched by their symbolic names because their values differ between systems. The
  // sentences start in lower case and have no final stop, so they can stand inside a longer
  // message, as in IoError::display.
  switch (code) {
    case EPERM: return "opération non permise";
    case ENOENT: return "aucun fichier ou dossier de ce type";
    case ESRCH: return "processus introuvable";
    case EINTR: return "appel système interrompu";
    case EIO: return "erreur d'entrée-sortie";
    case ENXIO: return "périphérique ou adresse introuvable";
    case E2BIG: return "liste d'arguments trop longue";
    case ENOEXEC: return "format d'exécutable invalide";
    case EBADF: return "descripteur de fichier invalide";
    case ECHILD: return "aucun processus enfant";
    case EAGAIN: return "ressource temporairement indisponible";
    case ENOMEM: return "mémoire insuffisante";
    case EACCES: return "permission refusée";
    case EBUSY: return "périphérique ou ressource occupé";
    case EEXIST: return "le fichier existe déjà";
    case EXDEV: return "lien entre périphériques impossible";
    case ENOTDIR: return "n'est pas un dossier";
    case EISDIR: return "est un dossier";
    case EINVAL: return "argument invalide";
    case ENFILE: return "trop de fichiers ouverts sur le système";
    case EMFILE: return "trop de fichiers ouverts";
    case ETXTBSY: return "exécutable occupé";
    case EFBIG: return "fichier trop volumineux";
    case ENOSPC: return "plus d'espace disponible sur le périphérique";
    case ESPIPE: return "positionnement impossible";
    case EROFS: return "système de fichiers en lecture seule";
    case EMLINK: return "trop de liens";
    case EPIPE: return "tube rompu";
    case EDEADLK: return "interblocage évité";
    case ENAMETOOLONG: return "nom de fichier trop long";
    case ENOSYS: return "fonction non prise en charge";
    case ENOTEMPTY: return "dossier non vide";
    case ELOOP: return "trop de niveaux de liens symboliques";
    case EILSEQ: return "séquence d'octets invalide";
    case ENOTSOCK: return "n'est pas une socket";
    case EADDRINUSE: return "adresse déjà utilisée";
    case EADDRNOTAVAIL: return "adresse demandée indisponible";
    case ENETDOWN: return "réseau hors service";
    case ENETUNREACH: return "réseau inaccessible";
    case ECONNABORTED: return "connexion interrompue";
    case ECONNRESET: return "connexion réinitialisée par le correspondant";
    case ENOTCONN: return "socket non connectée";
    case ETIMEDOUT: return "délai de connexion dépassé";
    case ECONNREFUSED: return "connexion refusée";
    case EHOSTUNREACH: return "hôte inaccessible";
    case EINPROGRESS: return "opération en cours";
    case ESTALE: return "descripteur de fichier réseau périmé";
    case EDQUOT: return "quota disque dépassé";
    case ECANCELED: return "opération annulée";
    // A number without a sentence still gives a usable text: 200 becomes "erreur système 200".
    default: return fmt::format("erreur système {}", code);
  }
}

std::string system_error_text(const std::error_code& ec) {
  // Only in these two categories is the value looked up as a system error number. In another
  // category the same value can mean something else, and the table above would give a wrong
  // sentence.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return system_error_text(ec.value());
  // Other categories supply their own message, in whatever language they use.
  return ec.message();
}

// For errors that do not come from a system call, or whose text is already composed. No error
// number is set, so the kind is what callers can test.
IoError io_error_from_message(ErrorKind kind, std::string text) {
  IoError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  // This flag is what makes display return the text; without it the message would be stored but
  // not shown.
  e.has_text_ = true;
  return e;
}

// Gives an existing error another kind while keeping its wording. The inner error is flattened to
// text: its number survives only inside the sentence, as "(os error 2)", and is not copied into
// the new error's own number field.
IoError io_error_from_error(ErrorKind kind, const IoError& inner) {
  return io_error_from_message(kind, inner.display());
}

}  // namespace corvane
