// The NetFlow v9 collector.
#include "collector/collector_main.h"

int main(int argc, char** argv) { return quorix_main(argc, argv, Flavour::V9); }
