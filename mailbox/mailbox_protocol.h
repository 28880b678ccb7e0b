// The host mailbox: how web processes, a second start of the client and the
// host's own threads reach the host window. It stands where the window
// messages of the original platform stood: a Unix-domain SOCK_SEQPACKET
// socket in a folder only this user can enter, named after the window class
// and the host window title.
//
// Wire format (both ends run on the same machine, so integers travel in the
// machine's own byte order):
//   request: one RequestHeader, then `size` payload bytes. A payload larger
//            than what fits beside the header goes on in further packets of
//            at most kMaxPacket bytes, read until `size` bytes arrived.
//   reply:   one packet of 8 bytes, the int64 result, for every kind but Post
//            and PostCopyData.
// Requests on one connection are handled in the order they were written,
// whether or not the sender waits for their replies.
//
// Everything here is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace marvix {

enum class MailboxKind : uint32_t {
    Post = 1,     // a posted message; no reply
    Send = 2,     // a sent message; the window procedure's reply comes back
    CopyData = 3, // a sent copy-data block (message = tag, wParam = dwData)
    // A second instance asks the host to show its window; reply 1. The
    // payload, when there is one, is the second instance's activation token
    // or start-up id (UTF-8, at most kMaxActivationToken bytes), which lets
    // the desktop bring the window forward.
    Activate = 4,
    // A copy-data block the sender does not wait for; no reply. For blocks
    // whose reply tells the sender nothing.
    PostCopyData = 5,
};

struct RequestHeader {
    uint32_t kind;    // MailboxKind
    uint32_t message; // message number, or the copy-data tag
    uint64_t wParam;  // wParam, or the block's dwData
    int64_t lParam;
    uint64_t size; // payload bytes that follow (copy-data only)
};
static_assert(sizeof(RequestHeader) == 32, "the header travels as it is laid out");

// Largest packet either end writes. Kept well below the default socket
// buffer so a packet never needs a buffer the system refuses to grant.
inline constexpr size_t kMaxPacket = 64 * 1024;
// The longest activation token an Activate request carries.
inline constexpr size_t kMaxActivationToken = 1024;
// A copy-data block larger than this is refused (reply 0): no page builds
// one, and it keeps a runaway peer from making the host allocate at will.
inline constexpr uint64_t kMaxBlockSize = 64ull * 1024 * 1024;

// The per-user folder of the mailbox, ending with "/": $XDG_RUNTIME_DIR when
// it is a folder of this user with mode 0700, else "/tmp/marvixshop-<uid>/",
// created with mode 0700 when missing. Empty when no folder passes the owner
// and mode checks (for example a folder of that name owned by someone else).
std::string mailboxFolder();

// The socket's file name, made from the window class and the host window
// title: "CEFCLIENT" "_" "Marvix发单商户端 (版本2.6.0)" in UTF-8.
std::string mailboxFileName();

// mailboxFolder() + mailboxFileName(); empty when the folder is unusable.
std::string mailboxPath();

} // namespace marvix
