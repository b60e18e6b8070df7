/*
 * mod_kovalog: logs every completed file operation of a proftpd session
 * through libkovalog's FTP entry (KOVALogFTPXferLog).
 *
 * The entry keeps two connections (the log daemon's datagram socket and the
 * syslog stream socket) for the life of the session process. They are opened
 * here at session start and again at core.chroot, just before chroot(2),
 * while the sockets' paths can still be reached; a chrooted session would
 * not find them afterwards.
 *
 * An operation is logged in the LOG_CMD phase, which runs only after the
 * command succeeded. What must be seen before the command ran (the bytes
 * the session had moved so far, the size of a file about to be deleted or
 * renamed, the path while it still exists) is noted in the PRE_CMD phase.
 * An upload that failed after it wrote (its data connection broken, or the
 * session gone mid-transfer: mod_xfer runs LOG_CMD_ERR as the session ends)
 * is logged from LOG_CMD_ERR with the bytes it wrote, as they stay in the
 * file.
 */
#include "conf.h"
#include "privs.h"

#include <kovalog.h>

#define MOD_KOVALOG_VERSION "mod_kovalog/1.0"

module kovalog_module;

enum kovalog_size_source {
    KOVALOG_SIZE_MOVED,     /* bytes the transfer moved */
    KOVALOG_SIZE_OF_TARGET, /* the named file's size, before the command */
    KOVALOG_SIZE_OF_RNFR,   /* the rename source's size, before the command */
    KOVALOG_SIZE_NONE
};

static const struct kovalog_command {
    const char *command;
    const char *event;
    enum kovalog_size_source size_source;
    int is_dir;
} kovalog_commands[] = {
    /* One command a row. */
    /* clang-format off */
    {C_RETR, "download", KOVALOG_SIZE_MOVED, 0},
    {C_STOR, "upload", KOVALOG_SIZE_MOVED, 0},
    {C_STOU, "upload", KOVALOG_SIZE_MOVED, 0},
    {C_APPE, "append", KOVALOG_SIZE_MOVED, 0},
    {C_DELE, "delete", KOVALOG_SIZE_OF_TARGET, 0},
    {C_MKD, "mkdir", KOVALOG_SIZE_NONE, 1},
    {C_XMKD, "mkdir", KOVALOG_SIZE_NONE, 1},
    {C_RMD, "rmdir", KOVALOG_SIZE_NONE, 1},
    {C_XRMD, "rmdir", KOVALOG_SIZE_NONE, 1},
    {C_RNTO, "rename", KOVALOG_SIZE_OF_RNFR, 0},
    /* clang-format on */
};

#define KOVALOG_COMMAND_COUNT (sizeof(kovalog_commands) / sizeof(kovalog_commands[0]))
#define KOVALOG_ALL_COMMANDS ((1U << KOVALOG_COMMAND_COUNT) - 1)

enum kovalog_path_form {
    KOVALOG_PATH_DISK, /* the chroot folder in front: the file on disk */
    KOVALOG_PATH_USER  /* as the session shows it, inside its root */
};

/* The session's settings, read at session start (and again when a HOST
 * command moves the session to another virtual server). */
static int kovalog_engine = FALSE;
static int kovalog_path_form = KOVALOG_PATH_DISK;
static unsigned int kovalog_logged = KOVALOG_ALL_COMMANDS;

/* Noted by the PRE_CMD handler in the command's notes, for its LOG_CMD. */
struct kovalog_pending {
    off_t bytes_before;
    off_t upload_target_size; /* an upload's file before it, -1 when absent */
    uint64_t size;
    int is_dir;
    const char *path; /* as the session shows it; NULL for STOU */
};

#define KOVALOG_PENDING_NOTE "mod_kovalog.pending"

static const struct kovalog_command *kovalog_find(const char *command) {
    size_t i;

    for (i = 0; i < KOVALOG_COMMAND_COUNT; i++) {
        if (strcasecmp(kovalog_commands[i].command, command) == 0) {
            return &kovalog_commands[i];
        }
    }
    return NULL;
}

static int kovalog_is_logged(const struct kovalog_command *command) {
    return kovalog_engine && (kovalog_logged & (1U << (command - kovalog_commands))) != 0;
}

/* Opens whichever of the entry's connections is not open yet. Connecting to
 * a Unix socket needs write permission on it, hence root where proftpd has
 * dropped to its User. */
static void kovalog_open_connections(const char *when) {
    int need_root = geteuid() != 0;
    int res;

    if (need_root) {
        PRIVS_ROOT
    }
    res = KOVALogFTPXferLog(NULL, NULL, NULL, 0, NULL, 0, 1);
    if (need_root) {
        PRIVS_RELINQUISH
    }
    if (res != 0) {
        pr_log_pri(PR_LOG_NOTICE,
                   MOD_KOVALOG_VERSION
                   ": the log connections could not be opened at %s; the session's "
                   "operations are not logged until they can be",
                   when);
    }
}

static uint64_t kovalog_size_of(const char *path, int *is_dir) {
    struct stat st;

    if (path == NULL || pr_fsio_lstat(path, &st) < 0) {
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        /* A folder's own size says nothing about what it holds. */
        if (is_dir != NULL) {
            *is_dir = 1;
        }
        return 0;
    }
    return (uint64_t)st.st_size;
}

static const char *kovalog_logged_path(pool *p, const char *path) {
    const char *root = session.chroot_path;
    size_t length;

    if (kovalog_path_form == KOVALOG_PATH_USER || root == NULL) {
        return path;
    }
    length = strlen(root);
    while (length > 0 && root[length - 1] == '/') {
        length--;
    }
    return pstrcat(p, pstrndup(p, root, length), path, NULL);
}

/* Command handlers */

MODRET kovalog_pre_cmd(cmd_rec *cmd) {
    const struct kovalog_command *command = kovalog_find(cmd->argv[0]);
    struct kovalog_pending *pending;

    if (command == NULL || !kovalog_is_logged(command)) {
        return PR_DECLINED(cmd);
    }

    pending = pcalloc(cmd->pool, sizeof(*pending));
    /* The session's own counter: mod_xfer clears session.xfer in its LOG_CMD
     * handler, which may run before ours. */
    pending->bytes_before = session.total_bytes;
    pending->is_dir = command->is_dir;
    /* STOU ignores a name it is given: its file is always a new one, whose
     * name mod_xfer notes. */
    if (cmd->argc > 1 && strcasecmp(command->command, C_STOU) != 0) {
        pending->path = dir_canonical_path(cmd->pool, pr_fs_decode_path(cmd->pool, cmd->arg));
    }

    pending->upload_target_size = -1;
    if (command->size_source == KOVALOG_SIZE_MOVED && pending->path != NULL) {
        struct stat st;

        if (pr_fsio_stat(pending->path, &st) == 0) {
            pending->upload_target_size = st.st_size;
        }
    }

    switch (command->size_source) {
    case KOVALOG_SIZE_OF_TARGET:
        pending->size = kovalog_size_of(pending->path, NULL);
        break;

    case KOVALOG_SIZE_OF_RNFR:
        pending->size = kovalog_size_of(pr_table_get(session.notes, "mod_core.rnfr-path", NULL),
                                        &pending->is_dir);
        break;

    default:
        break;
    }

    if (pr_table_add(cmd->notes, KOVALOG_PENDING_NOTE, pending, sizeof(*pending)) < 0) {
        pr_log_pri(PR_LOG_ERR, MOD_KOVALOG_VERSION ": cannot note %s (%s): it will not be logged",
                   command->command, strerror(errno));
    }
    return PR_DECLINED(cmd);
}

/* Whether a failed upload changed the file under its name: it wrote bytes,
 * or its open made the file or emptied it (mod_xfer opens the file before
 * the data connection, which may then fail). A hidden store wrote to a
 * temporary name, which mod_xfer removes (or leaves) under that name;
 * DeleteAbortedStores removes the file. */
static int kovalog_failed_upload_landed(cmd_rec *cmd, const struct kovalog_pending *pending,
                                        const char *path, uint64_t size) {
    struct stat st;

    if (pr_table_get(cmd->notes, "mod_xfer.store-hidden-path", NULL) != NULL ||
        pr_fsio_stat(path, &st) < 0 || !S_ISREG(st.st_mode)) {
        return FALSE;
    }
    return size > 0 || pending->upload_target_size < 0 ||
           (pending->upload_target_size > 0 && st.st_size == 0);
}

static void kovalog_log(cmd_rec *cmd, int failed) {
    const struct kovalog_command *command = kovalog_find(cmd->argv[0]);
    const struct kovalog_pending *pending;
    const char *path;
    uint64_t size;
    int result;

    if (command == NULL || !kovalog_is_logged(command)) {
        return;
    }
    pending = pr_table_get(cmd->notes, KOVALOG_PENDING_NOTE, NULL);
    if (pending == NULL) {
        return;
    }

    path = pending->path;
    if (strcasecmp(command->command, C_STOU) == 0) {
        /* The name the server chose. */
        path = pr_table_get(cmd->notes, "mod_xfer.store-path", NULL);
    }
    if (path == NULL) {
        return;
    }

    size = command->size_source == KOVALOG_SIZE_MOVED
               ? (uint64_t)(session.total_bytes - pending->bytes_before)
               : pending->size;
    if (failed && !kovalog_failed_upload_landed(cmd, pending, path, size)) {
        return;
    }

    /* The session's address, not session.c's: the control connection is
     * closed when a session that ends mid-transfer gets here. */
    path = kovalog_logged_path(cmd->tmp_pool, path);
    result = KOVALogFTPXferLog(pr_netaddr_get_ipstr(pr_netaddr_get_sess_remote_addr()),
                               session.user, command->event, size, path, pending->is_dir, 0);
    if (result != 0) {
        pr_log_pri(PR_LOG_ERR,
                   MOD_KOVALOG_VERSION
                   ": KOVALogFTPXferLog returned %d: the %s of %s is not in the transfer log",
                   result, command->event, path);
    }
}

MODRET kovalog_log_cmd(cmd_rec *cmd) {
    kovalog_log(cmd, FALSE);
    return PR_DECLINED(cmd);
}

MODRET kovalog_log_cmd_err(cmd_rec *cmd) {
    kovalog_log(cmd, TRUE);
    return PR_DECLINED(cmd);
}

/* Event listeners */

static void kovalog_chroot_ev(const void *event_data, void *user_data) {
    kovalog_open_connections("core.chroot");
}

static int kovalog_sess_init(void);

static void kovalog_sess_reinit_ev(const void *event_data, void *user_data) {
    pr_event_unregister(&kovalog_module, "core.chroot", kovalog_chroot_ev);
    pr_event_unregister(&kovalog_module, "core.session-reinit", kovalog_sess_reinit_ev);

    kovalog_engine = FALSE;
    kovalog_path_form = KOVALOG_PATH_DISK;
    kovalog_logged = KOVALOG_ALL_COMMANDS;

    if (kovalog_sess_init() < 0) {
        pr_session_disconnect(&kovalog_module, PR_SESS_DISCONNECT_SESSION_INIT_FAILED, NULL);
    }
}

/* Configuration handlers */

/* usage: KOVALogEngine on|off */
MODRET set_kovalogengine(cmd_rec *cmd) {
    int engine;
    config_rec *c;

    CHECK_ARGS(cmd, 1);
    CHECK_CONF(cmd, CONF_ROOT | CONF_VIRTUAL | CONF_GLOBAL);

    engine = get_boolean(cmd, 1);
    if (engine == -1) {
        CONF_ERROR(cmd, "expected Boolean parameter");
    }
    c = add_config_param(cmd->argv[0], 1, NULL);
    c->argv[0] = pcalloc(c->pool, sizeof(int));
    *((int *)c->argv[0]) = engine;
    return PR_HANDLED(cmd);
}

/* usage: KOVALogPathForm disk|user */
MODRET set_kovalogpathform(cmd_rec *cmd) {
    int form;
    config_rec *c;

    CHECK_ARGS(cmd, 1);
    CHECK_CONF(cmd, CONF_ROOT | CONF_VIRTUAL | CONF_GLOBAL);

    if (strcasecmp(cmd->argv[1], "disk") == 0) {
        form = KOVALOG_PATH_DISK;
    } else if (strcasecmp(cmd->argv[1], "user") == 0) {
        form = KOVALOG_PATH_USER;
    } else {
        CONF_ERROR(cmd, pstrcat(cmd->tmp_pool, "unknown path form '", (char *)cmd->argv[1],
                                "': expected disk or user", NULL));
    }
    c = add_config_param(cmd->argv[0], 1, NULL);
    c->argv[0] = pcalloc(c->pool, sizeof(int));
    *((int *)c->argv[0]) = form;
    return PR_HANDLED(cmd);
}

/* usage: KOVALogCommands cmd1 ... (RETR STOR STOU APPE DELE MKD XMKD RMD
 * XRMD RNTO) */
MODRET set_kovalogcommands(cmd_rec *cmd) {
    unsigned int logged = 0;
    unsigned int i;
    config_rec *c;

    if (cmd->argc < 2) {
        CONF_ERROR(cmd, "wrong number of parameters");
    }
    CHECK_CONF(cmd, CONF_ROOT | CONF_VIRTUAL | CONF_GLOBAL);

    for (i = 1; i < cmd->argc; i++) {
        const struct kovalog_command *command = kovalog_find(cmd->argv[i]);

        if (command == NULL) {
            CONF_ERROR(cmd, pstrcat(cmd->tmp_pool, "not a command this module logs: ",
                                    (char *)cmd->argv[i], NULL));
        }
        logged |= 1U << (command - kovalog_commands);
    }
    c = add_config_param(cmd->argv[0], 1, NULL);
    c->argv[0] = pcalloc(c->pool, sizeof(unsigned int));
    *((unsigned int *)c->argv[0]) = logged;
    return PR_HANDLED(cmd);
}

/* Initialization */

static int kovalog_sess_init(void) {
    config_rec *c;

    pr_event_register(&kovalog_module, "core.session-reinit", kovalog_sess_reinit_ev, NULL);

    c = find_config(main_server->conf, CONF_PARAM, "KOVALogEngine", FALSE);
    kovalog_engine = c != NULL ? *((int *)c->argv[0]) : TRUE;
    if (!kovalog_engine) {
        return 0;
    }

    c = find_config(main_server->conf, CONF_PARAM, "KOVALogPathForm", FALSE);
    if (c != NULL) {
        kovalog_path_form = *((int *)c->argv[0]);
    }
    c = find_config(main_server->conf, CONF_PARAM, "KOVALogCommands", FALSE);
    if (c != NULL) {
        kovalog_logged = *((unsigned int *)c->argv[0]);
    }

    pr_event_register(&kovalog_module, "core.chroot", kovalog_chroot_ev, NULL);
    kovalog_open_connections("session start");
    return 0;
}

/* Module API tables */

static conftable kovalog_conftab[] = {
    {"KOVALogEngine", set_kovalogengine, NULL},
    {"KOVALogPathForm", set_kovalogpathform, NULL},
    {"KOVALogCommands", set_kovalogcommands, NULL},
    {NULL},
};

/* Rows of the table, not one braced list. */
/* clang-format off */
#define KOVALOG_HANDLERS(command, class) \
    {PRE_CMD, command, G_NONE, kovalog_pre_cmd, FALSE, FALSE, class}, \
    {LOG_CMD, command, G_NONE, kovalog_log_cmd, FALSE, FALSE, class}
/* An upload also when it failed after writing. */
#define KOVALOG_UPLOAD_HANDLERS(command) \
    KOVALOG_HANDLERS(command, CL_WRITE), \
    {LOG_CMD_ERR, command, G_NONE, kovalog_log_cmd_err, FALSE, FALSE, CL_WRITE}
/* clang-format on */

static cmdtable kovalog_cmdtab[] = {
    KOVALOG_HANDLERS(C_RETR, CL_READ),
    KOVALOG_UPLOAD_HANDLERS(C_STOR),
    KOVALOG_UPLOAD_HANDLERS(C_STOU),
    KOVALOG_UPLOAD_HANDLERS(C_APPE),
    KOVALOG_HANDLERS(C_DELE, CL_WRITE),
    KOVALOG_HANDLERS(C_MKD, CL_WRITE),
    KOVALOG_HANDLERS(C_XMKD, CL_WRITE),
    KOVALOG_HANDLERS(C_RMD, CL_WRITE),
    KOVALOG_HANDLERS(C_XRMD, CL_WRITE),
    KOVALOG_HANDLERS(C_RNTO, CL_MISC),
    {0, NULL},
};

module kovalog_module = {
    NULL,
    NULL,

    /* Module API version 2.0 */
    0x20,

    /* Module name */
    "kovalog",

    /* Module configuration handler table */
    kovalog_conftab,

    /* Module command handler table */
    kovalog_cmdtab,

    /* Module authentication handler table */
    NULL,

    /* Module initialization function */
    NULL,

    /* Session initialization function */
    kovalog_sess_init,

    /* Module version */
    MOD_KOVALOG_VERSION,
};
