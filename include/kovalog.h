/*
 * kovalog.h - record completed file operations of the file services.
 *
 * Each event becomes one tab-separated transfer record, sent as one datagram
 * to the transfer-log daemon at "/var/run/kovalogd", and the same event is
 * forwarded to syslog over the stream socket "/var/run/syslog".
 *
 * Conventions for every function below:
 *  - Results: 0 for success, -1 for failure, unless stated otherwise.
 *  - Texts are NUL-terminated, read only, owned by the caller and never kept
 *    after the call returns. Nothing returned has to be freed.
 *  - Failures never stop the caller: they are reported to the process's
 *    syslog (with the host's openlog settings) and by the result. The one
 *    exception is SyslogSendByFd, which leaves SIGPIPE to its caller: see
 *    there. The diagnostics go through the host's syslog(3), which keeps a
 *    descriptor of its own to /dev/log (the C library's, not one of the
 *    library's sockets below).
 *  - Threading: every function may be called from any number of threads at
 *    once, and different threads' sends proceed at the same time. The library
 *    starts no thread and holds no lock across a call that can wait (a
 *    write, a connect, a configuration read) or across composing a message,
 *    with one exception: the FTP entry's syslog frames on its stream
 *    connection never interleave, of any length. A frame that the kernel
 *    queues in one piece (up to 15 KiB, less with a small send buffer) is
 *    written beside other such frames, under one of 32 locks; a longer one
 *    alone, under all of them. The locks are shared with every process
 *    forked after the stream was opened (FTP sessions forked by a server
 *    share the inherited stream), and a session that dies holding one does
 *    not stop the others. The record write blocks while the log daemon's
 *    queue is full (a record is never dropped because the daemon is slow);
 *    other threads' sends go on, or wait in their own writes. A fork never
 *    waits for a send, and the child never inherits a lock held, but for
 *    the frame locks, which it shares: its first frame may wait (within the
 *    FTP bound below) for a frame its parent is writing.
 *  - Time-out: every stream connection the library opens to syslog waits
 *    at most 0.5 s in its connect and in each of its writes, also when
 *    signals interrupt the wait. SyslogSend's connection is non-blocking
 *    and waits only while the daemon's listen queue is full (then as a
 *    blocking one with that send time-out); a frame of at most 16 KiB goes
 *    into its empty send buffer at once, a longer one gets the time-out
 *    from the start. A healthy daemon never comes near it; one that stopped
 *    accepting or reading costs each forwarding at most about twice that
 *    (the platform writer continues a short write once), and the step fails
 *    as it would otherwise ("Error connecting to target server: ..." or
 *    "Fail to write socket"). An FTP stream connection whose frame failed
 *    that way is dropped, so that no frame ever follows a partial one; so is
 *    one on which a session died in the middle of a long frame (the next
 *    frame's forwarding is then lost, "Fail to write socket"; one that died
 *    in a frame of one piece left it whole or unsent, and costs nothing). An
 *    FTP forwarding waits at most the time-out for its frame locks (longer
 *    only by a step back of the wall clock meanwhile). A long frame that
 *    waited is given what is left of it for its writes; a frame of one piece,
 *    whose one write queues it whole or sends nothing, keeps the whole
 *    time-out for it. So the forwarding of every FTP call takes at most about
 *    twice the time-out (1 s, plus the few system calls around it) however
 *    many threads and sessions queue; one that could not have its locks in
 *    time is lost ("Fail to write socket"). With the stream to open first,
 *    the call's connect adds at most the time-out; the record write before
 *    it has none (see above).
 *  - Signals: XferLogSend and KOVALogFTPXferLog install the library's
 *    SIGPIPE handler while they are inside: the first such call in saves
 *    the process's action and installs its handler, the last one out puts
 *    the saved action back; a call that comes in meanwhile keeps the
 *    handler it finds. A datagram write never raises SIGPIPE, so neither
 *    handler ever touches a connection to the log daemon. The writes of the
 *    library that can raise one are syslog writes: a core call's (below)
 *    and an FTP frame on its stream connection. A SIGPIPE that reaches the
 *    thread writing an FTP frame is taken by the library when that write
 *    fails with EPIPE (the stream is then dropped and opened anew by the
 *    next call); also when the thread keeps SIGPIPE blocked, where it is
 *    taken from the pending set after such a failure only. Any other
 *    SIGPIPE while such a call is inside (one the host raised, sent to the
 *    process, or raised by SyslogSendByFd) goes to the action the library
 *    saved: a host handler runs with its own mask (one installed with
 *    SA_SIGINFO gets a siginfo_t with only si_signo set, as the original is
 *    not passed on), an ignored one is ignored, and the default action ends
 *    the process. What cannot be told apart: a host's own SIGPIPE that
 *    reaches the writing thread during a frame write that fails with EPIPE
 *    is one signal with the library's, and is taken with it; one pending in
 *    a thread that blocks SIGPIPE when such a write fails is taken too. A
 *    host that changes its SIGPIPE action while such a call is inside has
 *    it replaced by the action saved before, when the last call leaves:
 *    change it between calls. KOVALogXferLog (behind every service entry
 *    but FTP's) and KOVALogSMBPermChgLog keep the handler installed over
 *    their syslog forwarding as well: the SIGPIPE that a syslog daemon
 *    dropping the connection raises in the writing thread reaches it and is
 *    left at that, or, in a thread that keeps SIGPIPE blocked, is taken
 *    after the failed write (together with one the host had pending for
 *    that thread already: the kernel keeps one). SyslogSend called by the
 *    host blocks SIGPIPE for the calling thread only, while it writes, and
 *    takes the SIGPIPE its own failed write raised (also when the host
 *    keeps SIGPIPE blocked; one the host had pending before stays pending).
 *    Either way a syslog daemon that drops the connection costs the
 *    message, never the host; a host that changes its SIGPIPE action while
 *    a core call is inside may get that call's. The library's handler is
 *    installed with no flags (no SA_RESTART) and an empty mask: a SIGPIPE
 *    that reaches another thread while such a call is inside (one sent to
 *    the process, say) interrupts that thread's slow system call with
 *    EINTR, even when the host's own action had SA_RESTART.
 *  - Lost connections: a record write that finds its connection to the log
 *    daemon lost (refused, reset, not connected or broken: the daemon was
 *    stopped or restarted) is written once more on a connection opened
 *    after the loss, never on the lost one. Every call that was waiting on
 *    the lost connection is served so: the first to find it lost replaces
 *    it, the others write on that replacement, and a call whose borrowed
 *    replacement was itself lost before its write opens its own once. Each
 *    waiting call thus delivers its record to the new daemon, or returns as
 *    below when none can be reached.
 *  - Descriptors: the library keeps at most three sockets open between calls
 *    (one for the core, two for the FTP entry), all close-on-exec. A
 *    connection dropped while a call is inside is shut down at once and
 *    closed when no call uses it any more, so its number is never handed to
 *    the host while a write may still go to it. When the library is
 *    unloaded (dlclose), it closes the sockets no call is using.
 *  - Memory: a logged event uses up to about 10 KB of the calling thread's
 *    stack (KOVALogSMBPermChgLog about 17 KB, a filtered-out event under
 *    1 KB); the first call of an entry in a process can take up to about
 *    3 KB more while the dynamic linker binds its symbols (lazy binding;
 *    none in a host linked with -z now). Where a failure is reported, the
 *    host's syslog(3) runs on top of the frames: a permission change that
 *    cannot reach the daemon takes about 20.5 KB (19.8 KB on i386), a
 *    filtered call while the level file cannot be loaded (which logs the
 *    event, and says why through syslog(3)) about 9.6 KB (9.5 KB on i386).
 *    Steady events use no heap, but for the one block of an RFC 5424
 *    message's structured data, freed before the call returns. The first
 *    event of a process has the C library load the time zone (5 blocks, 3
 *    kept by the C library); while the level file cannot be loaded, each
 *    filtered call takes and frees 3 blocks. The level table, once loaded,
 *    stays on the heap until exit or unload and grows with its section's
 *    keys (with the stand-ins on x86-64: 1.3 KB empty, 66 KB for 1,000
 *    keys, 2.9 MB for the 96,000 or so that the readers' 1 MiB file limit
 *    allows; about half on i386). The library uses no
 *    thread-local storage.
 *
 * Protocol ids: 1 FTP ("FtpGate"), 2 and 3 web file manager ("WebDesk"),
 * 4 WebDAV ("DavGate"), 5 SMB ("SmbGate"), 6 AFP ("AfpGate"),
 * 7 TFTP ("TftpGate").
 */
#ifndef KOVALOG_H
#define KOVALOG_H

#include <stddef.h>
#include <stdint.h>

/* ---- Limits (a host may check them at compile time) ------------------- */

/* Bytes of a transfer record at most; a longer one is cut there. */
#define KOVALOG_MAX_RECORD_BYTES 5119
/* Bytes of a PermChgRecord's ACL that fit; a longer one does not encode. */
#define KOVALOG_MAX_ACL_BYTES 4044
/* Bytes of a permission change's record (the ACL in Base64 as its seventh
 * column) at most; a longer one is cut there. */
#define KOVALOG_MAX_PERMCHG_RECORD_BYTES 10513
/* Bytes of a syslog message's text at most; a longer one is cut there. */
#define KOVALOG_MAX_MESSAGE_BYTES 1023
/* The send time-out of each stream connection to syslog, in milliseconds. */
#define KOVALOG_SYSLOG_SEND_TIMEOUT_MS 500

#ifdef __cplusplus
#define KOVALOG_BEGIN_DECLS extern "C" {
#define KOVALOG_END_DECLS }
#else
#define KOVALOG_BEGIN_DECLS
#define KOVALOG_END_DECLS
#endif

KOVALOG_BEGIN_DECLS

/* ---- Transfer logging ------------------------------------------------- */

/*
 * Logs one event: checks it, writes the record
 *   "<protocol>ip\tuser\tevent\tsize\tpath\tisDir"
 * (at most 5119 bytes, cut there) to the log daemon, then forwards it to
 * syslog. ip must be a numeric IPv4 or IPv6 address.
 * Returns -1 for a null text, a non-numeric address, or when no connection
 * to the daemon could be had, or the connection opened anew after a loss was
 * lost in its turn before the record went out (the daemon went again: logged
 * "Fail to write log to kovalogd socket"); nothing is forwarded then. 0
 * otherwise. So 0 also when the record's write failed otherwise than by the
 * connection being lost (refused, reset, not connected, broken), or failed
 * otherwise again on the connection opened anew: the record is lost, logged
 * at LOG_ERR ("Fail to write log to kovalogd socket"), and the event is
 * still forwarded. The syslog forwarding does not
 * count. The record prints size unsigned; syslog shows a size of 2^63 or
 * more as a negative byte count (see ConvertFileSize).
 */
int KOVALogXferLog(const char *ip, const char *user, const char *event, uint64_t size,
                   const char *path, int isDir, int protocol);

/*
 * Sends length bytes at record as one datagram on the library's cached
 * connection to the log daemon, opening it first when needed, and opening it
 * once anew when the write finds it lost (refused, reset, not connected or
 * broken: the daemon was restarted).
 * Returns -1 when no connection could be had, or when the write on the new
 * connection found it lost too (logged at LOG_ERR); 0 otherwise, also when a
 * write failed for another reason or the write on the new connection failed
 * otherwise (the record is lost; logged at LOG_ERR).
 */
int XferLogSend(const char *record, size_t length);

/* Opens a datagram socket connected to the log daemon: the descriptor, or
 * -1 (logged at LOG_INFO). The caller owns the descriptor. */
int KOVALogSocketOpen(void);

/* Closes fd: 0, or -1 when fd is negative (silently) or close failed
 * (logged at LOG_INFO). */
int KOVALogSocketClose(int fd);

/* The SIGPIPE handler installed during a send. As a signal while a send is
 * inside, it passes the signal to the saved host action (see Signals) and
 * leaves the connection alone. Called while no send is inside, it drops the
 * cached daemon connection, so that the next send opens a new one.
 * Async-signal-safe; errno is kept. */
void SigPipe(int signalNumber);

/* AF_INET (2) for a numeric IPv4 address, AF_INET6 (10) for a numeric IPv6
 * address (a zone suffix is not numeric), 0 otherwise or for null. */
int IsValidIP(const char *ip);

/* ---- Syslog forwarding ------------------------------------------------ */

/*
 * Forwards one event to syslog over a new connection to "/var/run/syslog",
 * closed again before the call returns. The form (traditional, or RFC 5424
 * with a structured-data element when "server_format" is "ietf" in
 * "/var/packages/EventDepot/etc/client.conf") is read at every call.
 * ip, user, event and path must not be null; protocol must be 1 to 7.
 * Returns 0 when the message was written, -1 otherwise.
 */
int SyslogSend(const char *ip, const char *user, const char *event, uint64_t size, const char *path,
               int isDir, int protocol);

/*
 * Composes and writes the message as SyslogSend does, over fd, a stream
 * connection to the syslog socket that the caller owns. fd is neither shut
 * down nor closed, on any path, and its options (a send time-out) are the
 * caller's. Unlike SyslogSend, it does not touch SIGPIPE: when the peer has
 * closed the connection, the write raises SIGPIPE in the calling thread,
 * which kills a host that keeps SIGPIPE's default action. Ignore or handle
 * SIGPIPE before calling it. Returns 0 when the message was written, -1
 * otherwise.
 */
int SyslogSendByFd(int fd, const char *ip, const char *user, const char *event, uint64_t size,
                   const char *path, int isDir, int protocol);

/*
 * Writes the size text shown in syslog ("1024 Bytes", "1.50 KB", "1.00 MB",
 * "5.00 GB"; negative sizes in bytes) into buffer, cut to bufferSize - 1
 * bytes and always NUL-terminated. A null buffer or a bufferSize below 1
 * writes nothing. Returns 0 in every case.
 */
int ConvertFileSize(int64_t size, char *buffer, int bufferSize);

/* ---- Filtered entries ------------------------------------------------- */

/*
 * The caller's record for KOVALogXferLogWithPlugin. The library reads its
 * fields during the call and keeps nothing.
 *  payload:   handed unchanged to the callback; never read by the library.
 *  filter:    optional extra test, called with filterArg; 0 drops the event.
 *  filterArg: passed to filter; read only when filter is set.
 */
typedef struct XferLogPlugin {
    void *payload;
    int (*filter)(void *filterArg);
    void *filterArg;
} XferLogPlugin;

/*
 * Logs the event through KOVALogXferLog when the level configuration
 * "/usr/kova/etc/xferloglevel.conf" enables it for the service. The first
 * section that loads serves the whole process; while none can be loaded,
 * every event is enabled (and each call logs why at LOG_ERR). Section names
 * are matched exactly (case, no trimming): "[smbgate]" is no "SmbGate"
 * section, so every event is logged. Keys and values are trimmed, a section
 * given twice is merged, and a key given twice takes its last value.
 * Returns 0 for an event that is not enabled, else KOVALogXferLog's result.
 * A null event counts as enabled, so that KOVALogXferLog rejects it.
 */
int KOVALogXferLogWithLevel(const char *ip, const char *user, const char *event, uint64_t size,
                            const char *path, int isDir, int protocol);

/*
 * For an event that the level configuration enables, and that plugin's
 * filter (when set) lets through, calls callback(plugin->payload) and
 * returns its result unchanged. Returns 0 for a dropped event or a null
 * callback, and -1 for a null plugin (nothing is read through it).
 * A null event counts as enabled.
 */
int KOVALogXferLogWithPlugin(int protocol, const char *event, const XferLogPlugin *plugin,
                             int (*callback)(void *payload));

/* ---- Service entries -------------------------------------------------- */

/*
 * One entry per service: protocol 3 (web file manager), 4 (WebDAV),
 * 5 (SMB transfers, through the level filter), 6 (AFP), 7 (TFTP).
 * The SMB and AFP entries normalise ip first, as text: a leading
 * "::ffff:" (exactly, in lower case) is removed, so "::ffff:192.0.2.7" is
 * logged as "192.0.2.7", while "::ffff:c000:207" becomes "c000:207", which
 * is not an address (rejected, the event lost), and "::FFFF:192.0.2.7" keeps
 * its prefix (logged as given). Else the text before a "%" is taken:
 * "fe80::1%eth0" is logged as "fe80::1" (a zone behind "::ffff:" stays, and
 * is rejected). The caller's text is never changed. Results are those of
 * KOVALogXferLog (and, for SMB, 0 for an event the level filter drops).
 */
int KOVALogHUBFMXferLog(const char *ip, const char *user, const char *event, uint64_t size,
                        const char *path, int isDir);
int KOVALogWebDAVXferLog(const char *ip, const char *user, const char *event, uint64_t size,
                         const char *path, int isDir);
int KOVALogSMBXferLog(const char *ip, const char *user, const char *event, uint64_t size,
                      const char *path, int isDir);
int KOVALogAFPXferLog(const char *ip, const char *user, const char *event, uint64_t size,
                      const char *path, int isDir);
int KOVALogTFTPXferLog(const char *ip, const char *user, const char *event, uint64_t size,
                       const char *path, int isDir);

/*
 * One SMB permission change, the payload of KOVALogSMBPermChgLog's plugin.
 * The layout is shared with separately compiled services and is fixed:
 * on i386 size sits at offset 24 and the record is 36 bytes, on x86-64 at
 * offset 48 and 64 bytes.
 *  acl/aclLength: the raw ACL bytes, sent in Base64 as a seventh column;
 *                 acl may be null, aclLength 0 means no ACL (at most
 *                 KOVALOG_MAX_ACL_BYTES, 4044, encode). The whole record is
 *                 cut at KOVALOG_MAX_PERMCHG_RECORD_BYTES (10513), so long
 *                 texts in the other columns cut the Base64 column of an
 *                 ACL that encodes (the call still returns 0).
 * The library replaces ip for the length of the call with its normalised
 * form and puts the caller's pointer back before it returns: no other
 * thread may read the record meanwhile.
 */
typedef struct PermChgRecord {
    const char *ip;
    const char *user;
    const char *event;
    const char *path;
    const unsigned char *acl;
    int32_t isDir;
    uint64_t size;
    uint32_t aclLength;
} PermChgRecord;

/*
 * Logs one SMB permission change (protocol 5, through the level filter and
 * then plugin's filter). plugin->payload points to a PermChgRecord.
 * Returns 0 when logged or dropped by a filter; -1 when plugin, its payload,
 * or (for an enabled event) ip, user, event or path is null (error code
 * 0x0D00 recorded in the platform's error state, nothing logged), when the
 * ACL does not encode, or when no connection to the log daemon could be had
 * (a record write that failed otherwise returns 0, as for KOVALogXferLog).
 * The address is not checked on this path.
 */
int KOVALogSMBPermChgLog(const XferLogPlugin *plugin);

/*
 * The FTP service's entry (protocol 1), on two connections of its own that
 * stay open across calls: one to the log daemon, one to syslog.
 * connectOnly non-zero only opens whichever is not yet open (the other
 * arguments are then not read and may be null), so that a service can open
 * them before it drops privileges or enters a chroot.
 * A record write that finds its connection lost (the daemon was restarted)
 * is written once more on a connection opened anew. When none can be opened
 * (the daemon is away, or a chroot hides its path) the lost one is kept: the
 * record is reported lost ("Fail to write log to kovalogd socket"), the
 * event is still forwarded on the kept stream and the result is 0; each
 * later call tries the reopen again, so records flow once the path answers.
 * Returns 0 when both connections are open and the event was handled (a
 * failed record write or forwarding is logged, not returned); -1 for a null
 * text or a non-numeric address (nothing touched), or when a connection
 * could not be opened (the event is lost).
 */
int KOVALogFTPXferLog(const char *ip, const char *user, const char *event, uint64_t size,
                      const char *path, int isDir, int connectOnly);

KOVALOG_END_DECLS

#endif /* KOVALOG_H */
