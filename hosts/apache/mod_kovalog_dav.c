/*
 * mod_kovalog_dav - logs every completed WebDAV file operation of Apache
 * httpd through libkovalog's WebDAV entry.
 *
 *   LoadModule kovalog_dav_module .../mod_kovalog_dav.so
 *   <Location /dav>
 *       Dav On
 *       KovalogDAV On
 *   </Location>
 *
 * Only requests where mod_dav serves (Dav On) are logged: the module calls
 * into mod_dav, which must be loaded first. What an operation is about (its
 * file path, and for DELETE, MOVE and COPY the object's size and type) is
 * taken in the fixups phase, before the handler changes anything; the record
 * is sent on log_transaction, once the response is out, for a transaction
 * whose final request ended in 2xx.
 */
#include <kovalog.h>

#include <string.h>

/* httpd.h first: the server's other headers need its types. */
#include "httpd.h"
#include "apr_file_info.h"
#include "apr_strings.h"
#include "apr_uri.h"
#include "http_config.h"
#include "http_core.h"
#include "http_protocol.h"
#include "http_log.h"
#include "http_request.h"
#include "mod_dav.h"
#include "util_filter.h"

module AP_MODULE_DECLARE_DATA kovalog_dav_module;

#define KOVALOG_DAV_UNSET (-1)

static const char kBodyCounterFilter[] = "KOVALOG_DAV_BODY";

typedef struct kovalog_dav_config {
    int enabled; /* 1, 0, or KOVALOG_DAV_UNSET to inherit */
} kovalog_dav_config;

/* One request's operation, kept in its request_config from fixups to the
 * log phase. */
typedef struct kovalog_dav_operation {
    const char *event;
    const char *path;     /* for MOVE and COPY the destination's */
    apr_off_t size;       /* DELETE, MOVE, COPY: before the operation */
    apr_off_t body_bytes; /* PUT: the request body after de-chunking */
    int ranged;           /* PUT with Content-Range: writes into the file */
    int is_dir;
} kovalog_dav_operation;

static void *create_dir_config(apr_pool_t *pool, char *context) {
    kovalog_dav_config *config = apr_pcalloc(pool, sizeof(*config));
    (void)context;
    config->enabled = KOVALOG_DAV_UNSET;
    return config;
}

static void *merge_dir_config(apr_pool_t *pool, void *parent_config, void *child_config) {
    const kovalog_dav_config *parent = parent_config;
    const kovalog_dav_config *child = child_config;
    kovalog_dav_config *merged = apr_pcalloc(pool, sizeof(*merged));
    merged->enabled = child->enabled != KOVALOG_DAV_UNSET ? child->enabled : parent->enabled;
    return merged;
}

static int is_enabled(const request_rec *r) {
    const kovalog_dav_config *config = ap_get_module_config(r->per_dir_config, &kovalog_dav_module);
    return config != NULL && config->enabled == 1;
}

/* The resource's file path as mod_dav_fs forms it: the unmapped rest of the
 * URI appended (a resource that does not exist yet), no trailing slash. */
static const char *resource_path(apr_pool_t *pool, const request_rec *r) {
    char *path;
    size_t length;

    if (r->filename == NULL)
        return NULL;
    path = apr_pstrcat(pool, r->filename, r->path_info, NULL);
    length = strlen(path);
    if (length > 1 && path[length - 1] == '/')
        path[length - 1] = '\0';
    return path;
}

/* The file path of a MOVE's or COPY's Destination, looked up as mod_dav
 * looks it up: the URI's path in a sub-request with the same method. */
static const char *destination_path(request_rec *r) {
    const char *destination = apr_table_get(r->headers_in, "Destination");
    apr_uri_t uri;
    request_rec *lookup;
    const char *path = NULL;

    if (destination == NULL || apr_uri_parse(r->pool, destination, &uri) != APR_SUCCESS ||
        uri.path == NULL)
        return NULL;
    lookup = ap_sub_req_method_uri(
        r->method, apr_uri_unparse(r->pool, &uri, APR_URI_UNP_OMITSITEPART), r, NULL);
    if (lookup->status == HTTP_OK)
        path = resource_path(r->pool, lookup);
    ap_destroy_sub_req(lookup);
    return path;
}

/* Counts the body bytes that reach mod_dav: above HTTP_IN, so a chunked
 * upload counts its data, not its framing. */
static apr_status_t count_body(ap_filter_t *f, apr_bucket_brigade *bb, ap_input_mode_t mode,
                               apr_read_type_e block, apr_off_t readbytes) {
    kovalog_dav_operation *operation = f->ctx;
    apr_off_t length = 0;
    apr_status_t status = ap_get_brigade(f->next, bb, mode, block, readbytes);

    if (status == APR_SUCCESS && mode != AP_MODE_SPECULATIVE &&
        apr_brigade_length(bb, 1, &length) == APR_SUCCESS)
        operation->body_bytes += length;
    return status;
}

static const char *event_of(const request_rec *r) {
    switch (r->method_number) {
    case M_GET:
        return r->header_only ? NULL : "download";
    case M_PUT:
        return "upload";
    case M_DELETE:
        return "delete";
    case M_MKCOL:
        return "mkdir";
    case M_MOVE:
        return "move";
    case M_COPY:
        return "copy";
    default:
        return NULL;
    }
}

static int note_operation(request_rec *r) {
    kovalog_dav_operation *operation;
    const char *event;
    const char *path;
    apr_finfo_t info;
    int exists;

    /* A page the core serves where WebDAV is off is no WebDAV download. */
    if (r->main != NULL || !is_enabled(r) || dav_get_provider(r) == NULL ||
        (event = event_of(r)) == NULL || (path = resource_path(r->pool, r)) == NULL)
        return DECLINED;
    exists = apr_stat(&info, path, APR_FINFO_TYPE | APR_FINFO_SIZE, r->pool) == APR_SUCCESS;
    /* A folder's listing is not a download. */
    if (r->method_number == M_GET && !(exists && info.filetype == APR_REG))
        return DECLINED;

    operation = apr_pcalloc(r->pool, sizeof(*operation));
    operation->event = event;
    operation->path = path;
    if (exists) {
        operation->is_dir = info.filetype == APR_DIR;
        /* A folder's own size says nothing about what it holds. */
        operation->size = operation->is_dir ? 0 : info.size;
    }
    switch (r->method_number) {
    case M_PUT:
        operation->is_dir = 0;
        operation->ranged = apr_table_get(r->headers_in, "Content-Range") != NULL;
        ap_add_input_filter(kBodyCounterFilter, operation, r, r->connection);
        break;
    case M_MKCOL:
        operation->is_dir = 1;
        operation->size = 0;
        break;
    case M_MOVE:
    case M_COPY:
        if ((operation->path = destination_path(r)) == NULL)
            return DECLINED;
        break;
    default:
        break;
    }
    ap_set_module_config(r->request_config, &kovalog_dav_module, operation);
    return DECLINED;
}

static apr_off_t logged_size(const request_rec *r, const kovalog_dav_operation *operation) {
    apr_finfo_t info;

    switch (r->method_number) {
    case M_GET:
        return r->bytes_sent;
    case M_PUT:
        /* A ranged write keeps what lay outside the range. */
        if (operation->ranged &&
            apr_stat(&info, operation->path, APR_FINFO_SIZE, r->pool) == APR_SUCCESS)
            return info.size;
        return operation->body_bytes;
    default:
        return operation->size;
    }
}

/* The client's address as the entry takes it: a zone suffix ("%lo", which
 * mod_remoteip keeps from X-Forwarded-For) is no part of a numeric address. */
static const char *client_address(request_rec *r) {
    const char *zone = strchr(r->useragent_ip, '%');

    return zone != NULL ? apr_pstrmemdup(r->pool, r->useragent_ip, zone - r->useragent_ip)
                        : r->useragent_ip;
}

/* A ranged PUT writes into the file itself, not into a file renamed into
 * place at the end: what it wrote before it failed (the client gone, say)
 * stays in the file. */
static int wrote_in_place(const request_rec *r, const kovalog_dav_operation *operation) {
    apr_finfo_t info;

    return r->method_number == M_PUT && operation->ranged && operation->body_bytes > 0 &&
           apr_stat(&info, operation->path, APR_FINFO_TYPE, r->pool) == APR_SUCCESS;
}

static int log_operation(request_rec *r) {
    request_rec *final = r;
    const kovalog_dav_operation *operation;
    const char *user;
    int result;

    while (final->next != NULL)
        final = final->next;
    operation = ap_get_module_config(final->request_config, &kovalog_dav_module);
    if (operation == NULL ||
        !(ap_is_HTTP_SUCCESS(final->status) || wrote_in_place(final, operation)))
        return DECLINED;
    /* A download the client broke off did not complete. */
    if (final->method_number == M_GET && final->connection->aborted)
        return DECLINED;

    /* The request's outcome stays the same; the operator learns of the lost
     * record from the server's own log as well as from the library's. */
    user = final->user != NULL ? final->user : "";
    result = KOVALogWebDAVXferLog(client_address(final), user, operation->event,
                                  (uint64_t)logged_size(final, operation), operation->path,
                                  operation->is_dir);
    if (result != 0)
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, final,
                      "KOVALogWebDAVXferLog returned %d: the %s of %s is not in the transfer log",
                      result, operation->event, operation->path);
    return DECLINED;
}

static void register_hooks(apr_pool_t *pool) {
    (void)pool;
    ap_register_input_filter(kBodyCounterFilter, count_body, NULL, AP_FTYPE_RESOURCE);
    ap_hook_fixups(note_operation, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_log_transaction(log_operation, NULL, NULL, APR_HOOK_MIDDLE);
}

static const command_rec directives[] = {
    AP_INIT_FLAG("KovalogDAV", ap_set_flag_slot, (void *)APR_OFFSETOF(kovalog_dav_config, enabled),
                 RSRC_CONF | ACCESS_CONF,
                 "On to log the completed WebDAV file operations here (default Off)"),
    {NULL}};

/* Also names the module in the error log's lines (APLOG_USE_MODULE). */
/* clang-format off */
AP_DECLARE_MODULE(kovalog_dav) = {
    STANDARD20_MODULE_STUFF,
    create_dir_config,  /* create per-dir config */
    merge_dir_config,   /* merge per-dir config */
    NULL,               /* server config */
    NULL,               /* merge server config */
    directives,         /* command table */
    register_hooks,     /* register hooks */
    AP_MODULE_FLAG_NONE /* flags */
};
/* clang-format on */
