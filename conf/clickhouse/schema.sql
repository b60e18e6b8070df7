-- The fleet's store: one row per event, a local table on each shard and a
-- Distributed table over them (the cluster "kovalog_fleet" of
-- kovalog-cluster.xml). Run it on every server of the cluster:
--   clickhouse-client --multiquery < schema.sql
-- Written for ClickHouse 18.16; see conf/clickhouse/README.md.

CREATE DATABASE IF NOT EXISTS kovalog;

-- event_id is made by the file server's rsyslog when the message comes in
-- and carried with it; a message delivered twice (a resent RELP window, a
-- batch sent again after the collector or a shard failed) gives two rows
-- with the same (host, event_id) on the same shard. ReplacingMergeTree
-- keeps one of them once its parts are merged; until then every query that
-- must count each event once reads with FINAL (as kovalog does), or counts
-- uniqExact(host, event_id).
CREATE TABLE IF NOT EXISTS kovalog.events_local (
    event_id String,              -- the file server's id (a UUID), or raw-HASH
    host String,                  -- the file server (the message's HOSTNAME)
    received_usec UInt64,         -- the collector's receive time, µs since 1970 (UTC)
    event_usec UInt64,            -- the event's own time stamp, µs since 1970 (UTC)
    event_time_text String,       -- that time stamp as the message gives it, with its offset
    service String,               -- the tag: FtpGate, WebDesk, DavGate, SmbGate, AfpGate, TftpGate
    procid String,                -- the process id of the file service
    ip String,                    -- the client's address
    user String,
    event String,
    is_dir Nullable(UInt8),       -- 1 folder, 0 file
    size_text String,             -- as the message gives it: "1024 Bytes", "1.50 KB", "NA"
    size_bytes Nullable(UInt64),  -- only where size_text states it exactly ("N Bytes")
    path String,
    acl Nullable(String),         -- the library's syslog message carries none
    raw String,                   -- the message as the collector received it
    problem String,               -- empty, or why a field could not be taken
    received_at DateTime ALIAS toDateTime(intDiv(received_usec, 1000000)),
    event_time DateTime ALIAS toDateTime(intDiv(event_usec, 1000000))
) ENGINE = ReplacingMergeTree
PARTITION BY toYYYYMM(toDateTime(intDiv(event_usec, 1000000)))
ORDER BY (host, event_id);

-- Sharded by file server: all of a server's rows, and both copies of a
-- message delivered twice, are on one shard.
CREATE TABLE IF NOT EXISTS kovalog.events AS kovalog.events_local
ENGINE = Distributed(kovalog_fleet, kovalog, events_local, cityHash64(host));
