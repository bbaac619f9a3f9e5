-- Version 2: the IPv6 transactions of the .v6 files, and the version record.
-- One row per IPv6 transaction line, the columns of transactions with the
-- addresses as FixedString(16), the 16 address bytes in network order (use
-- IPv6NumToString and IPv6StringToNum). exporter is the header's NL, an IPv4
-- address as in transactions.
CREATE TABLE IF NOT EXISTS ${DB}.transactions6${SUFFIX} (
  instance String,
  file String,
  line UInt32,
  interval_start DateTime,
  time DateTime,
  exporter UInt32,
  src FixedString(16),
  dst FixedString(16),
  sport Int32,
  dport Int32,
  proto UInt16,
  nexthop FixedString(16),
  in_if UInt32,
  out_if UInt32,
  tos UInt16,
  src_as UInt32,
  dst_as UInt32,
  duration UInt32,
  bytes UInt64,
  packets UInt64,
  flows UInt64
) ENGINE = ${ENGINE(transactions6)}
PARTITION BY toYYYYMMDD(time)
ORDER BY (toStartOfHour(time), dst, src, time);

-- The schema versions this server's database has been brought to, one row
-- each (qx_load --init-schema adds the row after the statements succeed).
CREATE TABLE IF NOT EXISTS ${DB}.schema_version (
  version UInt16,
  applied DateTime
) ENGINE = TinyLog;
