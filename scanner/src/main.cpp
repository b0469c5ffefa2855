// Tavrel, the on-demand scanner.
#include "scanner/tavrel_main.h"

int main(int argc, char** argv) { return TavrelMain(argc, argv); }
