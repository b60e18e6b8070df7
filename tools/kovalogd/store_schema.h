// The daemon's database layout, shared by the daemon that writes it and the
// client that reads it. A table added later is created in an older database
// when kovalogd next opens it.
#ifndef KOVALOGD_STORE_SCHEMA_H
#define KOVALOGD_STORE_SCHEMA_H

namespace kovalogd {

// Where kovalogd keeps its database and kovalog looks for it unless told.
inline constexpr const char kDefaultDatabase[] = "/var/lib/kovalogd/kovalog.db";

// Bumped whenever a table changes; the client refuses other versions.
// kovalogd brings a database of layout 1 to 2 when it opens it: the sender
// columns are added, NULL in the rows stored before (sender unknown).
inline constexpr int kSchemaVersion = 2;
inline constexpr int kSchemaVersionBeforeSenders = 1;

// Each table's sender columns: as the kernel gave them, in the daemon's
// namespaces; NULL when it gave none.
inline constexpr const char *kSenderColumns[] = {"sender_pid", "sender_uid", "sender_gid"};
inline constexpr const char *kTables[] = {"transfer_records", "syslog_messages", "diagnostics"};

// received_at: Unix time in seconds with the fraction, so that SQLite's date
// functions apply directly. A column left NULL did not parse; error says why
// (NULL when the whole record parsed). raw keeps the bytes as received;
// sender_pid, sender_uid and sender_gid say who sent them.
inline constexpr const char kSchemaSql[] = R"sql(
CREATE TABLE IF NOT EXISTS transfer_records (
  id          INTEGER PRIMARY KEY,
  received_at REAL NOT NULL,
  protocol_id INTEGER,
  protocol    TEXT,
  ip          TEXT,
  user        TEXT,
  event       TEXT,
  size,       -- no affinity: a size above 2^63-1 is kept exactly, as text
  path        TEXT,
  is_dir      INTEGER,
  acl         TEXT,
  raw         BLOB NOT NULL,
  error       TEXT,
  sender_pid  INTEGER,
  sender_uid  INTEGER,
  sender_gid  INTEGER
);
CREATE INDEX IF NOT EXISTS transfer_records_received_at
  ON transfer_records (received_at);

CREATE TABLE IF NOT EXISTS syslog_messages (
  id              INTEGER PRIMARY KEY,
  received_at     REAL NOT NULL,
  form            TEXT,     -- 'rfc5424' or 'traditional'
  facility        INTEGER,
  severity        INTEGER,
  timestamp       TEXT,
  hostname        TEXT,
  app_name        TEXT,
  procid          TEXT,
  msgid           TEXT,
  structured_data TEXT,     -- JSON {"SD-ID": {"name": "value"}}, values unescaped
  message         TEXT,
  raw             BLOB NOT NULL,
  error           TEXT,
  sender_pid      INTEGER,
  sender_uid      INTEGER,
  sender_gid      INTEGER
);
CREATE INDEX IF NOT EXISTS syslog_messages_received_at
  ON syslog_messages (received_at);

-- What programs under kovaroot said through syslog() (--dev-log): the
-- library's own diagnostics and the host's.
CREATE TABLE IF NOT EXISTS diagnostics (
  id          INTEGER PRIMARY KEY,
  received_at REAL NOT NULL,
  facility    INTEGER,
  severity    INTEGER,
  timestamp   TEXT,     -- as the sender wrote it
  app_name    TEXT,     -- the openlog() ident, else the program's name
  procid      TEXT,     -- with LOG_PID
  message     TEXT,
  raw         BLOB NOT NULL,
  error       TEXT,
  sender_pid  INTEGER,
  sender_uid  INTEGER,
  sender_gid  INTEGER
);
CREATE INDEX IF NOT EXISTS diagnostics_received_at
  ON diagnostics (received_at);
)sql";

}  // namespace kovalogd

#endif
