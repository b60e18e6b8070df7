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
 * Paths are absolute: the share's path joined with the share-relative name.
 */
#include "includes.h"
#include "system/filesys.h"
#include "smbd/smbd.h"
#include "smbd/globals.h"
#include "auth.h"
#include "lib/tsocket/tsocket.h"
#include "lib/util/tevent_unix.h"
#include "librpc/gen_ndr/ndr_security.h"

#include <kovalog.h>

#undef DBGC_CLASS
/* Has to follow the includes, since Samba's debug header gives the class a default. With it, the
   DBG_ERR lines below are filed under the vfs debug class. */
#define DBGC_CLASS DBGC_VFS

/* These texts are handed to the library as the event, so they appear in the record's event column
   and are also what its level filter is asked about. Changing one changes both the log and the
   filtering. */
#define KOVALOG_EVENT_READ "read"
#define KOVALOG_EVENT_WRITE "write"
#define KOVALOG_EVENT_DELETE "delete"
#define KOVALOG_EVENT_RMDIR "rmdir"
#define KOVALOG_EVENT_RENAME "rename"
#define KOVALOG_EVENT_MKDIR "mkdir"
#define KOVALOG_EVENT_PERMISSION "permission change"

/* The raw ACL bytes that fit the permission-change record. */
#define KOVALOG_ACL_FIT 4044

/* Bytes moved through one open file, kept until it is closed. */
struct kovalog_transfer {
    /* Separate totals, because a file both read and written yields two records at close, one for
       each direction. */
    uint64_t read;
    uint64_t written;
};

/* Adds one finished call to the running totals that kovalog_close reports. The totals hang on the
   open file as an extension of this module, created by the first call that moves bytes; three
   reads of 65536 bytes thus end up as a single "read" record of 196608. A file that was opened but
   never moved data gets no extension and so no record. */
static void kovalog_count(vfs_handle_struct *handle, files_struct *fsp, ssize_t read,
                          ssize_t written) {
    struct kovalog_transfer *transfer;

    /* Failed calls (-1) and empty ones (0) leave here, before anything that could disturb the
       errno of a failed operation. */
    if (read <= 0 && written <= 0) {
        return;
    }
    transfer = VFS_FETCH_FSP_EXTENSION(handle, fsp);
    if (transfer == NULL) {
        transfer = VFS_ADD_FSP_EXTENSION(handle, fsp, struct kovalog_transfer, NULL);
        /* Running out of memory costs only the count; the read or write itself keeps its result. */
        if (transfer == NULL) {
            DBG_ERR("kovalog: no memory to count the transfer of %s\n", fsp_str_dbg(fsp));
            return;
        }
        *transfer = (struct kovalog_transfer){0};
    }
    /* The test must come before the cast: -1 as uint64_t would add 2^64 - 1 to the total. */
    if (read > 0) {
        transfer->read += (uint64_t)read;
    }
    if (written > 0) {
        transfer->written += (uint64_t)written;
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

/* Common end of the transfer, delete, rename and mkdir paths: it makes the name absolute, adds
   client and user, and sends the record. It returns nothing, so a logging failure cannot reach the
   operation's result. */
static void kovalog_transfer(connection_struct *conn, const char *event, uint64_t size,
                             const char *name, int is_dir) {
    /* Taken before any other call, since allocating, logging and socket work may all change errno;
       kovalog_close, for one, calls this even after a failed close. */
    int operation_errno = errno;
    TALLOC_CTX *frame = talloc_stackframe();
    const char *path = kovalog_path(frame, conn, name);

    if (KOVALogSMBXferLog(kovalog_client(frame, conn), kovalog_user(conn), event, size, path,
                          is_dir) != 0) {
        DBG_ERR("kovalog: %s of %s not logged\n", event, path);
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
    /* The handle and file are kept here because the completion callback receives nothing but the
       request. */
    vfs_handle_struct *handle;
    files_struct *fsp;
    bool writing;
    ssize_t result;
    /* Carries the next module's error and timing from the callback to the receive function, which
       passes them to the caller. */
    struct vfs_aio_state aio_state;
};

static void kovalog_io_done(struct tevent_req *subreq) {
    struct tevent_req *req = tevent_req_callback_data(subreq, struct tevent_req);
    struct kovalog_io_state *state = tevent_req_data(req, struct kovalog_io_state);

    /* The result must be fetched before subreq is freed. A failed read or write arrives as -1 with
       its error in aio_state, and this request still finishes as done, not as a tevent error. */
    state->result = state->writing ? SMB_VFS_PWRITE_RECV(subreq, &state->aio_state)
                                   : SMB_VFS_PREAD_RECV(subreq, &state->aio_state);
    TALLOC_FREE(subreq);
    kovalog_count(state->handle, state->fsp, state->writing ? 0 : state->result,
                  state->writing ? state->result : 0);
    /* Stays last: finishing the request can run the caller's callback, which may free req and with
       it state. */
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
    /* The subrequest is a child of state, so freeing the caller's request releases it too. */
    subreq = writing ? SMB_VFS_NEXT_PWRITE_SEND(state, ev, handle, fsp, write_data, n, offset)
                     : SMB_VFS_NEXT_PREAD_SEND(state, ev, handle, fsp, read_data, n, offset);
    /* A missing subrequest marks req as failed with ENOMEM. Posting it delays the notice to the
       next event loop round, so the caller has time to set its callback. */
    if (tevent_req_nomem(subreq, req)) {
        return tevent_req_post(req, ev);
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

    /* True only when kovalog_io_send could not create the subrequest; I/O errors of the next
       module come through aio_state instead. */
    if (tevent_req_is_unix_error(req, &vfs_aio_state->error)) {
        tevent_req_received(req);
        return -1;
    }
    *vfs_aio_state = state->aio_state;
    tevent_req_received(req);
    return state->result;
}

static int kovalog_close(vfs_handle_struct *handle, files_struct *fsp) {
    /* The totals are copied out before the next module closes the file, so the records do not
       depend on the extension afterwards. */
    struct kovalog_transfer *found = VFS_FETCH_FSP_EXTENSION(handle, fsp);
    struct kovalog_transfer transfer = found != NULL ? *found : (struct kovalog_transfer){0};
    int result = SMB_VFS_NEXT_CLOSE(handle, fsp);

    /* The bytes were moved whatever the close says. */
    if (transfer.read > 0) {
        kovalog_transfer(handle->conn, KOVALOG_EVENT_READ, transfer.read, fsp->fsp_name->base_name,
                         0);
    }
    if (transfer.written > 0) {
        kovalog_transfer(handle->conn, KOVALOG_EVENT_WRITE, transfer.written,
                         fsp->fsp_name->base_name, 0);
    }
    return result;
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

static void kovalog_permission(connection_struct *conn, files_struct *fsp,
                               const struct security_descriptor *psd) {
    TALLOC_CTX *frame = talloc_stackframe();
    const char *path = kovalog_path(frame, conn, fsp->fsp_name->base_name);
    DATA_BLOB acl = data_blob_null;
    enum ndr_err_code encoded;
    int is_dir = fsp->fsp_flags.is_directory ? 1 : 0;
    PermChgRecord change;
    /* Only the address is stored here; change is filled in further down, before the library reads
       it. */
    XferLogPlugin plugin = {.payload = &change};

    /* The client's descriptor, self-relative, as it came over the wire. */
    encoded =
        ndr_push_struct_blob(&acl, frame, psd, (ndr_push_flags_fn_t)ndr_push_security_descriptor);
    if (!NDR_ERR_CODE_IS_SUCCESS(encoded)) {
        DBG_ERR("kovalog: the security descriptor of %s does not encode: %s\n", path,
                ndr_map_error2string(encoded));
        TALLOC_FREE(frame);
        return;
    }
    /* Every pointer in the record is borrowed from the frame, the connection or the file, so the
       frame must outlive the library call. The library swaps ip during that call, which is
       harmless for a record local to this function. */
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
    if (KOVALogSMBPermChgLog(&plugin) != 0) {
        /* Tells the one cause that can be recognised here from all others: 4044 bytes fit, 4045 do
           not. The limit must stay equal to the header's KOVALOG_MAX_ACL_BYTES. */
        if (acl.length > KOVALOG_ACL_FIT) {
            DBG_ERR(
                "kovalog: permission change of %s not logged: its security "
                "descriptor has %zu bytes, more than the %d that fit\n",
                path, acl.length, KOVALOG_ACL_FIT);
        } else {
            DBG_ERR("kovalog: permission change of %s not logged\n", path);
        }
    }
    TALLOC_FREE(frame);
}

static NTSTATUS kovalog_fset_nt_acl(vfs_handle_struct *handle, files_struct *fsp,
                                    uint32_t security_info_sent,
                                    const struct security_descriptor *psd) {
    NTSTATUS status = SMB_VFS_NEXT_FSET_NT_ACL(handle, fsp, security_info_sent, psd);

    /* Logs only what the next module accepted, and needs a descriptor to encode. */
    if (NT_STATUS_IS_OK(status) && psd != NULL) {
        kovalog_permission(handle->conn, fsp, psd);
    }
    return status;
}

/* Operations not listed here go to the next module directly. Both receive entries share one
   function because the request's state already holds the result of either direction. */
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
