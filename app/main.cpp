/*
 * Hands its arguments to runMain, for runs and freshly started workers alike.
 */
#include "app/run.h"

int main(int argc, char** argv) { return kv::runMain(argc, argv); }
