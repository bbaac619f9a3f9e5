// The classic collector: NetFlow v1, v5 and v7.
#include "collector/collector_main.h"

int main(int argc, char** argv) { return quorix_main(argc, argv, Flavour::Classic); }
