/*
 * Turns Linux error numbers into fixed lower-case English phrases without asking the C library, so
 * the wording does not depend on the locale. The phrases sit in a constant table where the
 * position is the error number; the comment beside an entry is only a reading aid.
 * errno_description does the range check and the lookup, and returns an empty view where there is
 * no phrase. errno_text builds on it and fills that gap with the number itself. Neither reads the
 * global errno: the caller passes the value it saved. The table is constant, so concurrent calls
 * need no lock.
 */
#include "serving/base/errno_text.h"

#include <array>

namespace serving::base {
namespace {

// Indexed by error number. The numbers are the same on every Linux
// architecture this program targets (x86-64 and i386). Empty entries are
// numbers Linux leaves unassigned.
constexpr std::array<std::string_view, 134> kTexts = {
    "",                                                   // 0
    "operation not permitted",                            // 1 EPERM
    "no such file or directory",                          // 2 ENOENT
    "no such process",                                    // 3 ESRCH
    "interrupted system call",                            // 4 EINTR
    "input/output error",                                 // 5 EIO
    "no such device or address",                          // 6 ENXIO
    "argument list too long",                             // 7 E2BIG
    "exec format error",                                  // 8 ENOEXEC
    "bad file descriptor",                                // 9 EBADF
    "no child processes",                                 // 10 ECHILD
    "resource temporarily unavailable",                   // 11 EAGAIN
    "cannot allocate memory",                             // 12 ENOMEM
    "permission denied",                                  // 13 EACCES
    "bad address",                                        // 14 EFAULT
    "block device required",                              // 15 ENOTBLK
    "device or resource busy",                            // 16 EBUSY
    "file exists",                                        // 17 EEXIST
    "invalid cross-device link",                          // 18 EXDEV
    "no such device",                                     // 19 ENODEV
    "not a directory",                                    // 20 ENOTDIR
    "is a directory",                                     // 21 EISDIR
    "invalid argument",                                   // 22 EINVAL
    "too many open files in system",                      // 23 ENFILE
    "too many open files",                                // 24 EMFILE
    "inappropriate ioctl for device",                     // 25 ENOTTY
    "text file busy",                                     // 26 ETXTBSY
    "file too large",                                     // 27 EFBIG
    "no space left on device",                            // 28 ENOSPC
    "illegal seek",                                       // 29 ESPIPE
    "read-only file system",                              // 30 EROFS
    "too many links",                                     // 31 EMLINK
    "broken pipe",                                        // 32 EPIPE
    "numerical argument out of domain",                   // 33 EDOM
    "numerical result out of range",                      // 34 ERANGE
    "resource deadlock avoided",                          // 35 EDEADLK
    "file name too long",                                 // 36 ENAMETOOLONG
    "no locks available",                                 // 37 ENOLCK
    "function not implemented",                           // 38 ENOSYS
    "directory not empty",                                // 39 ENOTEMPTY
    "too many levels of symbolic links",                  // 40 ELOOP
    "",                                                   // 41 unassigned
    "no message of desired type",                         // 42 ENOMSG
    "identifier removed",                                 // 43 EIDRM
    "channel number out of range",                        // 44 ECHRNG
    "level 2 not synchronized",                           // 45 EL2NSYNC
    "level 3 halted",                                     // 46 EL3HLT
    "level 3 reset",                                      // 47 EL3RST
    "link number out of range",                           // 48 ELNRNG
    "protocol driver not attached",                       // 49 EUNATCH
    "no csi structure available",                         // 50 ENOCSI
    "level 2 halted",                                     // 51 EL2HLT
    "invalid exchange",                                   // 52 EBADE
    "invalid request descriptor",                         // 53 EBADR
    "exchange full",                                      // 54 EXFULL
    "no anode",                                           // 55 ENOANO
    "invalid request code",                               // 56 EBADRQC
    "invalid slot",                                       // 57 EBADSLT
    "",                                                   // 58 unassigned
    "bad font file format",                               // 59 EBFONT
    "device not a stream",                                // 60 ENOSTR
    "no data available",                                  // 61 ENODATA
    "timer expired",                                      // 62 ETIME
    "out of streams resources",                           // 63 ENOSR
    "machine is not on the network",                      // 64 ENONET
    "package not installed",                              // 65 ENOPKG
    "object is remote",                                   // 66 EREMOTE
    "link has been severed",                              // 67 ENOLINK
    "advertise error",                                    // 68 EADV
    "srmount error",                                      // 69 ESRMNT
    "communication error on send",                        // 70 ECOMM
    "protocol error",                                     // 71 EPROTO
    "multihop attempted",                                 // 72 EMULTIHOP
    "rfs specific error",                                 // 73 EDOTDOT
    "bad message",                                        // 74 EBADMSG
    "value too large for defined data type",              // 75 EOVERFLOW
    "name not unique on network",                         // 76 ENOTUNIQ
    "file descriptor in bad state",                       // 77 EBADFD
    "remote address changed",                             // 78 EREMCHG
    "can not access a needed shared library",             // 79 ELIBACC
    "accessing a corrupted shared library",               // 80 ELIBBAD
    ".lib section in a.out corrupted",                    // 81 ELIBSCN
    "attempting to link in too many shared libraries",    // 82 ELIBMAX
    "cannot exec a shared library directly",              // 83 ELIBEXEC
    "invalid or incomplete multibyte or wide character",  // 84 EILSEQ
    "interrupted system call should be restarted",        // 85 ERESTART
    "streams pipe error",                                 // 86 ESTRPIPE
    "too many users",                                     // 87 EUSERS
    "socket operation on non-socket",                     // 88 ENOTSOCK
    "destination address required",                       // 89 EDESTADDRREQ
    "message too long",                                   // 90 EMSGSIZE
    "protocol wrong type for socket",                     // 91 EPROTOTYPE
    "protocol not available",                             // 92 ENOPROTOOPT
    "protocol not supported",                             // 93 EPROTONOSUPPORT
    "socket type not supported",                          // 94 ESOCKTNOSUPPORT
    "operation not supported",                            // 95 EOPNOTSUPP
    "protocol family not supported",                      // 96 EPFNOSUPPORT
    "address family not supported by protocol",           // 97 EAFNOSUPPORT
    "address already in use",                             // 98 EADDRINUSE
    "cannot assign requested address",                    // 99 EADDRNOTAVAIL
    "network is down",                                    // 100 ENETDOWN
    "network is unreachable",                             // 101 ENETUNREACH
    "network dropped connection on reset",                // 102 ENETRESET
    "software caused connection abort",                   // 103 ECONNABORTED
    "connection reset by peer",                           // 104 ECONNRESET
    "no buffer space available",                          // 105 ENOBUFS
    "transport endpoint is already connected",            // 106 EISCONN
    "transport endpoint is not connected",                // 107 ENOTCONN
    "cannot send after transport endpoint shutdown",      // 108 ESHUTDOWN
    "too many references: cannot splice",                 // 109 ETOOMANYREFS
    "connection timed out",                               // 110 ETIMEDOUT
    "connection refused",                                 // 111 ECONNREFUSED
    "host is down",                                       // 112 EHOSTDOWN
    "no route to host",                                   // 113 EHOSTUNREACH
    "operation already in progress",                      // 114 EALREADY
    "operation now in progress",                          // 115 EINPROGRESS
    "stale file handle",                                  // 116 ESTALE
    "structure needs cleaning",                           // 117 EUCLEAN
    "not a xenix named type file",                        // 118 ENOTNAM
    "no xenix semaphores available",                      // 119 ENAVAIL
    "is a named type file",                               // 120 EISNAM
    "remote i/o error",                                   // 121 EREMOTEIO
    "disk quota exceeded",                                // 122 EDQUOT
    "no medium found",                                    // 123 ENOMEDIUM
    "wrong medium type",                                  // 124 EMEDIUMTYPE
    "operation canceled",                                 // 125 ECANCELED
    "required key not available",                         // 126 ENOKEY
    "key has expired",                                    // 127 EKEYEXPIRED
    "key has been revoked",                               // 128 EKEYREVOKED
    "key was rejected by service",                        // 129 EKEYREJECTED
    "owner died",                                         // 130 EOWNERDEAD
    "state not recoverable",                              // 131 ENOTRECOVERABLE
    "operation not possible due to rf-kill",              // 132 ERFKILL
    "memory page has hardware error",                     // 133 EHWPOISON
};

}  // namespace

// Looks the number up without allocating. The view points at a string literal, so it stays valid
// for the whole run and may be kept by the caller. An empty result arises in two ways: the number
// lies outside the table, or its entry is blank, as at 0, 41 and 58. Zero therefore reads like an
// unknown number and not as a word for success. For example, 2 gives "no such file or directory",
// while 41 and 500 both give an empty view.
std::string_view errno_description(int err) {
  // The sign is tested first, so the cast only sees values that it leaves unchanged, and the
  // comparison with the unsigned size() mixes no signs. With 134 entries, 133 is the last number
  // to pass and 134 the first to be refused. The subscript below does no bounds check of its own
  // in an ordinary build, so this test is what keeps the read inside the table.
  if (err < 0 || static_cast<unsigned>(err) >= kTexts.size()) return {};
  // The blank entries count here, because they keep the later phrases aligned with their numbers.
  // Without the one at 41, error 42 would read "identifier removed" instead of "no message of
  // desired type", and everything after it would be off by one as well. The compiler would not
  // object to a list that is too short: the array's tail is then filled with empty views. Adding a
  // number past 133 needs the array size raised too.
  return kTexts[static_cast<unsigned>(err)];
}

// Gives a non-empty text for every int, so callers can append it to a message without a check. The
// result is an owned string and building it may allocate; code that must not allocate can call
// errno_description and handle the empty case itself. Since err is passed by value, a later change
// to the global errno, by the allocation for instance, does not affect the text.
std::string errno_text(int err) {
  std::string_view text = errno_description(err);
  // Emptiness is the only sign of a missing phrase, so a new table entry must not be blank if its
  // number is meant to have a text. The conversion is spelled out because std::string does not
  // convert implicitly from a string_view.
  if (!text.empty()) return std::string(text);
  // Keeps the number visible when there is no phrase: 41 gives "errno 41" and 200 gives "errno
  // 200". The sign is kept too, so a negated error code such as -5 comes out as "errno -5" and not
  // as the phrase for 5; callers holding such a code must negate it first to get the phrase.
  return "errno " + std::to_string(err);
}

}  // namespace serving::base
