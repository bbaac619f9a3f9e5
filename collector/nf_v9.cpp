// STAND-IN: replaced by the real v9 decoder.
#include "collector/nf_v9.h"
ipTempl_S* ipTemplHashMap;
int numRouter;
uint32_t routerIPtemp;
int v9_tables_create() { return 0; }
void nf_v9_decode(const uint8_t*, size_t, uint32_t) {}
void template_checkEligibility(templ_S*) {}
void calcTotalLength(templ_S*) {}
void clear_templates() {}
void v9_take_header_counts(int32_t* pr, int32_t* pl) { *pr = 0; *pl = 0; }
