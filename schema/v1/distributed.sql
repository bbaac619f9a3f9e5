-- Cluster-wide tables over the local ones, sharded by collector instance:
-- one instance's rows stay on one shard, so each insert lands whole there.
CREATE TABLE IF NOT EXISTS ${DB}.transactions AS ${DB}.transactions_local
ENGINE = Distributed(${CLUSTER}, ${DB}, transactions_local, cityHash64(instance));

CREATE TABLE IF NOT EXISTS ${DB}.intervals AS ${DB}.intervals_local
ENGINE = Distributed(${CLUSTER}, ${DB}, intervals_local, cityHash64(instance));

CREATE TABLE IF NOT EXISTS ${DB}.exporter_stats AS ${DB}.exporter_stats_local
ENGINE = Distributed(${CLUSTER}, ${DB}, exporter_stats_local, cityHash64(instance));
