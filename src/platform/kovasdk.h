/*
 * The function of the platform's libkovasdk.so.7 that libkovalog calls: the
 * writer of one syslog message on a connected stream socket.
 * On the device the platform's own library provides it; off the device,
 * the stand-in under standins/kovasdk does.
 */
#ifndef KOVALOG_PLATFORM_KOVASDK_H
#define KOVALOG_PLATFORM_KOVASDK_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SYSLOG_FORM_TRADITIONAL = 1, /* <PRI>TIMESTAMP HOST TAG: MSG */
    SYSLOG_FORM_IETF = 2         /* RFC 5424, with structured data */
};

/* One syslog message. Every text belongs to the caller and is valid only
 * until KOVASyslogSocketWrite returns. */
typedef struct SyslogXferMessage {
    int form;              /* SYSLOG_FORM_* */
    int facility;          /* always 1 (user) */
    int severity;          /* always 6 (informational) */
    const char *timestamp; /* local time, "%Y-%m-%dT%H:%M:%S" */
    const char *hostname;
    const char *tag; /* the service's protocol name */
    const char *message;
    const char *structuredData; /* one SD-ELEMENT, or null */
} SyslogXferMessage;

/*
 * Writes one message on fd, a connected stream socket, and leaves it open.
 * Returns 0 or more when the message was written, below 0 on failure.
 */
int KOVASyslogSocketWrite(int fd, const SyslogXferMessage *message);

#ifdef __cplusplus
}
#endif

#endif
