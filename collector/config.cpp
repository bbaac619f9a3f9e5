#include "collector/config.h"

Flavour g_flavour = Flavour::Classic;
uint32_t HASHSIZE = 0;
long MAXDURATION = 0;
long ALARMDURATION = 0;
int userID = 0;
int groupID = 0;
std::string finallogfilename;
std::string logfilename;
std::string baselineConfFile;
uint32_t itfIP = 0;
int monPort = 0;
int debugLevel = 1;
uint32_t routerIP = 0;

void config_reset() {
  g_flavour = Flavour::Classic;
  HASHSIZE = 0;
  MAXDURATION = 0;
  ALARMDURATION = 0;
  userID = 0;
  groupID = 0;
  finallogfilename.clear();
  logfilename.clear();
  baselineConfFile.clear();
  itfIP = 0;
  monPort = 0;
  debugLevel = 1;
  routerIP = 0;
}
