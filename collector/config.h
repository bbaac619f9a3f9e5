// Process-wide settings of the collector, taken from the command line at
// start-up, and the collector flavour chosen once by the program's entry point.
#pragma once

#include <cstdint>
#include <string>

enum class Flavour { Classic, V9 };

// Set once by the entry point before anything else runs.
extern Flavour g_flavour;
inline bool is_v9() { return g_flavour == Flavour::V9; }

extern uint32_t HASHSIZE;      // -hs: transaction table slots
extern long MAXDURATION;       // -md: seconds a transaction may span
extern long ALARMDURATION;     // -ad: dump interval in seconds
extern int userID;             // -uid: owner of final logs
extern int groupID;            // -gid: group of final logs
extern std::string finallogfilename;  // -d: final log prefix
extern std::string logfilename;       // -w: working log path
extern std::string baselineConfFile;  // baseline configuration path
extern uint32_t itfIP;         // listening address, host order
extern int monPort;            // listening port
extern int debugLevel;         // v9 diagnostics; 1 until the configuration sets it

// Source address of the latest datagram (classic collector), for the next header.
extern uint32_t routerIP;

// Restores every setting above to its start-up value (tests).
void config_reset();
