/*
 * vfs_kovalog: logs the completed file operations of an SMB share through
 * libkovalog (transfers, deletions, renames, new folders, and permission
 * changes with the security descriptor the client sent).
 *
 * Every call is passed on unchanged, and its result is the next module's:
 * logging happens after an operation succeeded, and a record that cannot be
 * logged is reported at debug level 0 (DBG_ERR), never to the client; errno
 * is the operation's when the module returns.
 *
 * Transfers are counted per open file and logged at its close: what went
 * through reads and writes, server-side copies (the source read, the
 * destination written), and writes still in flight when the client went
 * away. An open that created or emptied a file is logged as a write even
 * with no bytes.
 *
 * Paths are absolute: the share's path joined with the share-relative name.
 */
#include "includes.h"
#include "system/filesys.h"
#include "smbd/smbd.h"
#include "smbd/globals.h"
#include "auth.h"
#include "lib/tsocket/tsocket.h"
#include "lib/pthreadpool/pthreadpool_tevent.h"
#include "lib/util/tevent_ntstatus.h"
#include "lib/util/tevent_unix.h"
#include "librpc/gen_ndr/ndr_security.h"
#include "offload_token.h"

#include <kovalog.h>

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_VFS

#define KOVALOG_EVENT_READ "read"
#define KOVALOG_EVENT_WRITE "write"
#define KOVALOG_EVENT_DELETE "delete"
#define KOVALOG_EVENT_RMDIR "rmdir"
#define KOVALOG_EVENT_RENAME "rename"
#define KOVALOG_EVENT_MKDIR "mkdir"
#define KOVALOG_EVENT_PERMISSION "permission change"

/* Bytes moved through one open file, kept until it is closed. */
struct kovalog_transfer {
    uint64_t read;
    uint64_t written;
    /* Handed to the next module's asynchronous writes and not yet answered:
     * at the close, what is left was abandoned (the client went away). */
    uint64_t writing;
    /* Created, overwritten or truncated through this open: a write even
     * with no bytes. */
    bool changed;
};

/* The file's totals; NULL when there are none and create is false, or
 * there is no memory for them (said in smbd's log). */
static struct kovalog_transfer *kovalog_transfer_of(vfs_handle_struct *handle, files_struct *fsp,
                                                    bool create) {
    struct kovalog_transfer *transfer = VFS_FETCH_FSP_EXTENSION(handle, fsp);

    if (transfer == NULL && create) {
        transfer = VFS_ADD_FSP_EXTENSION(handle, fsp, struct kovalog_transfer, NULL);
        if (transfer == NULL) {
            DBG_ERR("kovalog: no memory to count the transfer of %s\n", fsp_str_dbg(fsp));
            return NULL;
        }
        *transfer = (struct kovalog_transfer){0};
    }
    return transfer;
}

/* The file's totals so far: all zero when it has none, or for no file. */
static struct kovalog_transfer kovalog_totals(vfs_handle_struct *handle, files_struct *fsp) {
    struct kovalog_transfer *transfer =
        fsp != NULL ? kovalog_transfer_of(handle, fsp, false) : NULL;

    return transfer != NULL ? *transfer : (struct kovalog_transfer){0};
}

static void kovalog_count(vfs_handle_struct *handle, files_struct *fsp, ssize_t read,
                          ssize_t written) {
    struct kovalog_transfer *transfer;

    if (read <= 0 && written <= 0) {
        return;
    }
    transfer = kovalog_transfer_of(handle, fsp, true);
    if (transfer == NULL) {
        return;
    }
    if (read > 0) {
        transfer->read += (uint64_t)read;
    }
    if (written > 0) {
        transfer->written += (uint64_t)written;
    }
}

static void kovalog_mark_changed(vfs_handle_struct *handle, files_struct *fsp) {
    struct kovalog_transfer *transfer = kovalog_transfer_of(handle, fsp, true);

    if (transfer != NULL) {
        transfer->changed = true;
    }
}

/* The client's address as smbd has it; the library drops a ::ffff: prefix. */
static const char *kovalog_client(TALLOC_CTX *mem_ctx, connection_struct *conn) {
    /* The string belongs to mem_ctx, so it lives only until the caller's frame is freed. A failed
       allocation gives an empty text instead of null, as callers pass the result straight on. */
    char *address = tsocket_address_inet_addr_string(conn->sconn->remote_address, mem_ctx);

    return address != NULL ? address : "";
}

/* The name is borrowed from the session and must not be freed. Each level is tested because a
   connection may lack session details; the result is never null. */
static const char *kovalog_user(connection_struct *conn) {
    const struct auth_session_info *session = conn->session_info;

    if (session != NULL && session->info != NULL && session->info->account_name != NULL) {
        return session->info->account_name;
    }
    return "";
}

/* A share-relative name ("." for the share itself) as an absolute path. */
static const char *kovalog_path(TALLOC_CTX *mem_ctx, connection_struct *conn, const char *name) {
    char *path;

    /* With a share at /srv/share, "docs/a.txt" becomes "/srv/share/docs/a.txt", "." becomes
       "/srv/share", and a name that is already absolute stays as it is. Only the joined form is
       allocated on mem_ctx; the others are borrowed, so the result must never be freed by itself. */
    if (name[0] == '/') {
        return name;
    }
    if (ISDOT(name)) {
        return conn->connectpath;
    }
    path = talloc_asprintf(mem_ctx, "%s/%s", conn->connectpath, name);
    /* Without memory the relative name is logged, which still tells more than no record. */
    return path != NULL ? path : name;
}

static void kovalog_transfer(connection_struct *conn, const char *event, uint64_t size,
                             const char *name, int is_dir) {
    int operation_errno = errno;
    TALLOC_CTX *frame = talloc_stackframe();
    const char *path = kovalog_path(frame, conn, name);

    int result = KOVALogSMBXferLog(kovalog_client(frame, conn), kovalog_user(conn), event, size,
                                   path, is_dir);

    if (result != 0) {
        DBG_ERR("kovalog: KOVALogSMBXferLog returned %d: the %s of %s is not in the transfer log\n",
                result, event, path);
    }
    TALLOC_FREE(frame);
    errno = operation_errno;
}

/* ---- Transfers ---------------------------------------------------------- */

static ssize_t kovalog_pread(vfs_handle_struct *handle, files_struct *fsp, void *data, size_t n,
                             off_t offset) {
    ssize_t result = SMB_VFS_NEXT_PREAD(handle, fsp, data, n, offset);

    kovalog_count(handle, fsp, result, 0);
    return result;
}

static ssize_t kovalog_pwrite(vfs_handle_struct *handle, files_struct *fsp, const void *data,
                              size_t n, off_t offset) {
    ssize_t result = SMB_VFS_NEXT_PWRITE(handle, fsp, data, n, offset);

    kovalog_count(handle, fsp, 0, result);
    return result;
}

/* Only file data is counted: with a 64-byte header and a result of 4160, 4096 bytes are added. A
   result of -1, or one that covers no more than the header, gives zero or less, which
   kovalog_count ignores. */
static ssize_t kovalog_sendfile(vfs_handle_struct *handle, int tofd, files_struct *fromfsp,
                                const DATA_BLOB *header, off_t offset, size_t n) {
    ssize_t result = SMB_VFS_NEXT_SENDFILE(handle, tofd, fromfsp, header, offset, n);

    /* The result counts the header too. */
    kovalog_count(handle, fromfsp, result - (ssize_t)(header != NULL ? header->length : 0), 0);
    return result;
}

static ssize_t kovalog_recvfile(vfs_handle_struct *handle, int fromfd, files_struct *tofsp,
                                off_t offset, size_t n) {
    ssize_t result = SMB_VFS_NEXT_RECVFILE(handle, fromfd, tofsp, offset, n);

    kovalog_count(handle, tofsp, 0, result);
    return result;
}

/* The asynchronous forms: the count is taken when the next module is done,
 * while the file is still open. */
struct kovalog_io_state {
    vfs_handle_struct *handle;
    files_struct *fsp;
    bool writing;
    size_t n;
    ssize_t result;
    /* Carries the next module's error and timing from the callback to the receive function, which
       passes them to the caller. */
    struct vfs_aio_state aio_state;
};

static void kovalog_io_done(struct tevent_req *subreq) {
    struct tevent_req *req = tevent_req_callback_data(subreq, struct tevent_req);
    struct kovalog_io_state *state = tevent_req_data(req, struct kovalog_io_state);
    struct kovalog_transfer *transfer;

    state->result = state->writing ? SMB_VFS_PWRITE_RECV(subreq, &state->aio_state)
                                   : SMB_VFS_PREAD_RECV(subreq, &state->aio_state);
    TALLOC_FREE(subreq);
    if (state->writing && (transfer = kovalog_transfer_of(state->handle, state->fsp, false))) {
        transfer->writing -= state->n;
    }
    kovalog_count(state->handle, state->fsp, state->writing ? 0 : state->result,
                  state->writing ? state->result : 0);
    tevent_req_done(req);
}

/* Starts the next module's read into read_data or, writing, its write of
 * write_data, on behalf of the caller's request. */
static struct tevent_req *kovalog_io_send(vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
                                          struct tevent_context *ev, files_struct *fsp,
                                          bool writing, void *read_data, const void *write_data,
                                          size_t n, off_t offset) {
    struct kovalog_io_state *state;
    struct tevent_req *req = tevent_req_create(mem_ctx, &state, struct kovalog_io_state);
    struct tevent_req *subreq;

    if (req == NULL) {
        return NULL;
    }
    state->handle = handle;
    state->fsp = fsp;
    state->writing = writing;
    subreq = writing ? SMB_VFS_NEXT_PWRITE_SEND(state, ev, handle, fsp, write_data, n, offset)
                     : SMB_VFS_NEXT_PREAD_SEND(state, ev, handle, fsp, read_data, n, offset);
    if (tevent_req_nomem(subreq, req)) {
        return tevent_req_post(req, ev);
    }
    if (writing) {
        struct kovalog_transfer *transfer = kovalog_transfer_of(handle, fsp, true);

        if (transfer != NULL) {
            transfer->writing += n;
            state->n = n;
        }
    }
    tevent_req_set_callback(subreq, kovalog_io_done, req);
    return req;
}

static struct tevent_req *kovalog_pread_send(vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
                                             struct tevent_context *ev, files_struct *fsp,
                                             void *data, size_t n, off_t offset) {
    return kovalog_io_send(handle, mem_ctx, ev, fsp, false, data, NULL, n, offset);
}

static struct tevent_req *kovalog_pwrite_send(vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
                                              struct tevent_context *ev, files_struct *fsp,
                                              const void *data, size_t n, off_t offset) {
    return kovalog_io_send(handle, mem_ctx, ev, fsp, true, NULL, data, n, offset);
}

/* Both directions end the same way. */
static ssize_t kovalog_io_recv(struct tevent_req *req, struct vfs_aio_state *vfs_aio_state) {
    struct kovalog_io_state *state = tevent_req_data(req, struct kovalog_io_state);

    if (tevent_req_is_unix_error(req, &vfs_aio_state->error)) {
        tevent_req_received(req);
        return -1;
    }
    *vfs_aio_state = state->aio_state;
    tevent_req_received(req);
    return state->result;
}

/* How long a close waits, at most, for the writes a client abandoned to
 * land, and how long the file's size must stay the same before they count
 * as done; both by the clock, however slow each look is. */
#define KOVALOG_ABANDONED_WRITES_WAIT_MS 2000
#define KOVALOG_SETTLED_MS 100

static int64_t kovalog_now_ms(void) {
    struct timespec now;

    clock_gettime_mono(&now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* The answers to abandoned writes never come: smbd's I/O threads still do
 * them (or fail them, when the client's buffer went with its request), and
 * the session ends. Once every queued job is taken up and the file's size
 * has settled, it holds what landed: its size, for a file this open made
 * or emptied. */
static uint64_t kovalog_size_once_settled(vfs_handle_struct *handle, files_struct *fsp) {
    struct pthreadpool_tevent *pool = handle->conn->sconn->pool;
    const int64_t start = kovalog_now_ms();
    int64_t same_since = start;
    SMB_STRUCT_STAT st;
    off_t size = -1;

    for (;;) {
        int64_t now;

        if (SMB_VFS_NEXT_FSTAT(handle, fsp, &st) != 0) {
            return 0;
        }
        now = kovalog_now_ms();
        if (st.st_ex_size != size || pthreadpool_tevent_queued_jobs(pool) != 0) {
            size = st.st_ex_size;
            same_since = now;
        } else if (now - same_since >= KOVALOG_SETTLED_MS) {
            break;
        }
        if (now - start >= KOVALOG_ABANDONED_WRITES_WAIT_MS) {
            break;
        }
        usleep(1000);
    }
    return (uint64_t)size;
}

static int kovalog_close(vfs_handle_struct *handle, files_struct *fsp) {
    struct kovalog_transfer transfer = kovalog_totals(handle, fsp);
    int result;
    uint64_t written = transfer.written;

    /* Elsewhere only the answered writes count. */
    if (transfer.writing > 0 && transfer.changed) {
        uint64_t size = kovalog_size_once_settled(handle, fsp);

        written = size > written ? size : written;
    }
    result = SMB_VFS_NEXT_CLOSE(handle, fsp);

    /* The bytes were moved whatever the close says. */
    if (transfer.read > 0) {
        kovalog_transfer(handle->conn, KOVALOG_EVENT_READ, transfer.read, fsp->fsp_name->base_name,
                         0);
    }
    if (written > 0 || (transfer.changed && !fsp->fsp_flags.is_directory)) {
        kovalog_transfer(handle->conn, KOVALOG_EVENT_WRITE, written, fsp->fsp_name->base_name, 0);
    }
    return result;
}

static int kovalog_ftruncate(vfs_handle_struct *handle, files_struct *fsp, off_t offset) {
    int result = SMB_VFS_NEXT_FTRUNCATE(handle, fsp, offset);

    if (result == 0) {
        kovalog_mark_changed(handle, fsp);
    }
    return result;
}

/* ---- Server-side copies ------------------------------------------------- */

/* The source files of copies, by the resume key handed out for them. The
 * entries go with their files. */
static struct vfs_offload_ctx *kovalog_offload_ctx;

static files_struct *kovalog_copy_source(const DATA_BLOB *token) {
    files_struct *fsp = NULL;

    if (kovalog_offload_ctx == NULL ||
        !NT_STATUS_IS_OK(vfs_offload_token_db_fetch_fsp(kovalog_offload_ctx, token, &fsp))) {
        return NULL;
    }
    return fsp;
}

struct kovalog_offload_read_state {
    vfs_handle_struct *handle;
    files_struct *fsp;
    uint32_t flags;
    uint64_t xferlen;
    DATA_BLOB token;
};

static void kovalog_offload_read_done(struct tevent_req *subreq) {
    struct tevent_req *req = tevent_req_callback_data(subreq, struct tevent_req);
    struct kovalog_offload_read_state *state =
        tevent_req_data(req, struct kovalog_offload_read_state);
    NTSTATUS status = SMB_VFS_NEXT_OFFLOAD_READ_RECV(subreq, state->handle, state, &state->flags,
                                                     &state->xferlen, &state->token);

    TALLOC_FREE(subreq);
    if (tevent_req_nterror(req, status)) {
        return;
    }
    /* A key asked for again is known already. */
    if (kovalog_copy_source(&state->token) != state->fsp) {
        status = vfs_offload_token_ctx_init(state->fsp->conn->sconn->client, &kovalog_offload_ctx);
        if (NT_STATUS_IS_OK(status)) {
            status = vfs_offload_token_db_store_fsp(kovalog_offload_ctx, state->fsp, &state->token);
        }
        if (!NT_STATUS_IS_OK(status)) {
            DBG_ERR("kovalog: a copy from %s will not count as its read: %s\n",
                    fsp_str_dbg(state->fsp), nt_errstr(status));
        }
    }
    tevent_req_done(req);
}

static struct tevent_req *kovalog_offload_read_send(TALLOC_CTX *mem_ctx, struct tevent_context *ev,
                                                    vfs_handle_struct *handle, files_struct *fsp,
                                                    uint32_t fsctl, uint32_t ttl, off_t offset,
                                                    size_t to_copy) {
    struct kovalog_offload_read_state *state;
    struct tevent_req *req = tevent_req_create(mem_ctx, &state, struct kovalog_offload_read_state);
    struct tevent_req *subreq;

    if (req == NULL) {
        return NULL;
    }
    state->handle = handle;
    state->fsp = fsp;
    subreq = SMB_VFS_NEXT_OFFLOAD_READ_SEND(state, ev, handle, fsp, fsctl, ttl, offset, to_copy);
    if (tevent_req_nomem(subreq, req)) {
        return tevent_req_post(req, ev);
    }
    tevent_req_set_callback(subreq, kovalog_offload_read_done, req);
    return req;
}

static NTSTATUS kovalog_offload_read_recv(struct tevent_req *req, vfs_handle_struct *handle,
                                          TALLOC_CTX *mem_ctx, uint32_t *flags, uint64_t *xferlen,
                                          DATA_BLOB *token) {
    struct kovalog_offload_read_state *state =
        tevent_req_data(req, struct kovalog_offload_read_state);
    NTSTATUS status;

    if (tevent_req_is_nterror(req, &status)) {
        tevent_req_received(req);
        return status;
    }
    *flags = state->flags;
    *xferlen = state->xferlen;
    token->length = state->token.length;
    token->data = talloc_move(mem_ctx, &state->token.data);
    tevent_req_received(req);
    return NT_STATUS_OK;
}

/* A copy's bytes go to the source's reads and the destination's writes,
 * less what the next module already moved through the counted reads and
 * writes (it may copy by them rather than by copy_file_range). */
struct kovalog_offload_write_state {
    vfs_handle_struct *handle;
    files_struct *destination;
    DATA_BLOB token;
    uint64_t read_before;
    uint64_t written_before;
    off_t copied;
};

static void kovalog_offload_write_done(struct tevent_req *subreq) {
    struct tevent_req *req = tevent_req_callback_data(subreq, struct tevent_req);
    struct kovalog_offload_write_state *state =
        tevent_req_data(req, struct kovalog_offload_write_state);
    NTSTATUS status = SMB_VFS_NEXT_OFFLOAD_WRITE_RECV(state->handle, subreq, &state->copied);
    /* Looked up again: the source may have been closed meanwhile. */
    files_struct *source = kovalog_copy_source(&state->token);
    uint64_t copied = state->copied > 0 ? (uint64_t)state->copied : 0;
    uint64_t read = kovalog_totals(state->handle, source).read - state->read_before;
    uint64_t written =
        kovalog_totals(state->handle, state->destination).written - state->written_before;

    TALLOC_FREE(subreq);
    if (source != NULL && copied > read) {
        kovalog_count(state->handle, source, (ssize_t)(copied - read), 0);
    }
    if (copied > written) {
        kovalog_count(state->handle, state->destination, 0, (ssize_t)(copied - written));
    }
    if (tevent_req_nterror(req, status)) {
        return;
    }
    tevent_req_done(req);
}

static struct tevent_req *kovalog_offload_write_send(vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
                                                     struct tevent_context *ev, uint32_t fsctl,
                                                     DATA_BLOB *token, off_t transfer_offset,
                                                     files_struct *dest_fsp, off_t dest_off,
                                                     off_t to_copy) {
    struct kovalog_offload_write_state *state;
    struct tevent_req *req = tevent_req_create(mem_ctx, &state, struct kovalog_offload_write_state);
    struct tevent_req *subreq;

    if (req == NULL) {
        return NULL;
    }
    state->handle = handle;
    state->destination = dest_fsp;
    state->token = data_blob_talloc(state, token->data, token->length);
    state->read_before = kovalog_totals(handle, kovalog_copy_source(token)).read;
    state->written_before = kovalog_totals(handle, dest_fsp).written;
    subreq = SMB_VFS_NEXT_OFFLOAD_WRITE_SEND(handle, state, ev, fsctl, token, transfer_offset,
                                             dest_fsp, dest_off, to_copy);
    if (tevent_req_nomem(subreq, req)) {
        return tevent_req_post(req, ev);
    }
    tevent_req_set_callback(subreq, kovalog_offload_write_done, req);
    return req;
}

static NTSTATUS kovalog_offload_write_recv(vfs_handle_struct *handle, struct tevent_req *req,
                                           off_t *copied) {
    struct kovalog_offload_write_state *state =
        tevent_req_data(req, struct kovalog_offload_write_state);
    NTSTATUS status;

    *copied = state->copied;
    if (tevent_req_is_nterror(req, &status)) {
        tevent_req_received(req);
        return status;
    }
    tevent_req_received(req);
    return NT_STATUS_OK;
}

/* ---- Names -------------------------------------------------------------- */

/* The size of a file about to go (folders count 0), and whether it is one. */
static uint64_t kovalog_size_before(vfs_handle_struct *handle, files_struct *dirfsp,
                                    const struct smb_filename *smb_fname, int *is_dir) {
    /* Works on a copy, because smb_fname is const and a fresh stat must not alter the caller's
       name. A stat already present there saves the system call. */
    SMB_STRUCT_STAT st = smb_fname->st;

    if (!VALID_STAT(st) &&
        SMB_VFS_NEXT_FSTATAT(handle, dirfsp, smb_fname, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *is_dir = 0;
        /* A failed stat does not stop the operation; its record then shows size 0 and no folder. */
        return 0;
    }
    *is_dir = S_ISDIR(st.st_ex_mode) ? 1 : 0;
    /* A folder whose own st_ex_size is 4096 is still logged as 0, while a file of 1500 bytes gives
       1500. */
    return *is_dir ? 0 : (uint64_t)st.st_ex_size;
}

/* Joins the directory's name and the entry's: "a.txt" within "docs" gives "docs/a.txt", still
   relative to the share, for kovalog_path to complete. Without memory the entry's name alone is
   used. */
static const char *kovalog_at_name(TALLOC_CTX *mem_ctx, files_struct *dirfsp,
                                   const struct smb_filename *smb_fname) {
    struct smb_filename *full = full_path_from_dirfsp_atname(mem_ctx, dirfsp, smb_fname);

    return full != NULL ? full->base_name : smb_fname->base_name;
}

static int kovalog_unlinkat(vfs_handle_struct *handle, files_struct *dirfsp,
                            const struct smb_filename *smb_fname, int flags) {
    TALLOC_CTX *frame = talloc_stackframe();
    int is_dir;
    /* Has to run before the unlink, after which there is nothing left to stat. */
    uint64_t size = kovalog_size_before(handle, dirfsp, smb_fname, &is_dir);
    const char *name = kovalog_at_name(frame, dirfsp, smb_fname);
    int result = SMB_VFS_NEXT_UNLINKAT(handle, dirfsp, smb_fname, flags);

    if (result == 0) {
        /* The flag, not the stat, decides between "rmdir" and "delete", so event and folder column
           agree even when the stat failed. */
        int folder = (flags & AT_REMOVEDIR) != 0;

        kovalog_transfer(handle->conn, folder ? KOVALOG_EVENT_RMDIR : KOVALOG_EVENT_DELETE, size,
                         name, folder);
    }
    /* Freed after the record is sent, as name may live on this frame. Stack frames nest, and
       kovalog_transfer has already released its own. */
    TALLOC_FREE(frame);
    return result;
}

static int kovalog_renameat(vfs_handle_struct *handle, files_struct *srcfsp,
                            const struct smb_filename *smb_fname_src, files_struct *dstfsp,
                            const struct smb_filename *smb_fname_dst) {
    TALLOC_CTX *frame = talloc_stackframe();
    int is_dir;
    /* Size and kind come from the source while it still exists under that name. The record itself
       carries only the destination path. */
    uint64_t size = kovalog_size_before(handle, srcfsp, smb_fname_src, &is_dir);
    const char *destination = kovalog_at_name(frame, dstfsp, smb_fname_dst);
    int result = SMB_VFS_NEXT_RENAMEAT(handle, srcfsp, smb_fname_src, dstfsp, smb_fname_dst);

    if (result == 0) {
        kovalog_transfer(handle->conn, KOVALOG_EVENT_RENAME, size, destination, is_dir);
    }
    TALLOC_FREE(frame);
    return result;
}

static int kovalog_mkdirat(vfs_handle_struct *handle, files_struct *dirfsp,
                           const struct smb_filename *smb_fname, mode_t mode) {
    TALLOC_CTX *frame = talloc_stackframe();
    const char *name = kovalog_at_name(frame, dirfsp, smb_fname);
    int result = SMB_VFS_NEXT_MKDIRAT(handle, dirfsp, smb_fname, mode);

    if (result == 0) {
        kovalog_transfer(handle->conn, KOVALOG_EVENT_MKDIR, 0, name, 1);
    }
    TALLOC_FREE(frame);
    return result;
}

/* ---- Permission changes ------------------------------------------------- */

/* Above zero while smbd sets permissions on behalf of something logged
 * otherwise, or not at all: a descriptor being set (which smbd maps to
 * chown, chmod and POSIX ACLs), or a file being created (inherited modes
 * and ACLs). smbd calls the VFS from one thread. */
static unsigned kovalog_inside_other_change;

static void kovalog_permission(connection_struct *conn, files_struct *fsp,
                               const struct security_descriptor *psd) {
    TALLOC_CTX *frame = talloc_stackframe();
    const char *path = kovalog_path(frame, conn, fsp->fsp_name->base_name);
    DATA_BLOB acl = data_blob_null;
    enum ndr_err_code encoded;
    int is_dir = fsp->fsp_flags.is_directory ? 1 : 0;
    int result;
    PermChgRecord change;
    XferLogPlugin plugin = {.payload = &change};

    /* Self-relative, as it came over the wire. */
    encoded =
        ndr_push_struct_blob(&acl, frame, psd, (ndr_push_flags_fn_t)ndr_push_security_descriptor);
    if (!NDR_ERR_CODE_IS_SUCCESS(encoded)) {
        DBG_ERR(
            "kovalog: the security descriptor of %s does not encode (%s): the permission "
            "change is logged with an empty ACL\n",
            path, ndr_map_error2string(encoded));
        acl = data_blob_null;
    } else if (acl.length > KOVALOG_MAX_ACL_BYTES) {
        /* The change is still an event: it goes with an empty ACL column. */
        DBG_ERR(
            "kovalog: the security descriptor of %s has %zu bytes, too large to carry (at "
            "most %d): the permission change is logged with an empty ACL\n",
            path, acl.length, KOVALOG_MAX_ACL_BYTES);
        acl = data_blob_null;
    }
    change = (PermChgRecord){
        .ip = kovalog_client(frame, conn),
        .user = kovalog_user(conn),
        .event = KOVALOG_EVENT_PERMISSION,
        .path = path,
        .acl = acl.data,
        .isDir = is_dir,
        .size = is_dir ? 0 : (uint64_t)fsp->fsp_name->st.st_ex_size,
        .aclLength = (uint32_t)acl.length,
    };
    result = KOVALogSMBPermChgLog(&plugin);
    if (result != 0) {
        DBG_ERR(
            "kovalog: KOVALogSMBPermChgLog returned %d: the %s of %s is not in the transfer "
            "log\n",
            result, KOVALOG_EVENT_PERMISSION, path);
    }
    TALLOC_FREE(frame);
}

static NTSTATUS kovalog_fset_nt_acl(vfs_handle_struct *handle, files_struct *fsp,
                                    uint32_t security_info_sent,
                                    const struct security_descriptor *psd) {
    NTSTATUS status;

    kovalog_inside_other_change++;
    status = SMB_VFS_NEXT_FSET_NT_ACL(handle, fsp, security_info_sent, psd);
    kovalog_inside_other_change--;
    if (NT_STATUS_IS_OK(status) && psd != NULL) {
        kovalog_permission(handle->conn, fsp, psd);
    }
    return status;
}

/* A change made another way (a mode or owner set over the UNIX extensions,
 * a POSIX ACL, a DOS attribute mapped to the mode): logged with the
 * descriptor the file has now. */
static void kovalog_permission_set_otherwise(vfs_handle_struct *handle, files_struct *fsp) {
    int operation_errno = errno;
    TALLOC_CTX *frame;
    struct security_descriptor *psd = NULL;
    NTSTATUS status;

    if (kovalog_inside_other_change > 0) {
        return;
    }
    frame = talloc_stackframe();
    status = SMB_VFS_FGET_NT_ACL(fsp, SECINFO_OWNER | SECINFO_GROUP | SECINFO_DACL, frame, &psd);
    if (!NT_STATUS_IS_OK(status)) {
        DBG_ERR(
            "kovalog: the security descriptor of %s cannot be read (%s): the permission "
            "change is logged with an empty descriptor (no owner, group or DACL) as its ACL\n",
            fsp_str_dbg(fsp), nt_errstr(status));
        psd = NULL;
    }
    if (psd != NULL) {
        kovalog_permission(handle->conn, fsp, psd);
    } else {
        struct security_descriptor empty = {.revision = SECURITY_DESCRIPTOR_REVISION_1};

        kovalog_permission(handle->conn, fsp, &empty);
    }
    TALLOC_FREE(frame);
    errno = operation_errno;
}

static int kovalog_fchmod(vfs_handle_struct *handle, files_struct *fsp, mode_t mode) {
    int result = SMB_VFS_NEXT_FCHMOD(handle, fsp, mode);

    if (result == 0) {
        kovalog_permission_set_otherwise(handle, fsp);
    }
    return result;
}

static int kovalog_fchown(vfs_handle_struct *handle, files_struct *fsp, uid_t uid, gid_t gid) {
    int result = SMB_VFS_NEXT_FCHOWN(handle, fsp, uid, gid);

    if (result == 0) {
        kovalog_permission_set_otherwise(handle, fsp);
    }
    return result;
}

static int kovalog_sys_acl_set_fd(vfs_handle_struct *handle, files_struct *fsp, SMB_ACL_TYPE_T type,
                                  SMB_ACL_T acl) {
    int result = SMB_VFS_NEXT_SYS_ACL_SET_FD(handle, fsp, type, acl);

    if (result == 0) {
        kovalog_permission_set_otherwise(handle, fsp);
    }
    return result;
}

static int kovalog_sys_acl_delete_def_fd(vfs_handle_struct *handle, files_struct *fsp) {
    int result = SMB_VFS_NEXT_SYS_ACL_DELETE_DEF_FD(handle, fsp);

    if (result == 0) {
        kovalog_permission_set_otherwise(handle, fsp);
    }
    return result;
}

/* ---- Opens -------------------------------------------------------------- */

static NTSTATUS kovalog_create_file(vfs_handle_struct *handle, struct smb_request *req,
                                    files_struct *dirfsp, struct smb_filename *smb_fname,
                                    uint32_t access_mask, uint32_t share_access,
                                    uint32_t create_disposition, uint32_t create_options,
                                    uint32_t file_attributes, uint32_t oplock_request,
                                    const struct smb2_lease *lease, uint64_t allocation_size,
                                    uint32_t private_flags, struct security_descriptor *sd,
                                    struct ea_list *ea_list, files_struct **result, int *pinfo,
                                    const struct smb2_create_blobs *in_context_blobs,
                                    struct smb2_create_blobs *out_context_blobs) {
    int info = -1;
    NTSTATUS status;

    kovalog_inside_other_change++;
    status = SMB_VFS_NEXT_CREATE_FILE(handle, req, dirfsp, smb_fname, access_mask, share_access,
                                      create_disposition, create_options, file_attributes,
                                      oplock_request, lease, allocation_size, private_flags, sd,
                                      ea_list, result, &info, in_context_blobs, out_context_blobs);
    kovalog_inside_other_change--;
    if (pinfo != NULL) {
        *pinfo = info;
    }
    /* A file made, or emptied by the open, changed: a write even with no
     * bytes. */
    if (NT_STATUS_IS_OK(status) && result != NULL && *result != NULL &&
        !(*result)->fsp_flags.is_directory &&
        (info == FILE_WAS_CREATED || info == FILE_WAS_OVERWRITTEN || info == FILE_WAS_SUPERSEDED)) {
        kovalog_mark_changed(handle, *result);
    }
    return status;
}

static struct vfs_fn_pointers kovalog_fns = {
    .pread_fn = kovalog_pread,
    .pwrite_fn = kovalog_pwrite,
    .pread_send_fn = kovalog_pread_send,
    .pread_recv_fn = kovalog_io_recv,
    .pwrite_send_fn = kovalog_pwrite_send,
    .pwrite_recv_fn = kovalog_io_recv,
    .sendfile_fn = kovalog_sendfile,
    .recvfile_fn = kovalog_recvfile,
    .close_fn = kovalog_close,
    .ftruncate_fn = kovalog_ftruncate,
    .offload_read_send_fn = kovalog_offload_read_send,
    .offload_read_recv_fn = kovalog_offload_read_recv,
    .offload_write_send_fn = kovalog_offload_write_send,
    .offload_write_recv_fn = kovalog_offload_write_recv,
    .create_file_fn = kovalog_create_file,
    .fchmod_fn = kovalog_fchmod,
    .fchown_fn = kovalog_fchown,
    .sys_acl_set_fd_fn = kovalog_sys_acl_set_fd,
    .sys_acl_delete_def_fd_fn = kovalog_sys_acl_delete_def_fd,
    .unlinkat_fn = kovalog_unlinkat,
    .renameat_fn = kovalog_renameat,
    .mkdirat_fn = kovalog_mkdirat,
    .fset_nt_acl_fn = kovalog_fset_nt_acl,
};

static_decl_vfs;
/* Registers the table under the name that "vfs objects" uses in smb.conf; the interface version
   lets smbd refuse a module built for a different one. */
NTSTATUS vfs_kovalog_init(TALLOC_CTX *ctx) {
    return smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "kovalog", &kovalog_fns);
}
