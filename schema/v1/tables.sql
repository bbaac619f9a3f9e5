-- One row per transaction line. Addresses are UInt32 (first dotted part most
-- significant); ports are signed, since a port the collector negated is
-- written as e.g. FFFFFFB0 (-80). interval_start is the start of the dump interval
-- the line belongs to, time the transaction's own start. instance, file and
-- line name where the row came from (the loader's check after a crash).
-- exporter is the interval header's NL, the exporter heard last: the lines
-- do not record the sender of each transaction.
CREATE TABLE IF NOT EXISTS ${DB}.transactions${SUFFIX} (
  instance String,
  file String,
  line UInt32,
  interval_start DateTime,
  time DateTime,
  exporter UInt32,
  src UInt32,
  dst UInt32,
  sport Int32,
  dport Int32,
  proto UInt16,
  nexthop UInt32,
  in_if UInt32,
  out_if UInt32,
  tos UInt16,
  src_as UInt32,
  dst_as UInt32,
  duration UInt32,
  bytes UInt64,
  packets UInt64,
  flows UInt64
) ENGINE = ${ENGINE(transactions)}
PARTITION BY toYYYYMMDD(time)
ORDER BY (toStartOfHour(time), dst, src, time);

-- One row per header line (per run of a dump file): the interval, its
-- exporter, the baseline alerts (entry_alert/traffic_alert: none, high, low),
-- the rule change (0 when none) and the run's transaction totals.
CREATE TABLE IF NOT EXISTS ${DB}.intervals${SUFFIX} (
  instance String,
  file String,
  run UInt16,
  line UInt32,
  time DateTime,
  file_time DateTime,
  id String,
  exporter UInt32,
  export_packets Int64,
  export_lost Int64,
  entry_alert Enum8('none' = 0, 'high' = 1, 'low' = 2),
  entry_count Float64,
  entry_mean Float64,
  entry_deviation Float64,
  entry_fold Int32,
  traffic_alert Enum8('none' = 0, 'high' = 1, 'low' = 2),
  traffic_bytes Float64,
  traffic_mean Float64,
  traffic_deviation Float64,
  traffic_fold Int32,
  rule_from UInt16,
  rule_to UInt16,
  transactions UInt64,
  bytes UInt64,
  packets UInt64,
  flows UInt64
) ENGINE = ${ENGINE(intervals)}
PARTITION BY toYYYYMMDD(time)
ORDER BY (time, instance, exporter);

-- One row per exporter statistics line (quorix_nf): loss counts signed.
CREATE TABLE IF NOT EXISTS ${DB}.exporter_stats${SUFFIX} (
  instance String,
  file String,
  run UInt16,
  line UInt32,
  interval_start DateTime,
  source_id UInt32,
  version UInt8,
  received UInt32,
  lost_before Int32,
  lost_within Int32,
  out_of_order UInt32,
  stale UInt32,
  first_seq UInt32,
  end_seq UInt32,
  first_interval UInt8,
  record_count UInt32
) ENGINE = ${ENGINE(exporter_stats)}
PARTITION BY toYYYYMMDD(interval_start)
ORDER BY (interval_start, instance, source_id);
