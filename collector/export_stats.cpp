// STAND-IN: replaced by the real exporter statistics.
#include "collector/export_stats.h"
exportLoss_S* ExportLossList;
int ExpLossCount;
int export_stats_create() { return 0; }
void export_stats_release() {}
void init(exportLoss_S*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
int procNewPacket(exportLoss_S*, uint32_t, uint32_t, uint32_t) { return 0; }
int buildOutput(const exportLoss_S*, char*) { return 0; }
void reset(exportLoss_S*) {}
