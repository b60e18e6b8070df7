/*
 * A test module that clears session.xfer in the LOG_CMD phase of the
 * transfer commands, as mod_xfer's own log handler does. Loaded after
 * mod_kovalog, it runs before it: what mod_kovalog logs must not depend on
 * whether mod_xfer's handler has already run.
 */
#include "conf.h"

module kovalog_test_reset_module;

MODRET reset_xfer(cmd_rec *cmd) {
    memset(&session.xfer, 0, sizeof(session.xfer));
    return PR_DECLINED(cmd);
}

static cmdtable reset_cmdtab[] = {{LOG_CMD, C_RETR, G_NONE, reset_xfer, FALSE, FALSE},
                                  {LOG_CMD, C_STOR, G_NONE, reset_xfer, FALSE, FALSE},
                                  {LOG_CMD, C_STOU, G_NONE, reset_xfer, FALSE, FALSE},
                                  {LOG_CMD, C_APPE, G_NONE, reset_xfer, FALSE, FALSE},
                                  {0, NULL}};

module kovalog_test_reset_module = {
    NULL, NULL, 0x20, "kovalog_test_reset",        NULL, reset_cmdtab,
    NULL, NULL, NULL, "mod_kovalog_test_reset/1.0"};
