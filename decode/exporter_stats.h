// Per-exporter export sequence tracking and the exporter statistics line.
#pragma once

#include <cstdint>

constexpr int maxExpLossCount = 1000;

struct exportLoss_S {
  uint32_t routerAddr;
  uint32_t sourceId;
  uint32_t version;
  uint32_t recvCount;
  int32_t lostBefore;
  int32_t lostWithin;
  uint32_t firstSeq;
  uint32_t endSeq;
  uint32_t firstInterval;
  uint32_t outOfOrder;
  uint32_t stale;
  uint32_t highSeq;
  uint32_t refVersion;
  uint32_t recCount;
  uint32_t prevEndSeq;
};

// One record per exporter, in the exporter table's order.
struct ExporterStats {
  exportLoss_S* ExportLossList = nullptr;
  int ExpLossCount = 0;
};

// Creates the empty statistics list (room for maxExpLossCount records).
// 0 on success, -1 when it cannot be allocated.
int export_stats_create(ExporterStats& s);
// Releases the list; ExpLossCount becomes 0.
void export_stats_release(ExporterStats& s);

void init(exportLoss_S* r, uint32_t routerAddr, uint32_t sourceId, uint32_t refSeq,
          uint32_t refVersion, uint32_t firstIntervalMark);
int procNewPacket(exportLoss_S* r, uint32_t version, uint32_t seq, uint32_t recordCount);
// Formats the statistics line into buf (1024 bytes) and returns 1 when the
// record saw packets this interval; else 0.
int buildOutput(const exportLoss_S* r, char* buf);
void reset(exportLoss_S* r);
