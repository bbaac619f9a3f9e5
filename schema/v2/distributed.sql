-- The cluster-wide IPv6 table, sharded by collector instance like the others.
CREATE TABLE IF NOT EXISTS ${DB}.transactions6 AS ${DB}.transactions6_local
ENGINE = Distributed(${CLUSTER}, ${DB}, transactions6_local, cityHash64(instance));
